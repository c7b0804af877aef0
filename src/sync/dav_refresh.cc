#include "sync/dav_refresh.h"

#include <map>
#include <mutex>
#include <string>

#include "core/unicode.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/dav_writes.h"
#include "groupware/icalendar.h"
#include "groupware/vcard.h"
#include "net/dav/dav_client.h"
#include "net/dav/multistatus.h"

namespace corvane::sync {
namespace {

struct RefreshTimes {
  std::mutex mu;
  std::map<std::string, runtime::Clock::TimePoint> last;  // GUARDED_BY(mu)
};

RefreshTimes& refresh_times() {
  static auto* times = new RefreshTimes();
  return *times;
}

// Claims the account's refresh slot: false when its last refresh began less than the
// interval ago.
bool claim_refresh(const std::string& account_id, runtime::Clock& clock) {
  RefreshTimes& t = refresh_times();
  std::lock_guard lock(t.mu);
  const runtime::Clock::TimePoint now = clock.now();
  auto it = t.last.find(account_id);
  if (it != t.last.end() &&
      std::chrono::floor<std::chrono::seconds>(now - it->second) < kDavRefreshInterval) {
    return false;
  }
  t.last[account_id] = now;
  return true;
}

// The REPORT answer's items with their hrefs resolved inside the collection.
Result<std::vector<std::pair<std::string, std::string>>> read_collection(
    net::dav::DavItemKind kind, const accounts::Account& account, std::string_view password,
    std::string_view url, const DavRefreshOptions& options) {
  CV_RETURN_IF_ERROR(net::dav::validate_dav_url(url));
  const net::dav::DavCredentials creds{groupware::dav_login_name(account), password, options.test};
  const bool events = kind == net::dav::DavItemKind::kEvent;
  CV_ASSIGN_OR_RETURN(std::string body,
                      net::dav::dav_report(kind, url, creds,
                                      events ? kCalendarQueryBody : kAddressbookQueryBody));
  std::vector<std::pair<std::string, std::string>> out;
  for (net::dav::DavResponseItem& item :
       net::dav::parse_dav_multistatus(body, events ? "calendar-data" : "address-data")) {
    // An item we could not write back to, or that names another host, is not ours.
    Result<std::string> href = net::dav::resolve_dav_href(url, item.href);
    if (!href.ok()) continue;
    out.emplace_back(std::move(href).value(), std::move(item.data));
  }
  return out;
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
  CV_ASSIGN_OR_RETURN(auto items,
                      read_collection(net::dav::DavItemKind::kEvent, account, password, url, options));
  const SysNanos now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      (options.clock ? *options.clock : runtime::system_clock()).wall_now());
  std::size_t stored = 0;
  for (const auto& [href, data] : items) {
    for (groupware::CalendarEvent& e :
         groupware::parse_ics_events(data, account.id, account.color, now)) {
      e.remote_href = href;
      if (groupware::upsert_calendar_event(db, e).ok()) ++stored;
    }
  }
  return stored;
}

Result<std::size_t> refresh_carddav_contacts(storage::DbState& db,
                                             const accounts::Account& account,
                                             std::string_view password, std::string_view url,
                                             const DavRefreshOptions& options) {
  CV_ASSIGN_OR_RETURN(auto items,
                      read_collection(net::dav::DavItemKind::kContact, account, password, url, options));
  std::size_t stored = 0;
  for (const auto& [href, data] : items) {
    for (groupware::Contact& c : groupware::parse_vcards(data, account.id)) {
      c.remote_href = href;
      if (groupware::upsert_contact(db, c).ok()) ++stored;
    }
  }
  return stored;
}

void refresh_dav_collections(storage::DbState& db, const accounts::Account& account,
                             std::string_view password, const DavRefreshOptions& options) {
  if (account.kind != accounts::AccountKind::kJmap &&
      account.kind != accounts::AccountKind::kImapSmtp) {
    return;
  }
  const std::optional<std::string> caldav = trimmed(account.caldav_url);
  const std::optional<std::string> carddav = trimmed(account.carddav_url);
  if (!caldav && !carddav) return;
  if (!claim_refresh(account.id, options.clock ? *options.clock : runtime::system_clock())) return;
  // Each side on its own: a refused calendar does not keep the address book from coming.
  if (caldav) (void)refresh_caldav_events(db, account, password, *caldav, options);
  if (carddav) (void)refresh_carddav_contacts(db, account, password, *carddav, options);
}

void reset_dav_refresh_times_for_testing() {
  RefreshTimes& t = refresh_times();
  std::lock_guard lock(t.mu);
  t.last.clear();
}

}  // namespace corvane::sync
