// The fields of an account record that the protocol clients read.
#pragma once

#include <optional>
#include <string>

namespace corvane::net {

inline constexpr std::string_view kServerAccountKind = "corvane";

struct AccountRef {
  std::string id;
  std::string kind;  // "corvane", "jmap", "imap_smtp" or "demo"
  std::string email;
  std::optional<std::string> server_url;
  std::string username;  // may be empty
};

}  // namespace corvane::net
