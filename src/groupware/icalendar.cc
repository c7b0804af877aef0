#include "groupware/icalendar.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "runtime/clock.h"
#include "core/random.h"
#include "core/unicode.h"
#include "mail/outgoing/addresses.h"

namespace corvane::groupware {
namespace {

using std::chrono::seconds;

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string basic_datetime(SysNanos t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<seconds>(t - day));
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string basic_date(SysNanos t) { return basic_datetime(t).substr(0, 8); }

std::string rfc3339_z(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

std::string without_breaks(std::string_view text) {
  std::string out;
  mail::strip_line_breaks(out, text);
  return out;
}

// The IANA zone a TZID names: as written, or its tail after vendor prefixes such as
// "/mozilla.org/20050126_1/Europe/Berlin". Null when the system's tzdata has none.
// Windows zone names as Outlook and Exchange write them, with the IANA zone CLDR's
// table gives them for their main territory.
const char* windows_zone(std::string_view name) {
  static const std::vector<std::pair<std::string_view, const char*>> kZones = {
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Romance Standard Time", "Europe/Paris"},
      {"Central Europe Standard Time", "Europe/Budapest"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"GMT Standard Time", "Europe/London"},
      {"Greenwich Standard Time", "Atlantic/Reykjavik"},
      {"E. Europe Standard Time", "Europe/Chisinau"},
      {"FLE Standard Time", "Europe/Kiev"},
      {"GTB Standard Time", "Europe/Bucharest"},
      {"Russian Standard Time", "Europe/Moscow"},
      {"Turkey Standard Time", "Europe/Istanbul"},
      {"Israel Standard Time", "Asia/Jerusalem"},
      {"Eastern Standard Time", "America/New_York"},
      {"Central Standard Time", "America/Chicago"},
      {"Mountain Standard Time", "America/Denver"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Alaskan Standard Time", "America/Anchorage"},
      {"Hawaiian Standard Time", "Pacific/Honolulu"},
      {"Atlantic Standard Time", "America/Halifax"},
      {"E. South America Standard Time", "America/Sao_Paulo"},
      {"India Standard Time", "Asia/Calcutta"},
      {"China Standard Time", "Asia/Shanghai"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
      {"Korea Standard Time", "Asia/Seoul"},
      {"Singapore Standard Time", "Asia/Singapore"},
      {"Arabian Standard Time", "Asia/Dubai"},
      {"South Africa Standard Time", "Africa/Johannesburg"},
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"New Zealand Standard Time", "Pacific/Auckland"},
      {"UTC", "Etc/UTC"},
      {"Coordinated Universal Time", "Etc/UTC"},
  };
  for (const auto& [windows, iana] : kZones) {
    if (ascii::iequals(windows, name)) return iana;
  }
  return nullptr;
}

const date::time_zone* find_zone(std::string_view tzid) {
  std::string name(unicode::trim_whitespace(tzid));
  if (const char* iana = windows_zone(name)) name = iana;
  while (!name.empty()) {
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) break;
    name.erase(0, slash + 1);
  }
  return nullptr;
}

}  // namespace

std::optional<std::int64_t> detail::parse_duration(std::string_view text) {
  std::string_view t = unicode::trim_whitespace(text);
  int sign = 1;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    if (t[0] == '-') sign = -1;
    t.remove_prefix(1);
  }
  if (t.empty() || (t[0] != 'P' && t[0] != 'p')) return std::nullopt;
  t.remove_prefix(1);
  std::int64_t total = 0, number = 0;
  bool have_number = false, any = false, in_time = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      if (number > 100'000'000) return std::nullopt;
      number = number * 10 + (c - '0');
      have_number = true;
      continue;
    }
    const char u = ascii::upper(c);
    if (u == 'T') {
      if (have_number || in_time) return std::nullopt;
      in_time = true;
      continue;
    }
    if (!have_number) return std::nullopt;
    std::int64_t unit = 0;
    if (u == 'W' && !in_time) unit = 7 * 86400;
    else if (u == 'D' && !in_time) unit = 86400;
    else if (u == 'H' && in_time) unit = 3600;
    else if (u == 'M' && in_time) unit = 60;
    else if (u == 'S' && in_time) unit = 1;
    else return std::nullopt;
    total += number * unit;
    number = 0;
    have_number = false;
    any = true;
  }
  if (have_number || !any) return std::nullopt;
  return sign * total;
}

namespace {
using detail::parse_duration;

// A 14-digit local or UTC date-time as a UTC time point; nothing when out of range.
std::optional<std::chrono::sys_seconds> digits_time(const std::string& d) {
  const int y = std::stoi(d.substr(0, 4));
  const unsigned mo = static_cast<unsigned>(std::stoi(d.substr(4, 2)));
  const unsigned da = static_cast<unsigned>(std::stoi(d.substr(6, 2)));
  const int h = std::stoi(d.substr(8, 2)), mi = std::stoi(d.substr(10, 2)),
            s = std::stoi(d.substr(12, 2));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(da)};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         seconds(s);
}

std::optional<std::chrono::sys_seconds> parse_stored(std::string_view stored) {
  Result<SysNanos> t = parse_rfc3339(stored);
  if (!t.ok()) return std::nullopt;
  return std::chrono::floor<seconds>(*t);
}

// The stored UTC time as the wall-clock time of the zone: "YYYYMMDDTHHMMSS".
std::optional<std::string> local_basic(std::string_view stored, const date::time_zone* zone) {
  const std::optional<std::chrono::sys_seconds> t = parse_stored(stored);
  if (!t || zone == nullptr) return std::nullopt;
  try {
    const date::local_seconds local = zone->to_local(*t);
    return basic_datetime(SysNanos(local.time_since_epoch())).substr(0, 15);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}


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

struct Override {
  std::string recurrence_id, start, end, title, location;
};

std::string member_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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
    out += shifted_value(rest.substr(0, comma), delta, zone);
    first = false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}


// One DTSTART/DTEND line of the writer. `strict`: nothing for a time we cannot read.
std::optional<std::string> time_line(std::string_view name, std::string_view stored,
                                     bool all_day, SysNanos now, bool strict) {
  const std::string n(name);
  const bool readable = parse_stored(stored).has_value();
  const std::string d = digits_of(stored);
  if (all_day) {
    if (!readable && d.size() < 8 && strict) return std::nullopt;
    return n + ";VALUE=DATE:" + ics_date(stored, now);
  }
  if (readable || d.size() >= 14) return n + ":" + ics_datetime_utc(stored, now);
  if (d.size() >= 8) return n + ";VALUE=DATE:" + d.substr(0, 8);
  if (strict) return std::nullopt;
  return n + ":" + basic_datetime(now);
}

// The day after a "YYYYMMDD" date (for all-day ends that do not lie after the start).
std::string next_day(const std::string& basic) {
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(basic.substr(0, 4))),
                                        std::chrono::month(std::stoi(basic.substr(4, 2))),
                                        std::chrono::day(std::stoi(basic.substr(6, 2)))};
  if (!ymd.ok()) return basic;
  const std::chrono::year_month_day next(std::chrono::sys_days(ymd) + std::chrono::days(1));
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(next.year()),
                     static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
}

std::vector<std::string> categories_of(const std::optional<std::string>& json_text) {
  std::vector<std::string> out;
  if (!json_text) return out;
  nlohmann::json parsed = nlohmann::json::parse(*json_text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string alarm_trigger(std::int32_t minutes) {
  if (minutes >= 0) return "TRIGGER:-PT" + std::to_string(minutes) + "M";
  return "TRIGGER:PT" + std::to_string(-static_cast<std::int64_t>(minutes)) + "M";
}

void alarm_lines(std::vector<std::string>& out, std::int32_t minutes) {
  out.push_back("BEGIN:VALARM");
  out.push_back("ACTION:DISPLAY");
  out.push_back("DESCRIPTION:Erinnerung");
  out.push_back(alarm_trigger(minutes));
  out.push_back("END:VALARM");
}

// The properties this codec manages, in the order they are written (no UID, no alarm).
std::optional<std::vector<std::string>> managed_lines(const CalendarEvent& e, SysNanos now,
                                                      bool strict) {
  std::vector<std::string> out;
  out.push_back("DTSTAMP:" + basic_datetime(now));
  std::optional<std::string> start = time_line("DTSTART", e.start_utc, e.all_day, now, strict);
  std::optional<std::string> end = time_line("DTEND", e.end_utc, e.all_day, now, strict);
  if (!start || !end) return std::nullopt;
  if (e.all_day) {
    // A date end is exclusive and must lie after the start.
    const std::string s = start->substr(start->size() - 8);
    const std::string en = end->substr(end->size() - 8);
    if (en <= s) end = "DTEND;VALUE=DATE:" + next_day(s);
  }
  out.push_back(*start);
  out.push_back(*end);
  out.push_back("SUMMARY:" + ics_escape(e.title));
  if (!e.location.empty()) out.push_back("LOCATION:" + ics_escape(e.location));
  if (!e.description.empty()) out.push_back("DESCRIPTION:" + ics_escape(e.description));
  if (e.rrule) {
    std::string rule = without_breaks(unicode::trim_whitespace(*e.rrule));
    if (rule.size() >= 6 && ascii::iequals(rule.substr(0, 6), "RRULE:")) {
      rule.erase(0, 6);
    }
    if (!rule.empty()) out.push_back("RRULE:" + rule);
  }
  if (std::vector<std::string> cats = categories_of(e.categories_json); !cats.empty()) {
    std::string l = "CATEGORIES:";
    for (std::size_t i = 0; i < cats.size(); ++i) {
      if (i > 0) l.push_back(',');
      l.append(ics_escape(cats[i]));
    }
    out.push_back(std::move(l));
  }
  if (e.url && !unicode::trim_whitespace(*e.url).empty()) {
    out.push_back("URL:" + without_breaks(unicode::trim_whitespace(*e.url)));
  }
  if (e.is_private) out.push_back("CLASS:PRIVATE");
  return out;
}

std::optional<std::vector<std::string>> vevent_lines(const CalendarEvent& e, SysNanos now,
                                                     bool strict) {
  std::optional<std::vector<std::string>> managed = managed_lines(e, now, strict);
  if (!managed) return std::nullopt;
  std::vector<std::string> out;
  out.push_back("BEGIN:VEVENT");
  out.push_back("UID:" + ics_uid_for(e));
  out.insert(out.end(), managed->begin(), managed->end());
  // A series carries its exceptions: the occurrences left out, then (after the master)
  // one VEVENT per changed occurrence, both in the times of the master's start.
  const bool series = e.rrule && !unicode::trim_whitespace(*e.rrule).empty();
  auto instant = [&](std::string_view name, const std::string& stored) {
    return e.all_day ? std::string(name) + ";VALUE=DATE:" + ics_date(stored, now)
                     : std::string(name) + ":" + ics_datetime_utc(stored, now);
  };
  if (series) {
    for (const std::string& x : json_texts(e.exdates_json)) out.push_back(instant("EXDATE", x));
  }
  if (e.reminder_minutes) alarm_lines(out, *e.reminder_minutes);
  out.push_back("END:VEVENT");
  if (!series) return out;
  for (const Override& o : overrides_of(e.overrides_json)) {
    CalendarEvent occurrence = e;
    occurrence.start_utc = o.start;
    occurrence.end_utc = o.end.empty() ? o.start : o.end;
    occurrence.title = o.title.empty() ? e.title : o.title;
    occurrence.location = o.location;
    occurrence.rrule.reset();
    std::optional<std::vector<std::string>> lines = managed_lines(occurrence, now, false);
    out.push_back("BEGIN:VEVENT");
    out.push_back("UID:" + ics_uid_for(e));
    out.push_back(instant("RECURRENCE-ID", o.recurrence_id));
    out.insert(out.end(), lines->begin(), lines->end());
    out.push_back("END:VEVENT");
  }
  return out;
}

void calendar_head(std::string& out) {
  line(out, "BEGIN:VCALENDAR");
  line(out, "VERSION:2.0");
  line(out, "PRODID:-//Veldra GmbH//corvane Desktop//DE");
}

std::string upper_name(std::string_view l) {
  std::optional<detail::ContentLine> c = detail::split_content_line(l);
  return c ? c->name : std::string();
}

bool is_begin(std::string_view l, std::string_view component) {
  std::optional<detail::ContentLine> c = detail::split_content_line(unicode::trim_whitespace(l));
  return c && c->name == "BEGIN" &&
         ascii::iequals(unicode::trim_whitespace(c->value), component);
}
bool is_end(std::string_view l, std::string_view component) {
  std::optional<detail::ContentLine> c = detail::split_content_line(unicode::trim_whitespace(l));
  return c && c->name == "END" &&
         ascii::iequals(unicode::trim_whitespace(c->value), component);
}

// Minutes before the start of a relative alarm trigger; nothing for absolute triggers or
// those related to the end.
std::optional<std::int32_t> reminder_of(const detail::ContentLine& trigger) {
  if (auto v = trigger.param("VALUE"); v && !ascii::iequals(*v, "DURATION")) {
    return std::nullopt;
  }
  if (auto r = trigger.param("RELATED"); r && ascii::iequals(*r, "END")) {
    return std::nullopt;
  }
  std::optional<std::int64_t> secs = parse_duration(trigger.value);
  if (!secs) return std::nullopt;
  const std::int64_t minutes = -*secs / 60;
  if (minutes < INT32_MIN || minutes > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(minutes);
}

std::vector<std::string> split_unescaped_commas(std::string_view value) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      cur.push_back(value[i]);
      cur.push_back(value[++i]);
    } else if (value[i] == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(value[i]);
    }
  }
  parts.push_back(cur);
  return parts;
}

}  // namespace

namespace detail {

std::optional<std::string> ContentLine::param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<ContentLine> split_content_line(std::string_view l) {
  // The value starts at the first ":" outside a quoted parameter value.
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i] == '"') quoted = !quoted;
    if (l[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  ContentLine out;
  out.value = std::string(l.substr(colon + 1));
  std::string_view head = l.substr(0, colon);
  std::vector<std::string> pieces;
  std::string cur;
  quoted = false;
  for (char c : head) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ';' && !quoted) {
      pieces.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  pieces.push_back(cur);
  out.name = ascii::upper(pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::size_t eq = pieces[i].find('=');
    if (eq == std::string::npos) {
      out.params.emplace_back(ascii::upper(pieces[i]), std::string());
    } else {
      out.params.emplace_back(ascii::upper(pieces[i].substr(0, eq)), pieces[i].substr(eq + 1));
    }
  }
  return out;
}

}  // namespace detail

SysNanos current_time() {
  return runtime::wall_nanos(runtime::system_clock());
}

std::vector<std::string> unfold_content_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // An empty line is no content line; kept, a file of blank lines would cost a string
    // each (20 MB of them: gigabytes of allocations).
    if (piece.empty()) continue;
    if (!lines.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
      lines.back().append(piece.substr(1));
    } else {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

std::string unescape_content_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char next = value[i + 1];
    switch (next) {
      case 'n':
      case 'N':
        out.push_back('\n');
        break;
      case ',':
      case ';':
      case '\\':
        out.push_back(next);
        break;
      default:
        out.push_back(c);
        out.push_back(next);
        break;
    }
    ++i;
  }
  return out;
}

std::string ics_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ';': out.append("\\;"); break;
      case ',': out.append("\\,"); break;
      case '\r': break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ics_datetime_utc(std::string_view stored, SysNanos now) {
  if (Result<SysNanos> t = parse_rfc3339(stored); t.ok()) return basic_datetime(*t);
  const std::string d = digits_of(stored);
  if (d.size() >= 14) return d.substr(0, 8) + "T" + d.substr(8, 6) + "Z";
  if (d.size() >= 8) return d.substr(0, 8);
  return basic_datetime(now);
}

std::string ics_date(std::string_view stored, SysNanos now) {
  if (Result<SysNanos> t = parse_rfc3339(stored); t.ok()) return basic_date(*t);
  const std::string d = digits_of(stored);
  if (d.size() >= 8) return d.substr(0, 8);
  return basic_date(now);
}

std::string ics_datetime_to_utc(std::string_view value, SysNanos now) {
  return ics_datetime_to_utc(value, std::string_view(), now);
}

std::string ics_datetime_to_utc(std::string_view value, std::string_view tzid, SysNanos now) {
  const std::string d = digits_of(value);
  if (d.size() >= 14) {
    const std::string_view v = unicode::trim_whitespace(value);
    const bool utc = !v.empty() && (v.back() == 'Z' || v.back() == 'z');
    if (!utc && !tzid.empty()) {
      if (const date::time_zone* zone = find_zone(tzid)) {
        if (std::optional<std::chrono::sys_seconds> wall = digits_time(d)) {
          const date::local_seconds local{wall->time_since_epoch()};
          try {
            // A wall time skipped by a clock change counts from before the change.
            return rfc3339_z(zone->to_sys(local, date::choose::earliest));
          } catch (const std::exception&) {
          }
        }
      }
    }
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) +
           ":" + d.substr(10, 2) + ":" + d.substr(12, 2) + "Z";
  }
  if (d.size() >= 8) {
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T09:00:00Z";
  }
  return format_rfc3339_utc(now);
}

std::string ics_uid_for(const CalendarEvent& e) {
  const std::string prefix = "ics-" + e.account_id + "-";
  if (!e.account_id.empty() && e.id.size() > prefix.size() && e.id.starts_with(prefix)) {
    return without_breaks(std::string_view(e.id).substr(prefix.size()));
  }
  return without_breaks(e.id) + "@" + kUidDomain;
}

std::string write_ics_calendar(const std::vector<CalendarEvent>& events, SysNanos now) {
  std::string out;
  calendar_head(out);
  for (const CalendarEvent& e : events) {
    // Never empty when not strict: unreadable times fall back to `now`.
    const std::optional<std::vector<std::string>> lines = vevent_lines(e, now, false);
    for (const std::string& l : *lines) line(out, l);
  }
  line(out, "END:VCALENDAR");
  return out;
}

std::string user_zone_name() {
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return std::string();
  }
}

namespace {

std::string utc_offset(std::chrono::seconds offset) {
  const char sign = offset.count() < 0 ? '-' : '+';
  const std::int64_t s = offset.count() < 0 ? -offset.count() : offset.count();
  return fmt::format("{}{:02}{:02}", sign, s / 3600, (s % 3600) / 60);
}

// A VTIMEZONE of the zone's rules in the year of `at`: one STANDARD or DAYLIGHT part per
// change in that year, each repeating yearly on the same weekday of its month (the last
// one when it falls in the month's last seven days), or one STANDARD for a zone without
// changes.
std::vector<std::string> vtimezone_lines(const date::time_zone* zone, std::chrono::sys_seconds at) {
  using namespace std::chrono;
  const year y = year_month_day(floor<days>(at)).year();
  const sys_seconds from{sys_days(y / January / 1)};
  const sys_seconds to{sys_days((y + years(1)) / January / 1)};
  std::vector<std::string> out = {"BEGIN:VTIMEZONE", "TZID:" + std::string(zone->name())};
  date::sys_info info = zone->get_info(from);
  bool any = false;
  while (info.end < to) {
    const date::sys_info next = zone->get_info(info.end);
    const local_seconds onset{(info.end + info.offset).time_since_epoch()};
    const local_days day = floor<days>(onset);
    const year_month_day ymd{sys_days(day.time_since_epoch())};
    const weekday wd{sys_days(day.time_since_epoch())};
    const unsigned d = static_cast<unsigned>(ymd.day());
    const unsigned last = static_cast<unsigned>((ymd.year() / ymd.month() / std::chrono::last).day());
    const int nth = d + 7 > last ? -1 : static_cast<int>((d - 1) / 7 + 1);
    static const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    const std::string part = next.save != minutes(0) ? "DAYLIGHT" : "STANDARD";
    out.push_back("BEGIN:" + part);
    out.push_back("TZOFFSETFROM:" + utc_offset(info.offset));
    out.push_back("TZOFFSETTO:" + utc_offset(next.offset));
    if (!next.abbrev.empty()) out.push_back("TZNAME:" + next.abbrev);
    // The rule as if it had held since 1970, as calendar clients write it, so that a
    // reader knows the offset on either side of the first change of the year too.
    const sys_days first =
        nth > 0 ? sys_days(year_month_weekday(year(1970) / ymd.month() / wd[static_cast<unsigned>(nth)]))
                : sys_days(year_month_weekday_last(year(1970) / ymd.month() / wd[std::chrono::last]));
    const seconds time_of_day = onset - floor<days>(onset);
    out.push_back("DTSTART:" +
                  basic_datetime(SysNanos(first.time_since_epoch() + time_of_day)).substr(0, 15));
    out.push_back(fmt::format("RRULE:FREQ=YEARLY;BYMONTH={};BYDAY={}{}",
                              static_cast<unsigned>(ymd.month()), nth, kDays[wd.c_encoding()]));
    out.push_back("END:" + part);
    any = true;
    info = next;
  }
  if (!any) {
    out.push_back("BEGIN:STANDARD");
    out.push_back("TZOFFSETFROM:" + utc_offset(info.offset));
    out.push_back("TZOFFSETTO:" + utc_offset(info.offset));
    if (!info.abbrev.empty()) out.push_back("TZNAME:" + info.abbrev);
    out.push_back("DTSTART:19700101T000000");
    out.push_back("END:STANDARD");
  }
  out.push_back("END:VTIMEZONE");
  return out;
}

}  // namespace

std::optional<std::string> write_ics_event_for_dav(const CalendarEvent& event, SysNanos now,
                                                   std::string_view zone_name) {
  std::optional<std::vector<std::string>> lines = vevent_lines(event, now, true);
  if (!lines) return std::nullopt;
  std::string out;
  calendar_head(out);
  const bool series = event.rrule && !unicode::trim_whitespace(*event.rrule).empty();
  const date::time_zone* zone = nullptr;
  if (series && !event.all_day && !zone_name.empty()) {
    zone = find_zone(zone_name);
    // UTC needs no zone of its own.
    if (zone != nullptr && zone->get_info(std::chrono::floor<std::chrono::seconds>(now)).offset ==
                               std::chrono::seconds(0) &&
        zone->get_info(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::days(183))
                .offset == std::chrono::seconds(0)) {
      zone = nullptr;
    }
  }
  if (zone != nullptr) {
    const std::optional<std::chrono::sys_seconds> start = parse_stored(event.start_utc);
    if (start && local_basic(event.start_utc, zone) && local_basic(event.end_utc, zone)) {
      for (const std::string& l : vtimezone_lines(zone, *start)) line(out, l);
      const std::string tzid(zone->name());
      // Every time of the series (its exceptions too) as wall-clock time of the zone.
      for (std::string& l : *lines) {
        const std::string name = upper_name(l);
        if (name != "DTSTART" && name != "DTEND" && name != "EXDATE" && name != "RECURRENCE-ID") {
          continue;
        }
        const std::string_view value = std::string_view(l).substr(l.find(':') + 1);
        if (value.size() != 16 || value.back() != 'Z') continue;
        const std::optional<std::chrono::sys_seconds> t = digits_time(digits_of(value));
        if (!t) continue;
        if (std::optional<std::string> local = local_basic(rfc3339_z(*t), zone)) {
          l = name + ";TZID=" + tzid + ":" + *local;
        }
      }
    }
  }
  for (const std::string& l : *lines) line(out, l);
  line(out, "END:VCALENDAR");
  return out;
}

void shift_series_exceptions(CalendarEvent& edit, const CalendarEvent& before,
                             std::string_view zone_name) {
  if (!edit.rrule || unicode::trim_whitespace(*edit.rrule).empty()) return;
  if (edit.exdates_json != before.exdates_json || edit.overrides_json != before.overrides_json) return;
  const std::optional<std::chrono::sys_seconds> from = parse_stored(before.start_utc);
  const std::optional<std::chrono::sys_seconds> to = parse_stored(edit.start_utc);
  if (!from || !to || *from == *to) return;
  const date::time_zone* zone = zone_name.empty() || edit.all_day ? nullptr : find_zone(zone_name);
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

unsigned changed_event_fields(const CalendarEvent& base, const CalendarEvent& edit) {
  unsigned f = 0;
  auto rule = [](const std::optional<std::string>& r) {
    std::string t(unicode::trim_whitespace(r.value_or(std::string())));
    if (t.size() >= 6 && ascii::iequals(t.substr(0, 6), "RRULE:")) t.erase(0, 6);
    return t;
  };
  auto same_time = [](const std::string& a, const std::string& b) {
    const std::optional<std::chrono::sys_seconds> ta = parse_stored(a), tb = parse_stored(b);
    return ta && tb ? *ta == *tb : a == b;
  };
  if (!same_time(base.start_utc, edit.start_utc) || !same_time(base.end_utc, edit.end_utc) ||
      base.all_day != edit.all_day) {
    f |= kEventTime;
  }
  if (base.title != edit.title) f |= kEventTitle;
  if (base.location != edit.location) f |= kEventLocation;
  if (base.description != edit.description) f |= kEventDescription;
  if (rule(base.rrule) != rule(edit.rrule)) f |= kEventRule;
  if (categories_of(base.categories_json) != categories_of(edit.categories_json)) {
    f |= kEventCategories;
  }
  if (unicode::trim_whitespace(base.url.value_or(std::string())) !=
      unicode::trim_whitespace(edit.url.value_or(std::string()))) {
    f |= kEventUrl;
  }
  if (base.is_private != edit.is_private) f |= kEventPrivate;
  if (base.reminder_minutes != edit.reminder_minutes) f |= kEventReminder;
  return f;
}

namespace {

// The field a master VEVENT property belongs to; 0 for properties the codec leaves alone.
unsigned field_of(std::string_view name) {
  static const std::vector<std::pair<std::string_view, unsigned>> kFields = {
      {"DTSTART", kEventTime},      {"DTEND", kEventTime},         {"DURATION", kEventTime},
      {"SUMMARY", kEventTitle},     {"LOCATION", kEventLocation},  {"DESCRIPTION", kEventDescription},
      {"RRULE", kEventRule},        {"CATEGORIES", kEventCategories}, {"URL", kEventUrl},
      {"CLASS", kEventPrivate}};
  for (const auto& [n, f] : kFields) {
    if (n == name) return f;
  }
  return 0;
}

}  // namespace

std::optional<std::string> merge_ics_event(std::string_view server_text, const CalendarEvent& event,
                                           SysNanos now, unsigned fields) {
  std::optional<std::vector<std::string>> managed = managed_lines(event, now, true);
  if (!managed) return std::nullopt;
  const std::vector<std::string> lines = unfold_content_lines(server_text);
  // Locate the master VEVENT: the first one without RECURRENCE-ID, else the first one.
  struct Span { std::size_t begin, end; bool override_; };
  std::vector<Span> events;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_begin(lines[i], "VEVENT")) continue;
    Span s{i, lines.size(), false};
    int depth = 0;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string name = upper_name(unicode::trim_whitespace(lines[j]));
      if (is_end(lines[j], "VEVENT")) {
        s.end = j;
        break;
      }
      if (name == "BEGIN") ++depth;
      if (name == "END" && depth > 0) --depth;
      if (depth == 0 && name == "RECURRENCE-ID") s.override_ = true;
    }
    if (s.end == lines.size()) return std::nullopt;  // unfinished: do not guess
    events.push_back(s);
    i = s.end;
  }
  if (events.empty()) return std::nullopt;
  Span master = events.front();
  for (const Span& s : events) {
    if (!s.override_) {
      master = s;
      break;
    }
  }
  // The zones the server's start and end are written in.
  std::string start_tz, end_tz, start_value;
  bool has_rule = false;
  {
    int depth = 0;
    for (std::size_t j = master.begin + 1; j < master.end; ++j) {
      const std::string_view l = unicode::trim_whitespace(lines[j]);
      const std::string name = upper_name(l);
      if (name == "BEGIN") ++depth;
      if (name == "END" && depth > 0) --depth;
      if (depth == 0 && name == "RRULE") has_rule = true;
      if (depth != 0 || (name != "DTSTART" && name != "DTEND")) continue;
      if (std::optional<detail::ContentLine> c = detail::split_content_line(l)) {
        (name == "DTSTART" ? start_tz : end_tz) = c->param("TZID").value_or(std::string());
        if (name == "DTSTART") start_value = std::string(unicode::trim_whitespace(c->value));
      }
    }
    if (end_tz.empty()) end_tz = start_tz;
  }
  // A moved series takes its exceptions along: EXDATE and the overrides' RECURRENCE-ID,
  // DTSTART and DTEND move by the same wall-clock time as its start, so that none of them
  // is left pointing at an occurrence the rule no longer makes.
  const date::time_zone* series_zone = start_tz.empty() ? nullptr : find_zone(start_tz);
  seconds shift{0};
  if ((fields & kEventTime) != 0 && has_rule) {
    const std::string old_digits = digits_of(start_value);
    const bool old_date = old_digits.size() == 8;
    if (old_date == event.all_day && (old_date || old_digits.size() >= 14)) {
      const std::optional<std::chrono::sys_seconds> old_wall =
          digits_time(old_date ? old_digits + "000000" : old_digits.substr(0, 14));
      std::optional<std::string> new_basic;
      if (event.all_day) {
        new_basic = ics_date(event.start_utc, now) + "T000000";
      } else if (series_zone != nullptr) {
        new_basic = local_basic(event.start_utc, series_zone);
      } else if (parse_stored(event.start_utc)) {
        new_basic = ics_datetime_utc(event.start_utc, now);
      }
      if (old_wall && new_basic) {
        if (std::optional<std::chrono::sys_seconds> new_wall = digits_time(digits_of(*new_basic))) {
          shift = *new_wall - *old_wall;
        }
      }
    }
  }
  auto shifted = [&](std::size_t index) -> std::string {
    return shifted_line(unicode::trim_whitespace(lines[index]), shift, series_zone);
  };
  // The lines outside the master that move with it: the overrides' own times.
  std::vector<bool> moves(lines.size(), false);
  if (shift != seconds(0)) {
    for (const Span& o : events) {
      if (o.begin == master.begin) continue;
      int depth = 0;
      for (std::size_t j = o.begin + 1; j < o.end; ++j) {
        const std::string name = upper_name(unicode::trim_whitespace(lines[j]));
        if (name == "BEGIN") ++depth;
        if (name == "END" && depth > 0) --depth;
        if (depth == 0 && (name == "RECURRENCE-ID" || name == "DTSTART" || name == "DTEND")) {
          moves[j] = true;
        }
      }
    }
  }
  // Our lines of the changed fields only; a moved timed event keeps the server's zones.
  std::vector<std::string> ours;
  for (std::string& l : *managed) {
    const std::string name = upper_name(l);
    const unsigned f = field_of(name);
    if (f != 0 && (fields & f) == 0) continue;
    if (f == kEventTime && !event.all_day && (name == "DTSTART" || name == "DTEND")) {
      const std::string& tzid = name == "DTSTART" ? start_tz : end_tz;
      const date::time_zone* zone = tzid.empty() ? nullptr : find_zone(tzid);
      if (std::optional<std::string> local = local_basic(
              name == "DTSTART" ? event.start_utc : event.end_utc, zone)) {
        const bool quote = tzid.find_first_of(":;,") != std::string::npos;
        l = name + ";TZID=" + (quote ? "\"" + tzid + "\"" : tzid) + ":" + *local;
      }
    }
    ours.push_back(std::move(l));
  }
  const bool reminder = (fields & kEventReminder) != 0;
  std::vector<std::string> body;  // the master's lines between BEGIN and END
  int depth = 0;
  bool saw_alarm = false, trigger_set = false, dropping_alarm = false;
  for (std::size_t j = master.begin + 1; j < master.end; ++j) {
    const std::string_view l = unicode::trim_whitespace(lines[j]);
    const std::string name = upper_name(l);
    if (dropping_alarm) {
      if (name == "BEGIN") ++depth;
      if (name == "END") --depth;
      if (depth == 0) dropping_alarm = false;
      continue;
    }
    if (name == "BEGIN") {
      ++depth;
      if (depth == 1 && is_begin(l, "VALARM") && !saw_alarm) {
        saw_alarm = true;
        // The reminder switched off: the alarm it was read from goes with it.
        if (reminder && !event.reminder_minutes) {
          dropping_alarm = true;
          continue;
        }
      }
    }
    if (name == "END" && depth > 0) {
      --depth;
      body.push_back(lines[j]);
      continue;
    }
    if (depth == 0 && name == "DTSTAMP") continue;
    if (depth == 0 && field_of(name) != 0 && (fields & field_of(name)) != 0) continue;
    if (depth == 0 && name == "EXDATE" && shift != seconds(0)) {
      body.push_back(shifted(j));
      continue;
    }
    // Other clients tell a changed item by these: the change time is renewed, and a new
    // time or rule counts as a new revision.
    if (depth == 0 && name == "LAST-MODIFIED" && fields != 0) {
      body.push_back("LAST-MODIFIED:" + basic_datetime(now));
      continue;
    }
    if (depth == 0 && name == "SEQUENCE" && (fields & (kEventTime | kEventRule)) != 0) {
      if (std::optional<detail::ContentLine> c = detail::split_content_line(l)) {
        const std::string digits = digits_of(c->value);
        if (!digits.empty() && digits.size() < 9) {
          body.push_back("SEQUENCE:" + std::to_string(std::stoi(digits) + 1));
          continue;
        }
      }
    }
    if (depth == 1 && name == "TRIGGER" && saw_alarm && !trigger_set && reminder &&
        event.reminder_minutes) {
      body.push_back(alarm_trigger(*event.reminder_minutes));
      trigger_set = true;
      continue;
    }
    body.push_back(lines[j]);
  }
  std::vector<std::string> merged;
  merged.push_back(lines[master.begin]);
  // Ours go right after UID (or first, when the server's master has none).
  bool placed = false;
  for (const std::string& l : body) {
    merged.push_back(l);
    if (!placed && upper_name(unicode::trim_whitespace(l)) == "UID") {
      merged.insert(merged.end(), ours.begin(), ours.end());
      placed = true;
    }
  }
  if (!placed) merged.insert(merged.begin() + 1, ours.begin(), ours.end());
  if (reminder && event.reminder_minutes && !saw_alarm) alarm_lines(merged, *event.reminder_minutes);
  merged.push_back(lines[master.end]);

  std::string out;
  for (std::size_t i = 0; i < master.begin; ++i) line(out, moves[i] ? shifted(i) : lines[i]);
  for (const std::string& l : merged) line(out, l);
  for (std::size_t i = master.end + 1; i < lines.size(); ++i) {
    line(out, moves[i] ? shifted(i) : lines[i]);
  }
  return out;
}

std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view account_id,
                                            std::string_view color, SysNanos now,
                                            std::string_view user_zone) {
  struct Slots {
    std::string uid, dtstart, dtstart_tz, dtend, dtend_tz, duration, summary, location,
        description, rrule, url, organizer;
    bool date_flag = false, has_recurrence_id = false, is_private = false, alarm_seen = false,
         cancelled = false;
    std::string recurrence_id;  // as UTC
    std::vector<std::string> categories, exdates;
    std::optional<std::int32_t> reminder;
  };
  struct Read {
    CalendarEvent event;
    std::string uid;
    bool override_;
    std::string recurrence_id;
    bool cancelled;
  };
  std::vector<Read> read;
  bool inside = false;
  std::vector<std::string> nested;  // components open inside the event
  Slots s;
  for (const std::string& raw : unfold_content_lines(text)) {
    const std::string_view l = unicode::trim_whitespace(raw);
    if (is_begin(l, "VEVENT")) {
      s = Slots{};
      nested.clear();
      inside = true;
      continue;
    }
    if (is_end(l, "VEVENT")) {
      if (!inside) continue;
      inside = false;
      nested.clear();
      // An override may leave the title to its master.
      if ((s.summary.empty() && !s.has_recurrence_id) || s.dtstart.empty()) continue;
      CalendarEvent e;
      e.id = s.uid.empty() ? new_uuid_v4() : "ics-" + std::string(account_id) + "-" + s.uid;
      e.account_id = std::string(account_id);
      e.title = s.summary;
      e.description = s.description;
      e.location = s.location;
      e.all_day = s.dtstart.size() == 8 || s.date_flag;
      // A floating time (no zone, no "Z") is the user's own wall-clock time.
      e.start_utc = ics_datetime_to_utc(s.dtstart, s.dtstart_tz.empty() ? user_zone : s.dtstart_tz, now);
      if (!s.dtend.empty()) {
        e.end_utc = ics_datetime_to_utc(s.dtend, s.dtend_tz.empty() ? user_zone : s.dtend_tz, now);
      } else if (std::optional<std::int64_t> d = parse_duration(s.duration);
                 d && !e.all_day && parse_stored(e.start_utc)) {
        e.end_utc = rfc3339_z(*parse_stored(e.start_utc) + seconds(*d));
      } else {
        e.end_utc = e.start_utc;
      }
      e.color = std::string(color);
      if (!s.rrule.empty()) e.rrule = s.rrule;
      if (!s.categories.empty()) e.categories_json = nlohmann::json(s.categories).dump();
      if (!s.url.empty()) e.url = s.url;
      if (!s.organizer.empty()) e.organizer = s.organizer;
      e.reminder_minutes = s.reminder;
      e.is_private = s.is_private;
      if (!s.exdates.empty() && e.rrule) e.exdates_json = nlohmann::json(s.exdates).dump();
      read.push_back(Read{std::move(e), s.uid, s.has_recurrence_id, s.recurrence_id, s.cancelled});
      continue;
    }
    if (!inside) continue;
    std::optional<detail::ContentLine> c = detail::split_content_line(l);
    if (!c) continue;
    if (c->name == "BEGIN") {
      nested.push_back(ascii::upper(unicode::trim_whitespace(c->value)));
      continue;
    }
    if (c->name == "END") {
      if (!nested.empty()) nested.pop_back();
      continue;
    }
    if (!nested.empty()) {
      // Of nested components only the first alarm's trigger is read.
      if (nested.size() == 1 && nested.back() == "VALARM" && c->name == "TRIGGER" &&
          !s.alarm_seen) {
        s.alarm_seen = true;
        s.reminder = reminder_of(*c);
      }
      continue;
    }
    const std::string& name = c->name;
    const std::string_view value = c->value;
    if (name == "UID") {
      s.uid = std::string(unicode::trim_whitespace(value));
    } else if (name == "DTSTART") {
      const std::optional<std::string> v = c->param("VALUE");
      s.date_flag = v && ascii::iequals(*v, "DATE");
      s.dtstart_tz = c->param("TZID").value_or(std::string());
      s.dtstart = std::string(unicode::trim_whitespace(value));
    } else if (name == "DTEND") {
      s.dtend_tz = c->param("TZID").value_or(std::string());
      s.dtend = std::string(unicode::trim_whitespace(value));
    } else if (name == "DURATION") {
      s.duration = std::string(unicode::trim_whitespace(value));
    } else if (name == "SUMMARY") {
      s.summary = unescape_content_value(value);
      for (char& ch : s.summary) {
        if (ch == '\n') ch = ' ';
      }
    } else if (name == "LOCATION") {
      s.location = unescape_content_value(value);
    } else if (name == "DESCRIPTION") {
      s.description = unescape_content_value(value);
    } else if (name == "RRULE") {
      s.rrule = std::string(unicode::trim_whitespace(value));
    } else if (name == "RECURRENCE-ID") {
      s.has_recurrence_id = true;
      const std::string tz = c->param("TZID").value_or(std::string());
      s.recurrence_id = ics_datetime_to_utc(value, tz.empty() ? user_zone : std::string_view(tz), now);
    } else if (name == "EXDATE") {
      // Read like the start: in the zone the line names, a floating time as the user's.
      const std::string tz = c->param("TZID").value_or(std::string());
      for (const std::string& part : split_unescaped_commas(value)) {
        const std::string_view v = unicode::trim_whitespace(part);
        if (digits_of(v).size() < 8) continue;
        s.exdates.push_back(ics_datetime_to_utc(v, tz.empty() ? user_zone : std::string_view(tz), now));
      }
    } else if (name == "CATEGORIES") {
      for (const std::string& part : split_unescaped_commas(value)) {
        std::string cat(unicode::trim_whitespace(unescape_content_value(part)));
        if (!cat.empty()) s.categories.push_back(std::move(cat));
      }
    } else if (name == "URL") {
      s.url = std::string(unicode::trim_whitespace(value));
    } else if (name == "STATUS") {
      s.cancelled = ascii::upper(unicode::trim_whitespace(value)) == "CANCELLED";
    } else if (name == "CLASS") {
      const std::string cls = ascii::upper(unicode::trim_whitespace(value));
      s.is_private = cls == "PRIVATE" || cls == "CONFIDENTIAL";
    } else if (name == "ORGANIZER") {
      std::string who(unicode::trim_whitespace(value));
      if (who.size() > 7 && ascii::iequals(who.substr(0, 7), "mailto:")) {
        who.erase(0, 7);
      }
      s.organizer = std::move(who);
    }
  }
  // Overrides of a series whose master is in the same text go into the master's record:
  // the row of the series is the master with its RRULE and its exceptions.
  std::unordered_map<std::string, std::size_t> masters;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i].override_ && !read[i].uid.empty()) masters.emplace(read[i].uid, i);
  }
  std::unordered_map<std::size_t, std::vector<Override>> attached;
  std::unordered_map<std::size_t, std::vector<std::string>> cancelled;
  std::vector<CalendarEvent> out;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Read& r = read[i];
    if (r.override_ && !r.uid.empty()) {
      if (auto m = masters.find(r.uid); m != masters.end()) {
        const CalendarEvent& master = read[m->second].event;
        // A cancelled occurrence is one left out, as some clients write an EXDATE.
        if (master.rrule && r.cancelled) {
          cancelled[m->second].push_back(r.recurrence_id);
        } else if (master.rrule) {
          attached[m->second].push_back(Override{r.recurrence_id, r.event.start_utc, r.event.end_utc,
                                                 r.event.title.empty() ? master.title : r.event.title,
                                                 r.event.location});
        }
        continue;
      }
    }
    if (r.event.title.empty()) continue;  // an override without its master or title
    kept.push_back(i);
  }
  for (std::size_t i : kept) {
    CalendarEvent e = read[i].event;
    if (auto a = attached.find(i); a != attached.end()) e.overrides_json = overrides_json(a->second);
    if (auto c = cancelled.find(i); c != cancelled.end()) {
      std::vector<std::string> all = json_texts(e.exdates_json);
      all.insert(all.end(), c->second.begin(), c->second.end());
      e.exdates_json = nlohmann::json(all).dump();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane::groupware
