// The fields of an account record that the protocol clients read, and the stop token
// of the work they do for it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

namespace corvane::net {

inline constexpr std::string_view kServerAccountKind = "corvane";

struct AccountRef {
  std::string id;
  std::string kind;  // "corvane", "jmap", "imap_smtp" or "demo"
  std::string email;
  std::optional<std::string> server_url;
  std::string username;  // may be empty
  // The stop token of the work done for the account: every request made with this
  // reference (logins, session discovery, calls, transfers) ends with Error::cancelled()
  // once it is raised. Empty: only the request's own limits end it.
  std::stop_token stop;
};

}  // namespace corvane::net
