// The calendar and address-book refresh that follows a successful mail synchronisation of
// a jmap or imap_smtp account with CalDAV or CardDAV collections: one REPORT per
// collection, every item stored through the groupware upserts (nothing is deleted, ETags
// are not compared).
//
// A refresh runs at most once per kDavRefreshInterval per account (process-wide, on the
// monotonic clock handed in; the time is taken before any request, so a failing refresh
// is not retried sooner). It never fails the run: whatever goes wrong inside stays
// inside, and a failure of one collection does not stop the other. Blocking; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "accounts/account.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "net/http/http_client.h"

namespace corvane::sync {

inline constexpr std::chrono::seconds kDavRefreshInterval{300};

// The REPORT bodies (a calendar-query for VEVENTs, an addressbook-query).
extern const std::string_view kCalendarQueryBody;
extern const std::string_view kAddressbookQueryBody;

struct DavRefreshOptions {
  runtime::Clock* clock = nullptr;  // null: the system clock
  net::http::TestTransport test;         // tests only
};

void refresh_dav_collections(storage::DbState& db, const accounts::Account& account,
                             std::string_view password, const DavRefreshOptions& options = {});

// One collection (the trimmed URL): the number of records stored, or the failure (URL
// policy, transport, "CalDAV REPORT fehlgeschlagen: HTTP <code>" / CardDAV). Items whose
// href does not resolve inside the collection's origin are skipped.
[[nodiscard]] Result<std::size_t> refresh_caldav_events(storage::DbState& db,
                                                        const accounts::Account& account,
                                                        std::string_view password,
                                                        std::string_view url,
                                                        const DavRefreshOptions& options = {});
[[nodiscard]] Result<std::size_t> refresh_carddav_contacts(storage::DbState& db,
                                                           const accounts::Account& account,
                                                           std::string_view password,
                                                           std::string_view url,
                                                           const DavRefreshOptions& options = {});

// Forgets every account's last refresh (tests only).
void reset_dav_refresh_times_for_testing();

}  // namespace corvane::sync
