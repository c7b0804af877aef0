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

// The offlineMode setting; settings that cannot be read count as the defaults (online).
inline bool offline_mode(storage::DbState& db) {
  Result<storage::AppSettings> settings = storage::load_app_settings(db);
  return settings.ok() ? settings->offline_mode : storage::default_app_settings().offline_mode;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace corvane::send
