#include "sync/dav_refresh.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "accounts/account_store.h"
#include "core/mutex.h"
#include "core/unicode.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/dav_sync_state.h"
#include "groupware/dav_writes.h"
#include "groupware/icalendar.h"
#include "groupware/vcard.h"
#include "net/dav/dav_client.h"
#include "net/dav/multistatus.h"

namespace corvane::sync {
namespace {

// When each account's last refresh began, kept with the store.
struct RefreshTimes {
  Mutex mu;
  std::map<std::string, runtime::Clock::TimePoint> last GUARDED_BY(mu);
};

// Claims the account's refresh slot: false when its last refresh began less than the
// interval ago.
bool claim_refresh(storage::DbState& db, const std::string& account_id, runtime::Clock& clock) {
  const std::shared_ptr<RefreshTimes> times = db.companion<RefreshTimes>();
  RefreshTimes& t = *times;
  MutexLock lock(t.mu);
  const runtime::Clock::TimePoint now = clock.now();
  auto it = t.last.find(account_id);
  if (it != t.last.end() &&
      std::chrono::floor<std::chrono::seconds>(now - it->second) < kDavRefreshInterval) {
    return false;
  }
  t.last[account_id] = now;
  return true;
}

struct CollectionItem {
  std::string href;
  std::string data;
  std::optional<std::string> etag;
};

struct Collection {
  std::vector<CollectionItem> items;
  std::vector<std::string> hrefs;  // every item's resolved href, read or not
  std::optional<std::string> incomplete;  // why the answer is only a part, when it is
};

std::string_view protocol(net::dav::DavItemKind kind) {
  return kind == net::dav::DavItemKind::kEvent ? "CalDAV" : "CardDAV";
}

SysNanos wall_now(const DavRefreshOptions& options) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      (options.clock ? *options.clock : runtime::system_clock()).wall_now());
}

// Pending local changes first, so that the REPORT already lists what they became.
void push_pending(storage::DbState& db, const accounts::Account& account,
                  std::string_view password, const DavRefreshOptions& options,
                  net::dav::DavItemKind kind) {
  if (std::optional<groupware::DavTarget> target =
          groupware::dav_target(account, password, options.test, kind, wall_now(options))) {
    target->credentials.stop = options.stop;
    // Only the count is dropped: items the server did not take stay pending for the next
    // refresh.
    (void)groupware::push_pending_dav_items(db, *target, account.id, kind);
  }
}

// Sends the deletes made while the server could not be reached. Confirmed ones (gone
// already included) are cleared, as are refused ones (changed elsewhere meanwhile: the
// item comes back with this refresh); one that does not arrive stops the rest. Returns
// the hrefs still waiting, which this refresh does not store again.
std::set<std::string> push_deletes(storage::DbState& db, const accounts::Account& account,
                                   std::string_view password, const DavRefreshOptions& options,
                                   net::dav::DavItemKind kind, std::string_view url) {
  const groupware::DavTable table = kind == net::dav::DavItemKind::kEvent
                                        ? groupware::DavTable::kEvents
                                        : groupware::DavTable::kContacts;
  std::set<std::string> waiting;
  Result<std::vector<groupware::DavPendingDelete>> pending =
      groupware::pending_deletes(db, table, account.id);
  if (!pending.ok()) return waiting;
  const net::dav::DavCredentials creds{groupware::dav_login_name(account), password, options.test,
                                       options.stop};
  // Written where the account's writes go, like the pending edits.
  const std::string collection = groupware::dav_collection_url(account, kind).value_or(std::string(url));
  bool reachable = true;
  for (const groupware::DavPendingDelete& d : *pending) {
    Result<std::string> href = net::dav::resolve_dav_href(collection, d.href);
    if (reachable && href.ok()) {
      Result<net::dav::DavWriteAnswer> answer = net::dav::dav_delete_item_answer(*href, creds, d.etag);
      if (answer.ok()) {
        const int s = answer->status;
        if (s < 200 || (s > 299 && s != 404 && s != 410)) {
          spdlog::warn("A delete the server refused is dropped: HTTP {}", s);
        }
        // A mark left here sends the delete again next time, which the server then answers
        // with 404, and that clears it.
        (void)groupware::clear_pending_delete(db, table, account.id, d.href);
        continue;
      }
      reachable = false;
    }
    waiting.insert(d.href);
  }
  return waiting;
}

// The REPORT answer's items with their hrefs resolved inside the collection.
Result<Collection> read_collection(net::dav::DavItemKind kind, const accounts::Account& account,
                                   std::string_view password, std::string_view url,
                                   const DavRefreshOptions& options) {
  CV_RETURN_IF_ERROR(net::dav::validate_dav_url(url));
  const net::dav::DavCredentials creds{groupware::dav_login_name(account), password, options.test,
                                       options.stop};
  const bool events = kind == net::dav::DavItemKind::kEvent;
  CV_ASSIGN_OR_RETURN(std::string body,
                      net::dav::dav_report(kind, url, creds,
                                      events ? kCalendarQueryBody : kAddressbookQueryBody));
  net::dav::DavMultistatusRead read =
      net::dav::read_dav_multistatus(body, events ? "calendar-data" : "address-data");
  body.clear();
  body.shrink_to_fit();
  Collection out;
  if (!read.complete) {
    out.incomplete = "die Antwort ist kein vollständiges XML-Dokument oder überschreitet eine Grenze";
  } else if (read.oversized > 0) {
    out.incomplete = std::to_string(read.oversized) + " Einträge sind größer als " +
                     std::to_string(net::dav::kMaxDavItemBytes >> 20) + " MiB";
  }
  for (net::dav::DavResponseItem& item : read.items) {
    // An item we could not write back to, or that names another host, is not ours.
    Result<std::string> href = net::dav::resolve_dav_href(url, item.href);
    if (!href.ok()) continue;
    out.hrefs.push_back(*href);
    out.items.push_back(CollectionItem{std::move(href).value(), std::move(item.data),
                                       std::move(item.etag)});
  }
  return out;
}

// The collection URL as item hrefs are written, ending in "/": rows below it are its items.
std::string collection_prefix(std::string_view url) {
  Result<std::string> canonical = net::dav::resolve_dav_href(url, unicode::trim_whitespace(url));
  std::string prefix = canonical.ok() ? *canonical : std::string(unicode::trim_whitespace(url));
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

// After the items are stored: the rows the server no longer lists go, when the whole
// answer was read; otherwise the answer's failure.
Status finish_collection(storage::DbState& db, const accounts::Account& account,
                         std::string_view url, net::dav::DavItemKind kind, const Collection& c) {
  if (c.incomplete) {
    std::string text = "Die " + std::string(protocol(kind)) + "-Antwort von " +
                       std::string(unicode::trim_whitespace(url)) +
                       " konnte nicht vollständig gelesen werden (" + *c.incomplete +
                       "); es wurde nichts entfernt.";
    return Error::message(std::move(text), ErrorKind::kRefused);
  }
  const groupware::DavTable table = kind == net::dav::DavItemKind::kEvent
                                        ? groupware::DavTable::kEvents
                                        : groupware::DavTable::kContacts;
  Result<std::vector<std::string>> gone =
      groupware::delete_gone_dav_rows(db, table, account.id, collection_prefix(url), c.hrefs);
  if (!gone.ok()) return std::move(gone).error();
  return ok_status();
}

// Stores one item's record unless the user's row for that href is still pending; the
// item's ETag and text become the row's base.
template <typename Record, typename Upsert>
bool store_item(storage::DbState& db, groupware::DavTable table, Record& record,
                const CollectionItem& item, Upsert upsert) {
  Result<std::optional<groupware::DavRowRef>> row =
      groupware::find_dav_row(db, table, record.account_id, item.href);
  if (!row.ok()) return false;
  if (row->has_value() && (*row)->pending) return false;
  record.remote_href = item.href;
  if (!upsert(db, record).ok()) return false;
  const std::string id = row->has_value() ? (*row)->id : record.id;
  return groupware::store_dav_sync_state(
             db, table, id, groupware::DavSyncState{item.etag, item.data, false, std::nullopt})
      .ok();
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = unicode::trim_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

const std::string_view kCalendarQueryBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
    "  <D:prop>\n"
    "    <D:getetag/>\n"
    "    <C:calendar-data/>\n"
    "  </D:prop>\n"
    "  <C:filter>\n"
    "    <C:comp-filter name=\"VCALENDAR\">\n"
    "      <C:comp-filter name=\"VEVENT\"/>\n"
    "    </C:comp-filter>\n"
    "  </C:filter>\n"
    "</C:calendar-query>\n";

const std::string_view kAddressbookQueryBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">\n"
    "  <D:prop>\n"
    "    <D:getetag/>\n"
    "    <C:address-data/>\n"
    "  </D:prop>\n"
    "</C:addressbook-query>\n";

Result<std::size_t> refresh_caldav_events(storage::DbState& db, const accounts::Account& account,
                                          std::string_view password, std::string_view url,
                                          const DavRefreshOptions& options) {
  const std::set<std::string> deleted =
      push_deletes(db, account, password, options, net::dav::DavItemKind::kEvent, url);
  push_pending(db, account, password, options, net::dav::DavItemKind::kEvent);
  CV_ASSIGN_OR_RETURN(Collection c,
                      read_collection(net::dav::DavItemKind::kEvent, account, password, url, options));
  const SysNanos now = wall_now(options);
  std::size_t stored = 0;
  for (const CollectionItem& item : c.items) {
    if (deleted.contains(item.href)) continue;
    std::size_t refused = 0;
    std::vector<groupware::CalendarEvent> events = groupware::parse_ics_events(
        item.data, account.id, account.color, now, groupware::user_zone_name(), &refused);
    // An item no reader could take (impossible dates, cut off) is said, not hidden.
    if (refused > 0) spdlog::warn("{} event(s) of {} could not be read", refused, item.href);
    for (groupware::CalendarEvent& e : events) {
      if (store_item(db, groupware::DavTable::kEvents, e, item, groupware::upsert_calendar_event)) {
        ++stored;
      }
    }
  }
  CV_RETURN_IF_ERROR(finish_collection(db, account, url, net::dav::DavItemKind::kEvent, c));
  return stored;
}

Result<std::size_t> refresh_carddav_contacts(storage::DbState& db,
                                             const accounts::Account& account,
                                             std::string_view password, std::string_view url,
                                             const DavRefreshOptions& options) {
  const std::set<std::string> deleted =
      push_deletes(db, account, password, options, net::dav::DavItemKind::kContact, url);
  push_pending(db, account, password, options, net::dav::DavItemKind::kContact);
  CV_ASSIGN_OR_RETURN(Collection c,
                      read_collection(net::dav::DavItemKind::kContact, account, password, url, options));
  std::size_t stored = 0;
  for (const CollectionItem& item : c.items) {
    if (deleted.contains(item.href)) continue;
    groupware::VcardReadCounts counts;
    std::vector<groupware::Contact> contacts = groupware::parse_vcards(item.data, account.id, &counts);
    if (counts.skipped > 0) spdlog::warn("{} card(s) of {} could not be read", counts.skipped, item.href);
    if (counts.photos_left_out > 0) {
      spdlog::warn("The photo of {} is over the limit and left out", item.href);
    }
    for (groupware::Contact& contact : contacts) {
      if (store_item(db, groupware::DavTable::kContacts, contact, item, groupware::upsert_contact)) {
        ++stored;
      }
    }
  }
  CV_RETURN_IF_ERROR(finish_collection(db, account, url, net::dav::DavItemKind::kContact, c));
  return stored;
}

std::vector<std::string> refresh_dav_collections(storage::DbState& db,
                                                 const accounts::Account& account,
                                                 std::string_view password,
                                                 const DavRefreshOptions& options) {
  std::vector<std::string> problems;
  if (account.kind != accounts::AccountKind::kJmap &&
      account.kind != accounts::AccountKind::kImapSmtp) {
    return problems;
  }
  const std::optional<std::string> caldav = trimmed(account.caldav_url);
  const std::optional<std::string> carddav = trimmed(account.carddav_url);
  if (!caldav && !carddav) return problems;
  if (!claim_refresh(db, account.id, options.clock ? *options.clock : runtime::system_clock())) {
    return problems;
  }
  // Each side on its own: a refused calendar does not keep the address book from coming.
  auto note = [&](const Result<std::size_t>& r, std::string_view what) {
    if (r.ok()) return;
    spdlog::warn("{} of an account not refreshed: {}", what, r.error().text());
    problems.push_back(r.error().text());
  };
  // The URL may be the server root or a principal, as discovery or the user gave it: the
  // collection is found from there once and kept as the account's, so that writes go to
  // it as well. A URL that leads to no collection is told, never shown as empty.
  accounts::Account found = account;
  auto locate = [&](net::dav::DavItemKind kind, const std::string& url) -> Result<std::string> {
    const net::dav::DavCredentials creds{groupware::dav_login_name(account), password, options.test,
                                       options.stop};
    CV_ASSIGN_OR_RETURN(std::string collection, net::dav::dav_find_collection(kind, url, creds));
    if (collection != url) {
      const bool calendar = kind == net::dav::DavItemKind::kEvent;
      if (Status kept = accounts::replace_dav_url(db, account.id, calendar, url, collection); !kept.ok()) {
        spdlog::warn("Found DAV collection not kept: {}", kept.error().text());
      }
      (calendar ? found.caldav_url : found.carddav_url) = collection;
    }
    return collection;
  };
  Result<std::string> calendar = caldav ? locate(net::dav::DavItemKind::kEvent, *caldav)
                                        : Result<std::string>(std::string());
  Result<std::string> book = carddav ? locate(net::dav::DavItemKind::kContact, *carddav)
                                     : Result<std::string>(std::string());
  if (caldav) {
    note(calendar.ok() ? refresh_caldav_events(db, found, password, *calendar, options)
                       : Result<std::size_t>(calendar.error()),
         "Calendar");
  }
  if (carddav) {
    note(book.ok() ? refresh_carddav_contacts(db, found, password, *book, options)
                   : Result<std::size_t>(book.error()),
         "Address book");
  }
  return problems;
}

void reset_dav_refresh_times_for_testing(storage::DbState& db) {
  const std::shared_ptr<RefreshTimes> times = db.companion<RefreshTimes>();
  RefreshTimes& t = *times;
  MutexLock lock(t.mu);
  t.last.clear();
}

}  // namespace corvane::sync
