// The exceptions of a recurring event (the dates it leaves out or adds and its changed
// occurrences): their JSON forms in the event row, and moving them with a moved series.
#include <chrono>
#include <string>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "core/unicode.h"
#include "groupware/ics_internal.h"

namespace corvane::groupware {
namespace detail {

using std::chrono::seconds;

// The texts of a JSON array of strings (none for anything else).
std::vector<std::string> json_texts(const std::optional<std::string>& json_text) {
  std::vector<std::string> out;
  if (!json_text) return out;
  nlohmann::json parsed = nlohmann::json::parse(*json_text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A series repeats by its rule or by its added dates (RDATE alone makes one too).
bool is_series(const CalendarEvent& e) {
  return (e.rrule && !unicode::trim_whitespace(*e.rrule).empty()) || !json_texts(e.rdates_json).empty();
}

namespace {

std::string member_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<Override> overrides_of(const std::optional<std::string>& json_text) {
  std::vector<Override> out;
  if (!json_text) return out;
  nlohmann::json parsed = nlohmann::json::parse(*json_text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_object()) continue;
    Override o{member_text(v, "recurrenceId"), member_text(v, "startUtc"), member_text(v, "endUtc"),
               member_text(v, "title"), member_text(v, "location")};
    if (!o.recurrence_id.empty() && !o.start.empty()) out.push_back(std::move(o));
  }
  return out;
}

std::string overrides_json(const std::vector<Override>& overrides) {
  nlohmann::json out = nlohmann::json::array();
  for (const Override& o : overrides) {
    out.push_back({{"recurrenceId", o.recurrence_id}, {"startUtc", o.start}, {"endUtc", o.end},
                   {"title", o.title}, {"location", o.location}});
  }
  return out.dump();
}

namespace {

// A stored UTC time moved by `delta` of wall-clock time in `zone` (UTC without one), so
// that a series moved by an hour keeps its exceptions at the same local times across
// daylight saving changes. Unreadable times stay as they are.
std::string shifted_stored(const std::string& stored, seconds delta, const date::time_zone* zone) {
  const std::optional<std::chrono::sys_seconds> t = parse_stored(stored);
  if (!t) return stored;
  if (zone == nullptr) return rfc3339_z(*t + delta);
  try {
    return rfc3339_z(zone->to_sys(zone->to_local(*t) + delta, date::choose::earliest));
  } catch (const std::exception&) {
    return rfc3339_z(*t + delta);
  }
}

// One iCalendar date or date-time value moved by `delta` of wall-clock time: a date by
// whole days, a local time by its digits, a UTC time through the wall clock of `zone`.
std::string shifted_value(std::string_view value, seconds delta, const date::time_zone* zone) {
  const std::string_view v = unicode::trim_whitespace(value);
  const std::string d = digits_of(v);
  if (d.size() == 8) {
    const std::optional<std::chrono::sys_seconds> day = digits_time(d + "000000");
    if (!day) return std::string(v);
    return basic_datetime(SysNanos(
               (*day + std::chrono::floor<std::chrono::days>(delta)).time_since_epoch()))
        .substr(0, 8);
  }
  if (d.size() < 14) return std::string(v);
  const std::optional<std::chrono::sys_seconds> t = digits_time(d.substr(0, 14));
  if (!t) return std::string(v);
  const bool utc = v.back() == 'Z' || v.back() == 'z';
  if (!utc) return basic_datetime(SysNanos((*t + delta).time_since_epoch())).substr(0, 15);
  return digits_of(shifted_stored(rfc3339_z(*t), delta, zone)).insert(8, "T") + "Z";
}

}  // namespace

// A whole content line with each of its comma-separated values moved.
std::string shifted_line(std::string_view l, seconds delta, const date::time_zone* zone) {
  std::optional<detail::ContentLine> c = detail::split_content_line(l);
  if (!c) return std::string(l);
  std::string out(l.substr(0, l.size() - c->value.size()));
  std::string_view rest = c->value;
  bool first = true;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (!first) out.push_back(',');
    // A period ("start/end" or "start/duration") moves both its ends; a duration stays.
    const std::string_view part = rest.substr(0, comma);
    const std::size_t slash = part.find('/');
    out += shifted_value(part.substr(0, slash), delta, zone);
    if (slash != std::string_view::npos) {
      const std::string_view tail = unicode::trim_whitespace(part.substr(slash + 1));
      const bool duration = !tail.empty() && (tail[0] == 'P' || tail[0] == 'p' || tail[0] == '+' ||
                                              tail[0] == '-');
      out += "/" + (duration ? std::string(tail) : shifted_value(tail, delta, zone));
    }
    first = false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}



}  // namespace detail

using namespace detail;

void shift_series_exceptions(CalendarEvent& edit, const CalendarEvent& before,
                             std::string_view zone_name) {
  if (!is_series(edit)) return;
  if (edit.exdates_json != before.exdates_json || edit.overrides_json != before.overrides_json ||
      edit.rdates_json != before.rdates_json) {
    return;
  }
  const std::optional<std::chrono::sys_seconds> from = parse_stored(before.start_utc);
  const std::optional<std::chrono::sys_seconds> to = parse_stored(edit.start_utc);
  if (!from || !to || *from == *to) return;
  // A series written in a zone of its own repeats, and so moves, in that zone.
  const date::time_zone* zone = nullptr;
  if (!edit.all_day) {
    if (edit.time_zone) zone = find_time_zone(*edit.time_zone);
    if (zone == nullptr && !zone_name.empty()) zone = find_time_zone(zone_name);
  }
  seconds delta = *to - *from;
  if (zone != nullptr) {
    try {
      delta = zone->to_local(*to) - zone->to_local(*from);
    } catch (const std::exception&) {
    }
  }
  if (edit.exdates_json) {
    std::vector<std::string> moved;
    for (const std::string& x : json_texts(edit.exdates_json)) moved.push_back(shifted_stored(x, delta, zone));
    edit.exdates_json = nlohmann::json(moved).dump();
  }
  if (edit.rdates_json) {
    std::vector<std::string> moved;
    for (const std::string& x : json_texts(edit.rdates_json)) moved.push_back(shifted_stored(x, delta, zone));
    edit.rdates_json = nlohmann::json(moved).dump();
  }
  if (edit.overrides_json) {
    std::vector<Override> moved = overrides_of(edit.overrides_json);
    for (Override& o : moved) {
      o.recurrence_id = shifted_stored(o.recurrence_id, delta, zone);
      o.start = shifted_stored(o.start, delta, zone);
      if (!o.end.empty()) o.end = shifted_stored(o.end, delta, zone);
    }
    edit.overrides_json = overrides_json(moved);
  }
}


}  // namespace corvane::groupware
