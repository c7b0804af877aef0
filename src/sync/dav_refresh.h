// The calendar and address-book refresh that follows a successful mail synchronisation of
// a jmap or imap_smtp account with CalDAV or CardDAV collections.
//
// Until the groupware synchronisation exists this does nothing. It never fails the run:
// whatever goes wrong inside stays inside. Blocking; thread-safe.
#pragma once

#include <string_view>

#include "accounts/account.h"
#include "storage/db_state.h"

namespace corvane::sync {

void refresh_dav_collections(storage::DbState& db, const accounts::Account& account,
                             std::string_view password);

}  // namespace corvane::sync
