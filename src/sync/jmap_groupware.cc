#include "sync/jmap_groupware.h"

#include <functional>

#include "core/time.h"
#include "groupware/icalendar.h"
#include "mail/write_back.h"
#include "net/jmap/jmap_call.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

constexpr const char* kCore = "urn:ietf:params:jmap:core";
constexpr const char* kCalendars = "urn:ietf:params:jmap:calendars";
constexpr const char* kContacts = "urn:ietf:params:jmap:contacts";

std::string text_or(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// "id", else "uid": a non-empty string (a present non-string "id" does not fall back).
std::optional<std::string> jmap_id(const json& entry) {
  const json* chosen = nullptr;
  if (auto it = entry.find("id"); it != entry.end()) {
    chosen = &*it;
  } else if (auto u = entry.find("uid"); u != entry.end()) {
    chosen = &*u;
  }
  if (!chosen || !chosen->is_string() || chosen->get<std::string>().empty()) return std::nullopt;
  return chosen->get<std::string>();
}

// The entry with the smallest key of a JSContact map, when it is an object.
const json* first_entry(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object() || it->empty()) return nullptr;
  const json* best = nullptr;
  std::string best_key;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!best || e.key() < best_key) {
      best = &e.value();
      best_key = e.key();
    }
  }
  return best && best->is_object() ? best : nullptr;
}

std::string first_text(const json& object, const char* map, const char* key) {
  const json* e = first_entry(object, map);
  return e ? text_or(*e, key, "") : std::string();
}

std::string rfc3339_z(std::chrono::sys_seconds t) {
  std::string s = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  // Starts are written like those read from iCalendar, with "Z".
  if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
  return s;
}

// The start as UTC: "Z" or a numeric offset converted, a local time in its zone.
std::optional<std::chrono::sys_seconds> start_instant(const std::string& start,
                                                      const std::string& zone) {
  if (Result<SysNanos> t = parse_rfc3339(start); t.ok()) {
    return std::chrono::floor<std::chrono::seconds>(*t);
  }
  Result<SysNanos> local = parse_rfc3339(start + "Z");
  if (!local.ok()) return std::nullopt;
  if (zone.empty()) return std::chrono::floor<std::chrono::seconds>(*local);
  const std::string basic = [&] {
    std::string d;
    for (char c : start) {
      if (c >= '0' && c <= '9') d.push_back(c);
    }
    return d.substr(0, 8) + "T" + d.substr(8, 6);
  }();
  const std::string utc = groupware::ics_datetime_to_utc(basic, zone, SysNanos{});
  Result<SysNanos> t = parse_rfc3339(utc);
  if (!t.ok()) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

void store_list(const json& responses, const char* call_id, const char* method,
                const std::function<void(const json&)>& each) {
  auto found = net::jmap::find_method_response(responses, call_id);
  if (!found || found->first != method || !found->second.is_object()) return;
  auto list = found->second.find("list");
  if (list == found->second.end() || !list->is_array()) return;
  for (const json& entry : *list) {
    if (entry.is_object()) each(entry);
  }
}

}  // namespace

std::optional<groupware::CalendarEvent> jmap_event_record(const json& entry,
                                                          const accounts::Account& account) {
  std::optional<std::string> id = jmap_id(entry);
  if (!id) return std::nullopt;
  const std::string start = text_or(entry, "start", "");
  if (start.empty()) return std::nullopt;
  groupware::CalendarEvent e;
  e.id = "jmap-" + account.id + "-" + *id;
  e.account_id = account.id;
  e.remote_href = *id;
  e.title = text_or(entry, "title", "Termin");
  e.description = text_or(entry, "description", "");
  if (const json* place = first_entry(entry, "locations")) e.location = text_or(*place, "name", "");
  auto all_day = entry.find("showWithoutTime");
  e.all_day = all_day != entry.end() && all_day->is_boolean() && all_day->get<bool>();
  e.color = account.color;
  const std::optional<std::int64_t> duration =
      groupware::detail::parse_duration(text_or(entry, "duration", ""));
  std::optional<std::chrono::sys_seconds> begin = start_instant(start, text_or(entry, "timeZone", ""));
  if (!begin) {
    // Unreadable: kept as the server wrote it, so that nothing is invented.
    e.start_utc = start.ends_with("Z") ? start : start + "Z";
    e.end_utc = e.start_utc;
    return e;
  }
  Result<SysNanos> midnight = parse_rfc3339(start.substr(0, 10) + "T00:00:00Z");
  if (e.all_day && midnight.ok()) {
    // Days without time sit at 09:00 UTC, like iCalendar dates.
    const auto day = std::chrono::floor<std::chrono::days>(*midnight);
    const auto at_nine = std::chrono::sys_seconds(day) + std::chrono::hours(9);
    const std::int64_t days = duration ? *duration / 86400 : 0;
    e.start_utc = rfc3339_z(at_nine);
    e.end_utc = rfc3339_z(at_nine + std::chrono::days(days));
    return e;
  }
  e.start_utc = rfc3339_z(*begin);
  e.end_utc = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      *begin + std::chrono::seconds(duration ? *duration : 3600)));
  return e;
}

std::optional<groupware::Contact> jmap_contact_record(const json& entry,
                                                      const accounts::Account& account) {
  std::optional<std::string> id = jmap_id(entry);
  if (!id) return std::nullopt;
  groupware::Contact c;
  c.id = "jmap-" + account.id + "-" + *id;
  c.account_id = account.id;
  c.remote_href = *id;
  c.email = first_text(entry, "emails", "address");
  std::string full;
  if (auto name = entry.find("name"); name != entry.end() && name->is_object()) {
    full = text_or(*name, "full", "");
  }
  c.display_name = full.empty() ? c.email : full;
  c.phone = first_text(entry, "phones", "number");
  c.organization = first_text(entry, "organizations", "name");
  c.role = first_text(entry, "titles", "name");
  c.notes = first_text(entry, "notes", "note");
  return c;
}

void sync_jmap_calendars_and_contacts(net::http::HttpSessionPool& pool,
                                      const net::jmap::JmapSession& session, storage::DbState& db,
                                      const accounts::Account& account, std::string_view password,
                                      std::stop_token stop) {
  net::AccountRef ref = mail::account_ref(account);
  ref.stop = std::move(stop);
  if (session.calendars_account_id && session.capabilities.contains(kCalendars)) {
    const json calls = json::array(
        {json::array({"CalendarEvent/get", {{"accountId", *session.calendars_account_id}}, "cev0"})});
    if (auto r = net::jmap::jmap_call(pool, ref, password, {kCore, kCalendars}, calls); r.ok()) {
      store_list(r->method_responses, "cev0", "CalendarEvent/get", [&](const json& entry) {
        if (auto e = jmap_event_record(entry, account)) (void)groupware::upsert_calendar_event(db, *e);
      });
    }
  }
  if (session.contacts_account_id && session.capabilities.contains(kContacts)) {
    const json calls = json::array(
        {json::array({"ContactCard/get", {{"accountId", *session.contacts_account_id}}, "cc0"})});
    if (auto r = net::jmap::jmap_call(pool, ref, password, {kCore, kContacts}, calls); r.ok()) {
      store_list(r->method_responses, "cc0", "ContactCard/get", [&](const json& entry) {
        if (auto c = jmap_contact_record(entry, account)) (void)groupware::upsert_contact(db, *c);
      });
    }
  }
}

}  // namespace corvane::sync
