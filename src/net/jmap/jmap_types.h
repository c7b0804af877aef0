// A JMAP account's validated session and the credentials its requests carry.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "core/secret.h"

namespace corvane::net::jmap {

// Copyable, unlike the secret they hold: sessions carrying them are cached and handed out
// by value. Every copy is its own wiped buffer.
struct JmapBearer {
  JmapBearer() = default;
  JmapBearer(SecretString t) : token(std::move(t)) {}  // NOLINT implicit, for brace init
  JmapBearer(const JmapBearer& other) : token(other.token.clone()) {}
  JmapBearer(JmapBearer&&) noexcept = default;
  JmapBearer& operator=(const JmapBearer& other) {
    token = other.token.clone();
    return *this;
  }
  JmapBearer& operator=(JmapBearer&&) noexcept = default;

  SecretString token;
};
struct JmapBasic {
  JmapBasic() = default;
  JmapBasic(std::string u, SecretString p) : user(std::move(u)), password(std::move(p)) {}
  JmapBasic(const JmapBasic& other) : user(other.user), password(other.password.clone()) {}
  JmapBasic(JmapBasic&&) noexcept = default;
  JmapBasic& operator=(const JmapBasic& other) {
    user = other.user;
    password = other.password.clone();
    return *this;
  }
  JmapBasic& operator=(JmapBasic&&) noexcept = default;

  std::string user;
  SecretString password;
};
// Wiped when the last copy is dropped (cache entries included).
using JmapAuth = std::variant<JmapBearer, JmapBasic>;

struct JmapSession {
  std::string api_url;       // validated, absolute, never empty
  std::string upload_url;    // validated; empty when the server has none
  std::string download_url;  // validated template; empty when the server has none
  std::string mail_account_id;
  std::optional<std::string> event_source_url;
  std::optional<std::string> calendars_account_id;
  std::optional<std::string> contacts_account_id;
  std::optional<std::string> identity_id;
  JmapAuth auth;
  std::set<std::string> capabilities;
  // The core capability's maxObjectsInGet, when the server states a positive integer.
  std::optional<std::uint64_t> max_objects_in_get;
  // Its maxObjectsInSet likewise: the most e-mails one Email/import may carry.
  std::optional<std::uint64_t> max_objects_in_set;
  // Its maxConcurrentUpload likewise.
  std::optional<std::uint64_t> max_concurrent_upload;
};

}  // namespace corvane::net::jmap
