// The calendar and address-book refresh that follows a successful mail synchronisation of
// a jmap or imap_smtp account with CalDAV or CardDAV collections. Per collection: the
// account's pending local changes are sent first (see groupware/dav_sync_state.h), then
// one REPORT reads every item with its ETag. Items are stored through the groupware
// upserts with their ETag and text as the base of later edits, except over a row that is
// still pending: the user's change stays until the server has confirmed it. When the
// whole answer was read, rows of the collection whose href the server no longer lists
// (and that are not pending) are deleted: the item was deleted elsewhere. An answer that
// could not be read whole (too large, cut off, an item over its cap) deletes nothing and
// is reported as a failure of that collection.
//
// A refresh runs at most once per kDavRefreshInterval per account of the store (kept with
// the store, on the monotonic clock handed in; the time is taken before any request, so a failing refresh
// is not retried sooner). It never fails the run: whatever goes wrong inside stays
// inside, and a failure of one collection does not stop the other. Blocking; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
  // Ends every request of the refresh; a stopped collection counts as not refreshed.
  std::stop_token stop;
};

// The failures of the collections, in words for the user (also logged); empty when both
// were refreshed or the refresh did not run.
std::vector<std::string> refresh_dav_collections(storage::DbState& db,
                                                 const accounts::Account& account,
                                                 std::string_view password,
                                                 const DavRefreshOptions& options = {});

// One collection (the trimmed URL): the number of records stored, or the failure (URL
// policy, transport, "CalDAV REPORT fehlgeschlagen: HTTP <code>" / CardDAV, or an answer
// not read whole: "Die CalDAV-Antwort von <url> konnte nicht vollständig gelesen werden
// (<why>); es wurde nichts entfernt."). Items whose href does not resolve inside the
// collection's origin are skipped.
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

// Forgets the last refresh of every account of the store (tests only).
void reset_dav_refresh_times_for_testing(storage::DbState& db);

}  // namespace corvane::sync
