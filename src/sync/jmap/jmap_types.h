// A JMAP account's validated session and the credentials its requests carry.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/secret_text.h"

namespace corvane::jmap {

struct JmapBearer {
  platform::SecretText token;
};
struct JmapBasic {
  std::string user;
  platform::SecretText password;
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
};

}  // namespace corvane::jmap
