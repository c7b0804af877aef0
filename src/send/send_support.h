// Small helpers shared by the sending code: the account as the protocol clients see it,
// the current time as stored, the offline setting, and ASCII case-insensitive equality.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/time.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/settings.h"
#include "net/account_ref.h"

namespace corvane::send {

inline net::AccountRef account_ref(const accounts::Account& account) {
  net::AccountRef ref;
  ref.id = account.id;
  ref.kind = std::string(accounts::account_kind_text(account.kind));
  ref.email = account.email;
  ref.server_url = account.server_url;
  ref.username = account.username.value_or(std::string());
  return ref;
}

// Now on `clock` (the session pool's, which tests set), RFC 3339 in UTC with the fraction
// the clock gives.
inline std::string now_rfc3339(const runtime::Clock& clock) {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

}  // namespace corvane::send
