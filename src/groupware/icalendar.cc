/*
 * Turns stored events into iCalendar text and back, and edits an event inside text a server
 * already holds. Writing builds unfolded property lines with managed_lines and vevent_lines, moves
 * a series into its zone with write_in_zone, and folds at the end. Reading unfolds first, gathers
 * the properties of each VEVENT, converts them at its END and then joins changed occurrences to
 * their series by UID. Merging takes the bits of changed_event_fields and replaces just the
 * properties those bits cover. Events hold their times as text in UTC; zones matter only where
 * text is read or written.
 */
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
#include "groupware/ics_internal.h"
#include "mail/outgoing/addresses.h"

namespace corvane::groupware {

using namespace detail;

namespace {

using std::chrono::seconds;

void line(std::string& out, std::string_view text) { append_content_line(out, text); }

// For values written without ics_escape (UID, RRULE, URL): a raw line break left in one would end
// the property and start a new one in the output.
std::string without_breaks(std::string_view text) {
  std::string out;
  mail::strip_line_breaks(out, text);
  return out;
}

}  // namespace

// Sums the parts of an iCalendar duration as seconds: "P1DT2H30M" is 86400 + 7200 + 1800 = 95400,
// "-PT15M" is -900. The sign is applied last. Lower case is accepted; spaces inside, unknown units
// and numbers without a unit give nothing.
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
      // Checked before the next digit is added, so one number stays below about a billion and its
      // product with the seconds of a week fits in 64 bits.
      if (number > 100'000'000) return std::nullopt;
      number = number * 10 + (c - '0');
      have_number = true;
      continue;
    }
    const char u = ascii::upper(c);
    if (u == 'T') {
      // A number still waiting for its unit ("P5T") or a second "T" makes the text unreadable.
      if (have_number || in_time) return std::nullopt;
      in_time = true;
      continue;
    }
    if (!have_number) return std::nullopt;
    std::int64_t unit = 0;
    // Weeks and days count only before the "T", hours, minutes and seconds only after it. So
    // "PT1M" is 60 while "P1M", a month, is refused, having no fixed length. A day is 86400
    // seconds even across a clock change.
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
  // Refuses a last number without a unit ("PT15") and a text with no part at all ("P", "PT").
  if (have_number || !any) return std::nullopt;
  return sign * total;
}

namespace {
using detail::parse_duration;

// One DTSTART/DTEND line of the writer. `strict`: nothing for a time we cannot read.
std::optional<std::string> time_line(std::string_view name, std::string_view stored,
                                     bool all_day, SysNanos now, bool strict) {
  // A time parse_stored cannot read may still carry usable digits, so both are looked at before
  // giving up.
  const std::string n(name);
  const bool readable = parse_stored(stored).has_value();
  const std::string d = digits_of(stored);
  if (all_day) {
    // Eight digits are enough for a date. Without them strict mode gives up, while otherwise
    // ics_date falls back to the day of `now`.
    if (!readable && d.size() < 8 && strict) return std::nullopt;
    return n + ";VALUE=DATE:" + ics_date(stored, now);
  }
  if (readable || d.size() >= 14) return n + ":" + ics_datetime_utc(stored, now);
  // With 8 to 13 digits the day is known but not the full time, so the line is written as a date
  // instead of with an invented hour.
  if (d.size() >= 8) return n + ";VALUE=DATE:" + d.substr(0, 8);
  if (strict) return std::nullopt;
  return n + ":" + basic_datetime(now);
}

// The day after a "YYYYMMDD" date (for all-day ends that do not lie after the start).
std::string next_day(const std::string& basic) {
  // Expects eight digits, as ics_date writes them. "20240228" gives "20240229" and "20241231"
  // gives "20250101", since the sum is done on real days. A date that does not exist comes back
  // unchanged.
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(basic.substr(0, 4))),
                                        std::chrono::month(std::stoi(basic.substr(4, 2))),
                                        std::chrono::day(std::stoi(basic.substr(6, 2)))};
  if (!ymd.ok()) return basic;
  const std::chrono::year_month_day next(std::chrono::sys_days(ymd) + std::chrono::days(1));
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(next.year()),
                     static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
}

// Stored minutes count backwards from the start: 15 gives "-PT15M", before it, and -10 gives
// "PT10M", after it. The value is widened before it is negated because the smallest 32-bit number
// has no positive counterpart in 32 bits.
std::string alarm_trigger(std::int32_t minutes) {
  if (minutes >= 0) return "TRIGGER:-PT" + std::to_string(minutes) + "M";
  return "TRIGGER:PT" + std::to_string(-static_cast<std::int64_t>(minutes)) + "M";
}

// The reminder as a whole VALARM block, used for new events and by merge_ics_event when the
// server's event has no alarm. reminder_of reads its trigger back as the same number of minutes.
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
  // Belongs to no field in field_of, so a merge takes this line whatever has changed and drops the
  // server's own DTSTAMP for it.
  out.push_back("DTSTAMP:" + basic_datetime(now));
  std::optional<std::string> start = time_line("DTSTART", e.start_utc, e.all_day, now, strict);
  std::optional<std::string> end = time_line("DTEND", e.end_utc, e.all_day, now, strict);
  // Happens in strict mode only; otherwise time_line has a fallback for every input, which is why
  // non-strict callers may dereference the result unchecked.
  if (!start || !end) return std::nullopt;
  if (e.all_day) {
    // A date end is exclusive and must lie after the start.
    const std::string s = start->substr(start->size() - 8);
    // Both lines end in "YYYYMMDD" here, so comparing the text compares the dates. Start and end
    // on 20240305 give an end of 20240306, a one-day event.
    const std::string en = end->substr(end->size() - 8);
    if (en <= s) end = "DTEND;VALUE=DATE:" + next_day(s);
  }
  out.push_back(*start);
  out.push_back(*end);
  // Written even when the title is empty. Location, description and the properties below are left
  // out when empty, and in a merge that absence is what removes a cleared field from the server's
  // event.
  out.push_back("SUMMARY:" + ics_escape(e.title));
  if (!e.location.empty()) out.push_back("LOCATION:" + ics_escape(e.location));
  if (!e.description.empty()) out.push_back("DESCRIPTION:" + ics_escape(e.description));
  if (e.rrule) {
    // The stored rule may carry its property name, which would otherwise appear twice. It is not
    // escaped, because commas and semicolons are part of a rule's syntax.
    std::string rule = without_breaks(unicode::trim_whitespace(*e.rrule));
    if (rule.size() >= 6 && ascii::iequals(rule.substr(0, 6), "RRULE:")) {
      rule.erase(0, 6);
    }
    if (!rule.empty()) out.push_back("RRULE:" + rule);
  }
  // Each category is escaped by itself and the separating commas stay bare, so a comma inside a
  // name does not split it when read back.
  if (std::vector<std::string> cats = json_texts(e.categories_json); !cats.empty()) {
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

// Gives the lines of one event, unfolded and with timed values in UTC; for a series the list holds
// several VEVENT blocks in a row. Nothing is returned only when `strict` is set and the start or
// end cannot be read.
std::optional<std::vector<std::string>> vevent_lines(const CalendarEvent& e, SysNanos now,
                                                     bool strict) {
  std::optional<std::vector<std::string>> managed = managed_lines(e, now, strict);
  if (!managed) return std::nullopt;
  std::vector<std::string> out;
  out.push_back("BEGIN:VEVENT");
  out.push_back("UID:" + ics_uid_for(e));
  out.insert(out.end(), managed->begin(), managed->end());
  // A series carries its exceptions: the occurrences left out and added, then (after the
  // master) one VEVENT per changed occurrence, all in the times of the master's start.
  const bool series = is_series(e);
  // Exceptions must have the same value type as DTSTART: dates for an all-day series, times
  // otherwise. A reader could not match them to an occurrence if the types differed.
  auto instant = [&](std::string_view name, const std::string& stored) {
    return e.all_day ? std::string(name) + ";VALUE=DATE:" + ics_date(stored, now)
                     : std::string(name) + ":" + ics_datetime_utc(stored, now);
  };
  // Exceptions stored with an event that does not repeat are not written.
  if (series) {
    for (const std::string& x : json_texts(e.exdates_json)) out.push_back(instant("EXDATE", x));
    for (const std::string& x : json_texts(e.rdates_json)) out.push_back(instant("RDATE", x));
  }
  if (e.reminder_minutes) alarm_lines(out, *e.reminder_minutes);
  out.push_back("END:VEVENT");
  if (!series) return out;
  for (const Override& o : overrides_of(e.overrides_json)) {
    // Starting from a copy gives the occurrence the master's description, categories, URL and
    // privacy. Times, title and location come from the override, and an empty location stays empty
    // instead of falling back to the master's.
    CalendarEvent occurrence = e;
    occurrence.start_utc = o.start;
    occurrence.end_utc = o.end.empty() ? o.start : o.end;
    occurrence.title = o.title.empty() ? e.title : o.title;
    occurrence.location = o.location;
    // Without this the changed occurrence would carry the rule too and repeat on its own.
    occurrence.rrule.reset();
    // Not strict, so there is a value to dereference below, even when the caller asked for strict
    // reading of the master.
    std::optional<std::vector<std::string>> lines = managed_lines(occurrence, now, false);
    out.push_back("BEGIN:VEVENT");
    // The same UID as the master; together with RECURRENCE-ID it ties this block to one occurrence
    // of the series.
    out.push_back("UID:" + ics_uid_for(e));
    out.push_back(instant("RECURRENCE-ID", o.recurrence_id));
    out.insert(out.end(), lines->begin(), lines->end());
    out.push_back("END:VEVENT");
  }
  return out;
}

// Leaves the calendar open: each caller adds the zones and events and then END:VCALENDAR itself.
void calendar_head(std::string& out) {
  line(out, "BEGIN:VCALENDAR");
  line(out, "VERSION:2.0");
  line(out, "PRODID:-//Veldra GmbH//corvane Desktop//DE");
}

// The property name without its parameters, so "dtstart;TZID=Europe/Berlin:20240305T080000" gives
// "DTSTART". A line with no value separator gives an empty name, which matches no property. Blanks
// around the line are not removed here; callers reading foreign text trim first.
std::string upper_name(std::string_view l) {
  std::optional<detail::ContentLine> c = detail::split_content_line(l);
  return c ? c->name : std::string();
}

// Tolerates blanks around the line and its value and compares without case, so "begin:vevent "
// opens a VEVENT.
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
  // A trigger without VALUE is a duration and one without RELATED counts from the start, so only
  // parameters that say otherwise are refused.
  if (auto v = trigger.param("VALUE"); v && !ascii::iequals(*v, "DURATION")) {
    return std::nullopt;
  }
  if (auto r = trigger.param("RELATED"); r && ascii::iequals(*r, "END")) {
    return std::nullopt;
  }
  std::optional<std::int64_t> secs = parse_duration(trigger.value);
  if (!secs) return std::nullopt;
  // The sign turns around because stored minutes count before the start: "-PT15M" is -900 seconds
  // and gives 15, "PT10M" gives -10. Division drops part minutes, so "-PT90S" gives 1.
  const std::int64_t minutes = -*secs / 60;
  if (minutes < INT32_MIN || minutes > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(minutes);
}

// Keeps the backslashes, so the caller can unescape each part after the split: "a\,b,c" gives
// "a\,b" and "c". Unescaping first would make the two kinds of comma look alike. An empty value
// gives one empty part.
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

// `key` must be in upper case, as split_content_line stores the names. Of repeated parameters the
// first counts. A parameter written without "=" gives an empty string, not nothing.
std::optional<std::string> ContentLine::param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Takes an unfolded line apart: DTSTART;TZID="A:B":20240305T080000 gives the name DTSTART, the
// parameter TZID with A:B, and the rest as value. The value is neither trimmed nor unescaped,
// since that depends on the property. A line without a colon outside quotes, which includes one
// whose quote is never closed, gives nothing.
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
    // The quotes are dropped and just switch the meaning of ";", so a semicolon inside a quoted
    // parameter stays part of its value. Code that writes such a value back has to quote it again.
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
  // Safe to index: the piece after the last semicolon is always added, so there is at least one,
  // if perhaps empty.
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

// Accepts "\r\n" and "\n" line ends and joins folded lines, so the rest of the code sees one whole
// property per entry. Joining works on bytes, which also repairs a UTF-8 character that was cut by
// a fold.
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
    // Exactly one leading blank belongs to the fold; further ones are content. "SUMMARY:Mee"
    // followed by " ting" gives "SUMMARY:Meeting". A first line that starts with a blank has
    // nothing to join and stays a line of its own.
    if (!lines.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
      lines.back().append(piece.substr(1));
    } else {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

void append_content_line(std::string& out, std::string_view text) {
  // Lines of at most 75 octets, the line break not counted; a continuation line begins
  // with a space, and no piece ends inside the bytes of one UTF-8 character.
  std::size_t limit = kMaxContentLineOctets;
  while (text.size() > limit) {
    // The cut moves back while the next piece would begin with a UTF-8 continuation byte. It stops
    // at 1, so bytes that are no valid UTF-8 still shorten the text and the outer loop ends.
    std::size_t cut = limit;
    while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.append(text.substr(0, cut));
    out.append("\r\n ");
    text.remove_prefix(cut);
    // The space that opens a continuation line counts towards its length. A text of 200 ASCII
    // characters is therefore written as pieces of 75, 74 and 51.
    limit = kMaxContentLineOctets - 1;
  }
  out.append(text);
  out.append("\r\n");
}

// Undoes ics_escape in one pass. Pairs are read from the left, so an escaped backslash followed by
// "n" stays a backslash and an "n" and does not become a line break. Unknown escapes and a lone
// backslash at the end are kept as they are.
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
    // The second character of the pair is used up; read again, an escaped backslash would start
    // another escape.
    ++i;
  }
  return out;
}

// For text values such as titles and descriptions. "\r" is dropped and "\n" is written as an
// escape, so "\r\n" becomes one break and no raw line break can end the property early.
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

// Tries three readings in turn: a full RFC 3339 time, then bare digits taken as UTC, then `now`.
// "2024-03-05 08:30:00" has 14 digits and gives "20240305T083000Z" if the first reading fails.
// With 8 to 13 digits the result is a date without a time, so callers must not count on the
// length.
std::string ics_datetime_utc(std::string_view stored, SysNanos now) {
  if (Result<SysNanos> t = parse_rfc3339(stored); t.ok()) return basic_datetime(*t);
  const std::string d = digits_of(stored);
  if (d.size() >= 14) return d.substr(0, 8) + "T" + d.substr(8, 6) + "Z";
  if (d.size() >= 8) return d.substr(0, 8);
  return basic_datetime(now);
}

// Uses the same order of readings as ics_datetime_utc but needs only eight digits, and ends with
// the day of `now`.
std::string ics_date(std::string_view stored, SysNanos now) {
  if (Result<SysNanos> t = parse_rfc3339(stored); t.ok()) return basic_date(*t);
  const std::string d = digits_of(stored);
  if (d.size() >= 8) return d.substr(0, 8);
  return basic_date(now);
}

// With no zone to go by, digits without a "Z" are taken as UTC.
std::string ics_datetime_to_utc(std::string_view value, SysNanos now) {
  return ics_datetime_to_utc(value, std::string_view(), now);
}

// Gives the stored form of an iCalendar value: "20240305T080000" in Europe/Berlin becomes
// "2024-03-05T07:00:00Z". It does not fail; what cannot be converted falls through to the next
// weaker reading and at last to `now`. Callers that must refuse bad values check them with
// valid_ics_time first.
std::string ics_datetime_to_utc(std::string_view value, std::string_view tzid, SysNanos now) {
  const std::string d = digits_of(value);
  if (d.size() >= 14) {
    const std::string_view v = unicode::trim_whitespace(value);
    const bool utc = !v.empty() && (v.back() == 'Z' || v.back() == 'z');
    // A trailing "Z" outranks the zone: such a value is UTC already and would be shifted twice.
    if (!utc && !tzid.empty()) {
      if (const date::time_zone* zone = find_time_zone(tzid)) {
        if (std::optional<std::chrono::sys_seconds> wall = digits_time(d)) {
          // The time base is reused as local time without conversion; to_sys then applies the
          // offset. An hour that occurs twice in autumn takes the earlier instant: 02:30 on 27
          // October 2024 in Berlin gives 00:30 UTC.
          const date::local_seconds local{wall->time_since_epoch()};
          try {
            // A wall time skipped by a clock change counts from before the change.
            return rfc3339_z(zone->to_sys(local, date::choose::earliest));
          } catch (const std::exception&) {
          }
        }
      }
    }
    // Reached for UTC values, for unknown or absent zones and when the conversion fails; the
    // digits are then kept and labelled as UTC.
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) +
           ":" + d.substr(10, 2) + ":" + d.substr(12, 2) + "Z";
  }
  if (d.size() >= 8) {
    // A bare date is not moved by `tzid`. At 09:00 UTC it is still the same day on clocks from
    // UTC-9 to UTC+14, and ics_date gets the original digits back when the event is written.
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T09:00:00Z";
  }
  return format_rfc3339_utc(now);
}

// Reverses the id that parse_ics_events builds: "ics-acc1-abc" of account "acc1" gives the UID
// "abc" again, so an imported event keeps its identity when written. Other ids get the domain
// added. The prefix here and the one built there must stay the same.
std::string ics_uid_for(const CalendarEvent& e) {
  const std::string prefix = "ics-" + e.account_id + "-";
  if (!e.account_id.empty() && e.id.size() > prefix.size() && e.id.starts_with(prefix)) {
    return without_breaks(std::string_view(e.id).substr(prefix.size()));
  }
  return without_breaks(e.id) + "@" + kUidDomain;
}

namespace {

// The zone a timed series is written in: its own, else the one `fallback` names; none
// for single and all-day events, unknown zones, zones that are UTC all year and times
// the zone cannot show.
const date::time_zone* writing_zone(const CalendarEvent& e, std::string_view fallback,
                                    SysNanos now) {
  // Only a timed series needs a zone: a weekly 08:00 meeting written in UTC would move by an hour
  // at each clock change. A single instant is exact in UTC.
  if (!is_series(e) || e.all_day) return nullptr;
  const date::time_zone* zone = e.time_zone ? find_time_zone(*e.time_zone) : nullptr;
  if (zone == nullptr && !fallback.empty()) zone = find_time_zone(fallback);
  if (zone == nullptr) return nullptr;
  // UTC needs no zone of its own.
  const std::chrono::sys_seconds t = std::chrono::floor<std::chrono::seconds>(now);
  // Two samples half a year apart tell UTC from a zone that merely has offset 0 in winter.
  // Europe/London shows 0 at one of them and 3600 at the other, so it is kept.
  if (zone->get_info(t).offset == seconds(0) &&
      zone->get_info(t + std::chrono::days(183)).offset == seconds(0)) {
    return nullptr;
  }
  // The callers dereference parse_stored of the start as soon as they get a zone, so a start that
  // cannot be read has to end here.
  if (!parse_stored(e.start_utc) || !local_basic(e.start_utc, zone) ||
      !local_basic(e.end_utc, zone)) {
    return nullptr;
  }
  return zone;
}

// Every UTC time of a series' lines (its starts, ends and exceptions, those of its
// overrides too) as wall-clock time of the zone, with its TZID.
void write_in_zone(std::vector<std::string>& lines, const date::time_zone* zone) {
  const std::string tzid(zone->name());
  for (std::string& l : lines) {
    const std::string name = upper_name(l);
    if (name != "DTSTART" && name != "DTEND" && name != "EXDATE" && name != "RDATE" &&
        name != "RECURRENCE-ID") {
      continue;
    }
    // The first colon is the right one because the lines come from vevent_lines, whose parameters
    // hold no quoted colon.
    const std::string_view value = std::string_view(l).substr(l.find(':') + 1);
    // "20240305T080000Z" has 16 characters. Dates are shorter and stay as they are, having no time
    // to convert.
    if (value.size() != 16 || value.back() != 'Z') continue;
    const std::optional<std::chrono::sys_seconds> t = digits_time(digits_of(value));
    if (!t) continue;
    // If the zone cannot show the time, the line keeps its UTC form, which is still the same
    // instant.
    if (std::optional<std::string> local = local_basic(rfc3339_z(*t), zone)) {
      l = name + ";TZID=" + tzid + ":" + *local;
    }
  }
}

}  // namespace

std::string write_ics_calendar(const std::vector<CalendarEvent>& events, SysNanos now,
                               std::string_view zone_name) {
  // Events are turned into lines first because the VTIMEZONE blocks stand before them, and which
  // zones are needed is known only after the last event.
  std::vector<std::vector<std::string>> bodies;
  // One VTIMEZONE per zone, of the rules in the year of its earliest series.
  std::vector<std::pair<const date::time_zone*, std::chrono::sys_seconds>> zones;
  for (const CalendarEvent& e : events) {
    // Never empty when not strict: unreadable times fall back to `now`.
    std::vector<std::string> lines = *vevent_lines(e, now, false);
    if (const date::time_zone* zone = writing_zone(e, zone_name, now)) {
      write_in_zone(lines, zone);
      // Readable for certain, as writing_zone has just checked it.
      const std::chrono::sys_seconds start = *parse_stored(e.start_utc);
      auto known = std::find_if(zones.begin(), zones.end(),
                                [&](const auto& z) { return z.first == zone; });
      // Each zone is listed once however many series use it, and its start is lowered when an
      // earlier series turns up.
      if (known == zones.end()) {
        zones.emplace_back(zone, start);
      } else if (start < known->second) {
        known->second = start;
      }
    }
    bodies.push_back(std::move(lines));
  }
  std::string out;
  calendar_head(out);
  for (const auto& [zone, at] : zones) {
    for (const std::string& l : vtimezone_lines(zone, at)) line(out, l);
  }
  for (const std::vector<std::string>& lines : bodies) {
    for (const std::string& l : lines) line(out, l);
  }
  line(out, "END:VCALENDAR");
  return out;
}

// Strict, unlike the export: with an unreadable start or end it returns nothing, so no made-up
// time reaches the server. The zone block has to be written before the events that name it.
std::optional<std::string> write_ics_event_for_dav(const CalendarEvent& event, SysNanos now,
                                                   std::string_view zone_name) {
  std::optional<std::vector<std::string>> lines = vevent_lines(event, now, true);
  if (!lines) return std::nullopt;
  std::string out;
  calendar_head(out);
  if (const date::time_zone* zone = writing_zone(event, zone_name, now)) {
    for (const std::string& l : vtimezone_lines(zone, *parse_stored(event.start_utc))) line(out, l);
    write_in_zone(*lines, zone);
  }
  for (const std::string& l : *lines) line(out, l);
  line(out, "END:VCALENDAR");
  return out;
}

// Gives the bits merge_ics_event takes as `fields`. Values are compared by meaning where spelling
// may differ, so an untouched field does not overwrite the server's line. Colour, organizer, zone
// and the lists of exceptions set no bit.
unsigned changed_event_fields(const CalendarEvent& base, const CalendarEvent& edit) {
  unsigned f = 0;
  // " RRULE:FREQ=DAILY" and "FREQ=DAILY" count as the same rule, matching how managed_lines writes
  // it.
  auto rule = [](const std::optional<std::string>& r) {
    std::string t(unicode::trim_whitespace(r.value_or(std::string())));
    if (t.size() >= 6 && ascii::iequals(t.substr(0, 6), "RRULE:")) t.erase(0, 6);
    return t;
  };
  // Compares instants, to the second, when both can be read, and the plain text otherwise.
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
  if (json_texts(base.categories_json) != json_texts(edit.categories_json)) {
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
  // DURATION counts as time because our lines carry DTEND, and an event may not have both: when
  // the time changes, the server's DURATION must go.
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

// Returns the server's text with only the properties of `fields` replaced in the master event, so
// attendees, unknown properties and other components survive. It finds the VEVENT blocks, works
// out how far a series moved, builds the new lines, then copies the rest around them. Nothing is
// returned when the text holds no complete VEVENT or the event's own times cannot be read, even if
// the time is not among the changed fields.
std::optional<std::string> merge_ics_event(std::string_view server_text, const CalendarEvent& event,
                                           SysNanos now, unsigned fields) {
  std::optional<std::vector<std::string>> managed = managed_lines(event, now, true);
  if (!managed) return std::nullopt;
  const std::vector<std::string> lines = unfold_content_lines(server_text);
  // Locate the master VEVENT: the first one without RECURRENCE-ID, else the first one.
  struct Span { std::size_t begin, end; bool override_; };
  // `begin` and `end` are the indexes of the BEGIN and END lines themselves, so the properties lie
  // strictly between them.
  std::vector<Span> events;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_begin(lines[i], "VEVENT")) continue;
    // An end equal to the number of lines means that no END was found, which is tested after the
    // search.
    Span s{i, lines.size(), false};
    int depth = 0;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      // Depth counts components nested in the event, such as alarms, so a property inside one is
      // not taken for the event's own.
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
  // True when the server's master repeats. Without that there are no exceptions to move along.
  bool has_rule = false;
  {
    int depth = 0;
    for (std::size_t j = master.begin + 1; j < master.end; ++j) {
      const std::string_view l = unicode::trim_whitespace(lines[j]);
      const std::string name = upper_name(l);
      if (name == "BEGIN") ++depth;
      if (name == "END" && depth > 0) --depth;
      if (depth == 0 && (name == "RRULE" || name == "RDATE")) has_rule = true;
      if (depth != 0 || (name != "DTSTART" && name != "DTEND")) continue;
      if (std::optional<detail::ContentLine> c = detail::split_content_line(l)) {
        (name == "DTSTART" ? start_tz : end_tz) = c->param("TZID").value_or(std::string());
        if (name == "DTSTART") start_value = std::string(unicode::trim_whitespace(c->value));
      }
    }
    // When the end names no zone, or the event has a DURATION instead of an end, the new end is
    // written in the zone of the start.
    if (end_tz.empty()) end_tz = start_tz;
  }
  // A moved series takes its exceptions along: EXDATE and the overrides' RECURRENCE-ID,
  // DTSTART and DTEND move by the same wall-clock time as its start, so that none of them
  // is left pointing at an occurrence the rule no longer makes.
  const date::time_zone* series_zone = start_tz.empty() ? nullptr : find_time_zone(start_tz);
  // The difference of two wall-clock times. A Berlin series moved from 09:00 to 10:30 gives 5400
  // seconds, and exceptions on either side of a clock change all go from 09:00 to 10:30.
  seconds shift{0};
  if ((fields & kEventTime) != 0 && has_rule) {
    const std::string old_digits = digits_of(start_value);
    const bool old_date = old_digits.size() == 8;
    // A change between all-day and timed is no shift in time, so the exceptions then stay where
    // they are.
    if (old_date == event.all_day && (old_date || old_digits.size() >= 14)) {
      // A date counts as midnight, on both sides of the subtraction, so an all-day series moves by
      // whole days.
      const std::optional<std::chrono::sys_seconds> old_wall =
          digits_time(old_date ? old_digits + "000000" : old_digits.substr(0, 14));
      std::optional<std::string> new_basic;
      if (event.all_day) {
        new_basic = ics_date(event.start_utc, now) + "T000000";
      } else if (series_zone != nullptr) {
        new_basic = local_basic(event.start_utc, series_zone);
      } else if (parse_stored(event.start_utc)) {
        // A start without a zone is compared in UTC digits, so old and new are measured alike.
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
  // Marks only lines outside the master; its EXDATE and RDATE are moved when its body is copied,
  // and its start and end are replaced by ours.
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
    // Drops our lines of unchanged fields, so the server's wording of them stays. DTSTAMP has no
    // field and passes.
    if (f != 0 && (fields & f) == 0) continue;
    if (f == kEventTime && !event.all_day && (name == "DTSTART" || name == "DTEND")) {
      const std::string& tzid = name == "DTSTART" ? start_tz : end_tz;
      const date::time_zone* zone = tzid.empty() ? nullptr : find_time_zone(tzid);
      // When no local time comes back, the line stays in the UTC form managed_lines gave it.
      if (std::optional<std::string> local = local_basic(
              name == "DTSTART" ? event.start_utc : event.end_utc, zone)) {
        // split_content_line took the quotes off the zone name. A name with one of these
        // characters must be quoted again, or the line would be split in the wrong place.
        const bool quote = tzid.find_first_of(":;,") != std::string::npos;
        l = name + ";TZID=" + (quote ? "\"" + tzid + "\"" : tzid) + ":" + *local;
      }
    }
    ours.push_back(std::move(l));
  }
  const bool reminder = (fields & kEventReminder) != 0;
  std::vector<std::string> body;  // the master's lines between BEGIN and END
  int depth = 0;
  // Only the first alarm is ever touched, the same one parse_ics_events reads the reminder from;
  // further alarms are copied.
  bool saw_alarm = false, trigger_set = false, dropping_alarm = false;
  for (std::size_t j = master.begin + 1; j < master.end; ++j) {
    const std::string_view l = unicode::trim_whitespace(lines[j]);
    const std::string name = upper_name(l);
    // Depth was raised to 1 by the alarm's BEGIN, so it returns to 0 at the matching END and
    // everything between is left out.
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
    // The server's line goes without regard to whether ours holds a new one; a location that was
    // cleared disappears this way.
    if (depth == 0 && field_of(name) != 0 && (fields & field_of(name)) != 0) continue;
    // The master's exceptions follow the start. Otherwise an EXDATE at 09:00 would no longer hide
    // anything in a series that now begins at 10:30.
    if (depth == 0 && (name == "EXDATE" || name == "RDATE") && shift != seconds(0)) {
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
        // At most eight digits, so both the number and its successor fit in an int. "SEQUENCE:4"
        // becomes "SEQUENCE:5"; a longer or empty number is copied as it is.
        if (!digits.empty() && digits.size() < 9) {
          body.push_back("SEQUENCE:" + std::to_string(std::stoi(digits) + 1));
          continue;
        }
      }
    }
    if (depth == 1 && name == "TRIGGER" && saw_alarm && !trigger_set && reminder &&
        event.reminder_minutes) {
      // Replaces the whole line with its parameters, since a RELATED or VALUE meant for the old
      // trigger would change the meaning of the new one.
      body.push_back(alarm_trigger(*event.reminder_minutes));
      trigger_set = true;
      continue;
    }
    // Everything not handled above is kept as the server wrote it.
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
  // Position 1 is directly after BEGIN:VEVENT.
  if (!placed) merged.insert(merged.begin() + 1, ours.begin(), ours.end());
  // With no alarm to change, a new one goes in as the last part before END:VEVENT.
  if (reminder && event.reminder_minutes && !saw_alarm) alarm_lines(merged, *event.reminder_minutes);
  merged.push_back(lines[master.end]);

  std::string out;
  // The other lines keep their order, overrides included, and are folded anew because unfolding
  // lost the server's own breaks.
  for (std::size_t i = 0; i < master.begin; ++i) line(out, moves[i] ? shifted(i) : lines[i]);
  for (const std::string& l : merged) line(out, l);
  for (std::size_t i = master.end + 1; i < lines.size(); ++i) {
    line(out, moves[i] ? shifted(i) : lines[i]);
  }
  return out;
}

namespace {

// Whether a DATE or DATE-TIME value names a real day and time: "YYYYMMDD" or
// "YYYYMMDDTHHMMSS" with an optional "Z" (dashes and colons of the extended form
// allowed), the month, day, hour, minute and second in their ranges.
bool valid_ics_time(std::string_view value) {
  std::string v;
  for (char c : unicode::trim_whitespace(value)) {
    if (c != '-' && c != ':') v.push_back(ascii::upper(c));
  }
  // The "Z" is allowed only after a full time; "20240305Z" fails the length test below.
  if (v.ends_with('Z') && v.size() == 16) v.pop_back();
  const bool date = v.size() == 8;
  if (!date && (v.size() != 15 || v[8] != 'T')) return false;
  const std::string d = date ? v : v.substr(0, 8) + v.substr(9);
  if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // A date is checked as its midnight, which lets one check cover both forms: "20240230" is
  // refused as a day that does not exist.
  return digits_time(date ? d + "000000" : d).has_value();
}

// Values in a comma-separated list, counted without splitting it.
std::size_t value_count(std::string_view value) {
  // Escaped commas are counted too, so the result may be too high but never below the number of
  // parts. Limits can thus be enforced before memory is spent on a long list. An empty value
  // counts as one.
  return static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1;
}

}  // namespace

// Works in two passes. The first fills one Slots per VEVENT and turns it into a Read at its END;
// the second joins overrides to their master by UID, so a master may stand after its overrides.
// `skipped` may be null and otherwise receives the number of refused records. `user_zone` applies
// to times with neither zone nor "Z".
std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view account_id,
                                            std::string_view color, SysNanos now,
                                            std::string_view user_zone, std::size_t* skipped) {
  std::size_t refused = 0;
  // Mostly raw text, converted at END:VEVENT, because properties may come in any order and a
  // DURATION means nothing until the start is known. A repeated single property overwrites the
  // earlier one.
  struct Slots {
    std::string uid, dtstart, dtstart_tz, dtend, dtend_tz, duration, summary, location,
        description, rrule, url, organizer;
    bool date_flag = false, has_recurrence_id = false, is_private = false, alarm_seen = false,
         cancelled = false;
    std::string recurrence_id;  // as UTC
    std::vector<std::string> categories, exdates, rdates;
    std::string zone;  // the IANA zone DTSTART names
    std::optional<std::int32_t> reminder;
    bool invalid = false;  // a time no calendar has, or more values than an event may hold
    std::size_t series_dates = 0;
  };
  // A converted event with what the second pass needs to find its master; these facts have no
  // place in the event itself.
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
      if (inside) ++refused;  // the one before never ended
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
      if ((s.summary.empty() && !s.has_recurrence_id) || s.dtstart.empty() || s.invalid) {
        ++refused;
        continue;
      }
      CalendarEvent e;
      // Account and UID give the same id on every import of the same event, while an event without
      // UID gets a new one each time. ics_uid_for relies on this form.
      e.id = s.uid.empty() ? new_uuid_v4() : "ics-" + std::string(account_id) + "-" + s.uid;
      e.account_id = std::string(account_id);
      e.title = s.summary;
      e.description = s.description;
      e.location = s.location;
      e.all_day = s.dtstart.size() == 8 || s.date_flag;
      // A floating time (no zone, no "Z") is the user's own wall-clock time.
      e.start_utc = ics_datetime_to_utc(s.dtstart, s.dtstart_tz.empty() ? user_zone : s.dtstart_tz, now);
      // The end is taken from DTEND, else from DURATION for a timed event, else it equals the
      // start. A start at 07:00 UTC with "PT90M" ends at 08:30.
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
      if (!s.rdates.empty()) e.rdates_json = nlohmann::json(s.rdates).dump();
      // Exceptions mean something only for a series, so those of a single event are not stored.
      if (!s.exdates.empty() && (e.rrule || e.rdates_json)) {
        e.exdates_json = nlohmann::json(s.exdates).dump();
      }
      // Kept so that writing_zone can later write the series in the zone it came in.
      if (!e.all_day && !s.zone.empty()) e.time_zone = s.zone;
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
      // A stray END without its BEGIN is ignored.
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
      // The event is not dropped at once: reading goes on to its END, where it is refused and
      // counted once, however many of its values are bad.
      if (!valid_ics_time(value)) s.invalid = true;
      const std::optional<std::string> v = c->param("VALUE");
      s.date_flag = v && ascii::iequals(*v, "DATE");
      s.dtstart_tz = c->param("TZID").value_or(std::string());
      s.dtstart = std::string(unicode::trim_whitespace(value));
      const date::time_zone* zone = s.dtstart_tz.empty() ? nullptr : find_time_zone(s.dtstart_tz);
      // The name comes from the zone database, not from the file. A start with "Z" is UTC, so a
      // zone named beside it is not kept.
      s.zone = zone != nullptr && !s.dtstart.ends_with('Z') && !s.dtstart.ends_with('z')
                   ? std::string(zone->name())
                   : std::string();
    } else if (name == "DTEND") {
      if (!valid_ics_time(value)) s.invalid = true;
      s.dtend_tz = c->param("TZID").value_or(std::string());
      s.dtend = std::string(unicode::trim_whitespace(value));
    } else if (name == "DURATION") {
      s.duration = std::string(unicode::trim_whitespace(value));
    } else if (name == "SUMMARY") {
      s.summary = unescape_content_value(value);
      // A title is a single line, so escaped line breaks become spaces.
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
      if (!valid_ics_time(value)) s.invalid = true;
      s.has_recurrence_id = true;
      const std::string tz = c->param("TZID").value_or(std::string());
      s.recurrence_id = ics_datetime_to_utc(value, tz.empty() ? user_zone : std::string_view(tz), now);
    } else if (name == "EXDATE" || name == "RDATE") {
      // Read like the start: in the zone the line names, a floating time as the user's.
      // RDATE may also give periods, whose start counts.
      const bool added = name == "RDATE";
      // Counts EXDATE and RDATE of all lines together and before splitting, so spreading the dates
      // over many lines does not get round the limit.
      s.series_dates += value_count(value);
      if (s.series_dates > kMaxSeriesDates) {
        s.invalid = true;
        continue;
      }
      const std::string tz = c->param("TZID").value_or(std::string());
      std::vector<std::string>& dates = added ? s.rdates : s.exdates;
      for (const std::string& part : split_unescaped_commas(value)) {
        std::string_view v = part;
        // A period such as "20240305T080000Z/PT1H" is cut at the slash, leaving its start.
        if (added) v = v.substr(0, v.find('/'));
        v = unicode::trim_whitespace(v);
        // With fewer than eight digits ics_datetime_to_utc would answer with `now` and add an
        // exception that is not in the file.
        if (digits_of(v).size() < 8) continue;
        dates.push_back(ics_datetime_to_utc(v, tz.empty() ? user_zone : std::string_view(tz), now));
      }
    } else if (name == "CATEGORIES") {
      if (s.categories.size() + value_count(value) > kMaxEventCategories) {
        s.invalid = true;
        continue;
      }
      for (const std::string& part : split_unescaped_commas(value)) {
        // Unescaped after the split, so an escaped comma ends up inside the category's name.
        std::string cat(unicode::trim_whitespace(unescape_content_value(part)));
        if (!cat.empty()) s.categories.push_back(std::move(cat));
      }
    } else if (name == "URL") {
      s.url = std::string(unicode::trim_whitespace(value));
    } else if (name == "STATUS") {
      s.cancelled = ascii::upper(unicode::trim_whitespace(value)) == "CANCELLED";
    } else if (name == "CLASS") {
      const std::string cls = ascii::upper(unicode::trim_whitespace(value));
      // CONFIDENTIAL is stored as private as well, since the event has a single flag; any other
      // class is public.
      s.is_private = cls == "PRIVATE" || cls == "CONFIDENTIAL";
    } else if (name == "ORGANIZER") {
      std::string who(unicode::trim_whitespace(value));
      // The prefix has 7 characters; a value that is nothing but the prefix is left as it is.
      if (who.size() > 7 && ascii::iequals(who.substr(0, 7), "mailto:")) {
        who.erase(0, 7);
      }
      s.organizer = std::move(who);
    }
  }
  if (inside) ++refused;  // cut off inside an event
  // Overrides of a series whose master is in the same text go into the master's record:
  // the row of the series is the master with its RRULE and its exceptions.
  std::unordered_map<std::string, std::size_t> masters;
  for (std::size_t i = 0; i < read.size(); ++i) {
    // When two masters share a UID, emplace keeps the first, and overrides go to that one.
    if (!read[i].override_ && !read[i].uid.empty()) masters.emplace(read[i].uid, i);
  }
  // Both maps are keyed by the master's position in `read`, which does not change from here on.
  std::unordered_map<std::size_t, std::vector<Override>> attached;
  std::unordered_map<std::size_t, std::vector<std::string>> cancelled;
  std::vector<CalendarEvent> out;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Read& r = read[i];
    if (r.override_ && !r.uid.empty()) {
      // An override whose master is not in the text goes on below and, if it has a title, becomes
      // an event of its own.
      if (auto m = masters.find(r.uid); m != masters.end()) {
        const CalendarEvent& master = read[m->second].event;
        // A cancelled occurrence is one left out, as some clients write an EXDATE.
        const bool series = master.rrule || master.rdates_json;
        if (series && r.cancelled) {
          cancelled[m->second].push_back(r.recurrence_id);
        } else if (series) {
          attached[m->second].push_back(Override{r.recurrence_id, r.event.start_utc, r.event.end_utc,
                                                 r.event.title.empty() ? master.title : r.event.title,
                                                 r.event.location});
        }
        continue;
      }
    }
    if (r.event.title.empty()) {  // an override without its master or title
      ++refused;
      continue;
    }
    kept.push_back(i);
  }
  for (std::size_t i : kept) {
    // A series with more changed or cancelled occurrences than any calendar keeps is
    // refused whole rather than kept in part.
    const std::size_t changes = (attached.contains(i) ? attached[i].size() : 0) +
                                (cancelled.contains(i) ? cancelled[i].size() : 0);
    if (changes > kMaxSeriesOverrides) {
      ++refused;
      continue;
    }
    CalendarEvent e = read[i].event;
    if (auto a = attached.find(i); a != attached.end()) e.overrides_json = overrides_json(a->second);
    if (auto c = cancelled.find(i); c != cancelled.end()) {
      // Cancelled occurrences are added to the dates the master already leaves out, not put in
      // their place.
      std::vector<std::string> all = json_texts(e.exdates_json);
      all.insert(all.end(), c->second.begin(), c->second.end());
      e.exdates_json = nlohmann::json(all).dump();
    }
    out.push_back(std::move(e));
  }
  if (skipped) *skipped = refused;
  return out;
}

}  // namespace corvane::groupware
