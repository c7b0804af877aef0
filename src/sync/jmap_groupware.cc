/*
 * Turns a JMAP server's answers about calendar events and contact cards into local records and
 * stores them one by one. sync_jmap_calendars_and_contacts makes one call per kind, store_list
 * takes the entries out of the answer, and jmap_event_record or jmap_contact_record converts each
 * before it is upserted. The converters touch neither network nor store and read the JSON
 * leniently: a missing or mistyped field yields a default, not an error. The start of an event and
 * the keys of its overrides share one conversion, so that a changed occurrence matches the series.
 */
#include "sync/jmap_groupware.h"

#include <algorithm>
#include <functional>

#include <spdlog/spdlog.h>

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

// The fallback stands in for a missing key or a value of another type, not for an empty string: a
// title of "" stays "" and does not become the default title.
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
  // Keys compare as text, so "10" comes before "2". The choice is made before the type check: if
  // the value under the smallest key is no object, the result is null and later entries are not
  // tried.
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
  // A text that does not parse as it stands is tried as a local time. Adding "Z" checks its form
  // and, when there is no zone, already gives the result.
  Result<SysNanos> local = parse_rfc3339(start + "Z");
  if (!local.ok()) return std::nullopt;
  if (zone.empty()) return std::chrono::floor<std::chrono::seconds>(*local);
  // The zone conversion is given the compact iCalendar form: "2024-03-05T14:30:00" becomes
  // "20240305T143000". The successful parse above guarantees the digits that substr needs, and
  // those of a fraction are cut off.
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

// A JSCalendar RecurrenceRule as the RRULE text of iCalendar (no "RRULE:" prefix); its
// "until" is a local time of the event's zone. Nothing without a known frequency.
std::optional<std::string> rule_text(const json& rule, const std::string& zone) {
  if (!rule.is_object()) return std::nullopt;
  std::string freq = text_or(rule, "frequency", "");
  for (char& c : freq) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static const char* kFrequencies[] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY",
                                       "MINUTELY", "SECONDLY"};
  // An unlisted frequency gives no rule at all, and jmap_event_record then leaves the overrides
  // aside too.
  if (std::find(std::begin(kFrequencies), std::end(kFrequencies), freq) == std::end(kFrequencies)) {
    return std::nullopt;
  }
  std::string out = "FREQ=" + freq;
  // Adds a part when the value is an integer of at least `least`. An interval of 1 is left out
  // since RRULE assumes it, while 2 gives ";INTERVAL=2"; a count below 1 is dropped.
  auto number = [&](const char* key, const char* name, std::int64_t least) {
    auto it = rule.find(key);
    if (it != rule.end() && it->is_number_integer() && it->get<std::int64_t>() >= least) {
      out += std::string(";") + name + "=" + std::to_string(it->get<std::int64_t>());
    }
  };
  number("interval", "INTERVAL", 2);
  number("count", "COUNT", 1);
  // The local time goes through the zone and is written in UTC: "2024-06-30T23:59:59" in
  // Europe/Berlin is 21:59:59 UTC and gives ";UNTIL=20240630T215959Z". An unreadable until adds
  // nothing and leaves the other parts standing.
  if (std::string until = text_or(rule, "until", ""); !until.empty()) {
    if (std::optional<std::chrono::sys_seconds> t = start_instant(until, zone)) {
      std::string d;
      for (char c : rfc3339_z(*t)) {
        if (c >= '0' && c <= '9') d.push_back(c);
      }
      out += ";UNTIL=" + d.substr(0, 8) + "T" + d.substr(8, 6) + "Z";
    }
  }
  if (auto days = rule.find("byDay"); days != rule.end() && days->is_array() && !days->empty()) {
    std::string list;
    for (const json& d : *days) {
      if (!d.is_object()) continue;
      std::string day = text_or(d, "day", "");
      if (day.size() != 2) continue;
      for (char& c : day) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (!list.empty()) list.push_back(',');
      // The ordinal stands directly before the day: nthOfPeriod -1 with day "fr" gives "-1FR", the
      // last Friday of the period.
      if (auto nth = d.find("nthOfPeriod"); nth != d.end() && nth->is_number_integer()) {
        list += std::to_string(nth->get<std::int64_t>());
      }
      list += day;
    }
    if (!list.empty()) out += ";BYDAY=" + list;
  }
  // Joins a list into one part, [1, 15] under byMonthDay giving ";BYMONTHDAY=1,15". Strings are
  // taken as well because JSCalendar writes months as strings; other types are skipped, and a list
  // with nothing usable adds no part.
  auto numbers = [&](const char* key, const char* name) {
    auto it = rule.find(key);
    if (it == rule.end() || !it->is_array() || it->empty()) return;
    std::string list;
    for (const json& v : *it) {
      std::string text = v.is_number_integer() ? std::to_string(v.get<std::int64_t>())
                         : v.is_string()       ? v.get<std::string>()
                                               : std::string();
      if (text.empty()) continue;
      if (!list.empty()) list.push_back(',');
      list += text;
    }
    if (!list.empty()) out += std::string(";") + name + "=" + list;
  };
  numbers("byMonthDay", "BYMONTHDAY");
  numbers("byMonth", "BYMONTH");
  numbers("byYearDay", "BYYEARDAY");
  numbers("byWeekNo", "BYWEEKNO");
  numbers("bySetPosition", "BYSETPOS");
  return out;
}

void store_list(const json& responses, const char* call_id, const char* method,
                const std::function<void(const json&)>& each) {
  auto found = net::jmap::find_method_response(responses, call_id);
  // A failed JMAP method is answered under the same call id with the name "error", so the name has
  // to match too. Entries that are no objects are dropped below, which lets the converters look up
  // keys without checking the type.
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
  // The account id in the row id keeps equal ids of two servers apart: event "e7" of account "a1"
  // becomes "jmap-a1-e7". remote_href keeps the id as the server knows it.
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
    // The early return also leaves out the rule and its overrides, which could not be placed
    // without a readable start.
    e.end_utc = e.start_utc;
    return e;
  }
  const std::string zone = text_or(entry, "timeZone", "");
  // Days without time sit at 09:00 UTC, like iCalendar dates; times go through the zone.
  bool by_days = e.all_day;
  // For days the first ten characters count and the zone is passed over, so that the date cannot
  // slip: midnight of 5 March in Asia/Tokyo would be 15:00 UTC on 4 March, whereas here it becomes
  // 5 March 09:00 UTC.
  auto instant = [&](const std::string& local) -> std::optional<std::chrono::sys_seconds> {
    if (!by_days) return start_instant(local, zone);
    Result<SysNanos> midnight = parse_rfc3339(local.substr(0, 10) + "T00:00:00Z");
    if (!midnight.ok()) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::floor<std::chrono::days>(*midnight)) +
           std::chrono::hours(9);
  };
  // Lengths are in seconds. For days they are cut to whole days: "P2D" is 172800, which divided by
  // 86400 gives 2, so a start on 5 March 09:00 ends on 7 March 09:00. Without a duration such an
  // event ends where it starts.
  auto end_of = [&](std::chrono::sys_seconds from, std::optional<std::int64_t> length) {
    if (by_days) return rfc3339_z(from + std::chrono::days(length ? *length / 86400 : 0));
    return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        from + std::chrono::seconds(length ? *length : 3600)));
  };
  if (by_days) {
    if (std::optional<std::chrono::sys_seconds> day = instant(start)) {
      begin = day;
    } else {
      // Both lambdas hold by_days by reference, so this switches the end and the overrides to
      // timed reading as well; begin keeps the instant found earlier, and e.all_day stays as the
      // server set it.
      by_days = false;  // no date to read: shown at the time it names
    }
  }
  e.start_utc = rfc3339_z(*begin);
  e.end_utc = end_of(*begin, duration);

  // The series: its first rule, the occurrences it leaves out and those it changes.
  const json* rule = nullptr;
  if (auto rules = entry.find("recurrenceRules"); rules != entry.end() && rules->is_array() &&
                                                  !rules->empty()) {
    rule = &rules->front();
  } else if (auto one = entry.find("recurrenceRule"); one != entry.end() && one->is_object()) {
    rule = &*one;
  }
  if (rule) e.rrule = rule_text(*rule, zone);
  // A timed series repeats at the wall-clock time of its own zone.
  if (rule && !by_days && !zone.empty()) e.time_zone = zone;
  auto overrides = entry.find("recurrenceOverrides");
  if (!e.rrule || overrides == entry.end() || !overrides->is_object()) return e;
  json exdates = json::array(), changed = json::array();
  for (auto it = overrides->begin(); it != overrides->end(); ++it) {
    // The key names the occurrence in the same local form as the start and must take the same
    // conversion; otherwise the recurrenceId would not equal the instant the rule yields.
    const std::optional<std::chrono::sys_seconds> occurrence = instant(it.key());
    if (!occurrence || !it->is_object()) continue;
    const json& patch = *it;
    if (auto x = patch.find("excluded"); x != patch.end() && x->is_boolean() && x->get<bool>()) {
      exdates.push_back(rfc3339_z(*occurrence));
      continue;
    }
    // An override begins with the occurrence's own time and the series' length and replaces what
    // the patch names. With no zone, key "2024-03-12T14:30:00", start "2024-03-12T16:00:00" and a
    // length of 3600, the recurrenceId is 14:30 UTC, the start 16:00 and the end 17:00.
    std::optional<std::chrono::sys_seconds> at = occurrence;
    if (std::string moved = text_or(patch, "start", ""); !moved.empty()) {
      if (std::optional<std::chrono::sys_seconds> t = instant(moved)) at = t;
    }
    std::optional<std::int64_t> length = duration;
    if (auto d = groupware::detail::parse_duration(text_or(patch, "duration", ""))) length = d;
    std::string location = e.location;
    // Naming "locations" replaces the place even when the map is empty or null, which clears it;
    // without the key the series' place is kept.
    if (patch.contains("locations")) {
      const json* place = first_entry(patch, "locations");
      location = place ? text_or(*place, "name", "") : std::string();
    }
    changed.push_back({{"recurrenceId", rfc3339_z(*occurrence)},
                       {"startUtc", rfc3339_z(*at)},
                       {"endUtc", end_of(*at, length)},
                       {"title", text_or(patch, "title", e.title)},
                       {"location", location}});
  }
  if (!exdates.empty()) e.exdates_json = exdates.dump();
  if (!changed.empty()) e.overrides_json = changed.dump();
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
  // A card without a full name is shown by its address; with neither, display_name is empty and
  // the record is still returned.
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
    // Without an "ids" argument a JMAP get asks for all objects of the account, so each run reads
    // the whole calendar again and keeps no state for it.
    const json calls = json::array(
        {json::array({"CalendarEvent/get", {{"accountId", *session.calendars_account_id}}, "cev0"})});
    if (auto r = net::jmap::jmap_call(pool, ref, password, {kCore, kCalendars}, calls); r.ok()) {
      // One record that cannot be stored keeps none of the others out; the next refresh
      // reads it again.
      store_list(r->method_responses, "cev0", "CalendarEvent/get", [&](const json& entry) {
        if (auto e = jmap_event_record(entry, account)) {
          if (Status kept = groupware::upsert_calendar_event(db, *e); !kept.ok()) {
            spdlog::warn("a calendar event of account {} could not be stored, the next refresh "
                         "reads it again: {}", account.id, kept.error().text());
          }
        }
      });
    }
  }
  // Contacts have a call of their own, so that a failed calendar call above does not keep them
  // from being read.
  if (session.contacts_account_id && session.capabilities.contains(kContacts)) {
    const json calls = json::array(
        {json::array({"ContactCard/get", {{"accountId", *session.contacts_account_id}}, "cc0"})});
    if (auto r = net::jmap::jmap_call(pool, ref, password, {kCore, kContacts}, calls); r.ok()) {
      // As for the events above.
      store_list(r->method_responses, "cc0", "ContactCard/get", [&](const json& entry) {
        if (auto c = jmap_contact_record(entry, account)) {
          if (Status kept = groupware::upsert_contact(db, *c); !kept.ok()) {
            spdlog::warn("a contact of account {} could not be stored, the next refresh reads it "
                         "again: {}", account.id, kept.error().text());
          }
        }
      });
    }
  }
}

}  // namespace corvane::sync
