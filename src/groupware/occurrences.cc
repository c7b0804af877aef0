/*
 * Turns stored calendar events, including repeating ones, into the concrete occurrences that touch
 * a time span, and lists them as JSON. parse_rule reads the rule text into a Rule, and
 * event_occurrences walks that rule period by period with period_begin and period_days. The
 * calendar arithmetic runs on wall-clock days, and Clock turns each result into an instant, so a
 * series keeps its local hour across clock changes. Exceptions, added dates and changed
 * occurrences are then merged in. list_events_between checks the span first and does the database
 * and expansion work on the blocking pool.
 */
#include "groupware/occurrences.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/time.h"
#include "core/unicode.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Wall-clock times are kept as sys_seconds that read as the wall clock ("as if UTC").
using Wall = sys_seconds;

// Series are walked period by period; this many periods at most (a daily rule over
// almost three centuries), so that no rule runs without end.
constexpr int kMaxPeriods = 100'000;

// Flooring to the day keeps the remainder between 0 and 24 hours, also for times before 1970. For
// example, 90061 seconds are day 1 plus 3661 seconds, giving 1970-01-02T01:01:01Z.
std::string rfc3339_z(sys_seconds t) {
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Fractions of a second are dropped, so instants that are compared or used as set keys match by
// whole seconds. Unreadable text gives nullopt, and the caller decides what that means.
std::optional<sys_seconds> instant(std::string_view text) {
  Result<SysNanos> t = parse_rfc3339(text);
  if (!t.ok()) return std::nullopt;
  return std::chrono::floor<seconds>(*t);
}

// The zone's wall clock; UTC without a zone.
struct Clock {
  const date::time_zone* zone = nullptr;
  Wall wall(sys_seconds t) const {
    if (zone == nullptr) return t;
    return Wall(zone->to_local(t).time_since_epoch());
  }
  // A skipped wall time counts with the offset before the change, a repeated one with
  // the earlier instant: both are the first offset the zone gives for it.
  sys_seconds utc(Wall w) const {
    if (zone == nullptr) return w;
    const date::local_info info = zone->get_info(date::local_seconds(w.time_since_epoch()));
    // In Berlin, 02:30 on 31 March 2024 is skipped; the offset before the change is +1, so the
    // result is 01:30Z, which the wall shows as 03:30. On 27 October 2024, 02:30 comes twice; the
    // first offset is +2, so the result is 00:30Z.
    return w - info.first.offset;
  }
};

enum class Freq { kDaily, kWeekly, kMonthly, kYearly };

// The parsed form of a recurrence rule. An empty list means that part sets no limit. parse_rule
// lets in only values within range: the interval is at least 1, months are 1 to 12, and month days
// and set positions are never 0.
struct Rule {
  Freq freq = Freq::kDaily;
  int interval = 1;
  // Counts the series' start as the first occurrence; no value means the rule has no COUNT.
  std::optional<std::int64_t> count;
  // UNTIL: an instant ("Z"), or a wall time or the end of a day of the series' clock.
  std::optional<sys_seconds> until_utc;
  std::optional<Wall> until_wall;
  std::vector<std::pair<int, std::chrono::weekday>> by_day;  // (ordinal or 0, day)
  std::vector<int> by_month_day;
  std::vector<unsigned> by_month;
  std::vector<int> by_set_pos;
  std::chrono::weekday week_start = std::chrono::Monday;
};

// The position in the table is the weekday's number, with Sunday as 0, as std::chrono::weekday
// expects. The names are matched in upper case, so the text must have been upper-cased before.
std::optional<std::chrono::weekday> weekday_of(std::string_view two) {
  static constexpr std::string_view kNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (unsigned i = 0; i < 7; ++i) {
    if (two == kNames[i]) return std::chrono::weekday(i);
  }
  return std::nullopt;
}

std::optional<int> small_int(std::string_view text, int limit) {
  // Six characters at most, sign included, keep the sum below far from overflowing an int.
  if (text.empty() || text.size() > 6) return std::nullopt;
  int sign = 1;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') sign = -1;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The limit applies to the magnitude, before the sign: with limit 53, "-53" gives -53, while
  // "54" and "-54" are both refused.
  if (n > limit) return std::nullopt;
  return sign * n;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty piece. The
// pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Lenient by design of its branches: unknown parts and unreadable values are skipped and leave the
// defaults, while a missing or unknown FREQ rejects the whole rule.
// "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,-1FR" gives kWeekly, interval 2 and the pairs (0, Monday) and
// (-1, Friday).
std::optional<Rule> parse_rule(std::string_view text) {
  std::string upper = ascii::upper(unicode::trim_whitespace(text));
  if (upper.starts_with("RRULE:")) upper.erase(0, 6);
  Rule rule;
  bool have_freq = false;
  for (std::string_view part : split(upper, ';')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = unicode::trim_whitespace(part.substr(0, eq));
    const std::string_view value = unicode::trim_whitespace(part.substr(eq + 1));
    if (key == "FREQ") {
      if (value == "DAILY") rule.freq = Freq::kDaily;
      else if (value == "WEEKLY") rule.freq = Freq::kWeekly;
      else if (value == "MONTHLY") rule.freq = Freq::kMonthly;
      else if (value == "YEARLY") rule.freq = Freq::kYearly;
      else return std::nullopt;
      have_freq = true;
    } else if (key == "INTERVAL") {
      // An interval of 0 would make each period the same as the first, so anything not above 0
      // leaves the default of 1.
      if (std::optional<int> n = small_int(value, 100'000); n && *n > 0) rule.interval = *n;
    } else if (key == "COUNT") {
      if (std::optional<int> n = small_int(value, 999'999); n && *n > 0) rule.count = *n;
    } else if (key == "UNTIL") {
      std::string d;
      // Keeping just the digits lets "20240301T120000Z" and "2024-03-01T12:00:00Z" read alike.
      // Fourteen digits or more carry a time; with 8 to 13 the date alone counts, and with fewer
      // the part is ignored.
      for (char c : value) {
        if (c >= '0' && c <= '9') d.push_back(c);
      }
      if (d.size() < 8) continue;
      // A bare date becomes the last second of its day, so "20240301" still admits an occurrence
      // at 18:00 on 1 March. The added "Z" is there for the parser and does not make the value
      // UTC; the test below decides how it is read.
      Result<SysNanos> t = parse_rfc3339(d.substr(0, 4) + "-" + d.substr(4, 2) + "-" +
                                         d.substr(6, 2) + "T" +
                                         (d.size() >= 14 ? d.substr(8, 2) + ":" + d.substr(10, 2) +
                                                               ":" + d.substr(12, 2)
                                                         : std::string("23:59:59")) +
                                         "Z");
      if (!t.ok()) continue;
      const sys_seconds at = std::chrono::floor<seconds>(*t);
      if (d.size() >= 14 && value.ends_with('Z')) rule.until_utc = at;
      else rule.until_wall = at;
    } else if (key == "BYDAY") {
      for (std::string_view item : split(value, ',')) {
        item = unicode::trim_whitespace(item);
        if (item.size() < 2) continue;
        std::optional<std::chrono::weekday> wd = weekday_of(item.substr(item.size() - 2));
        // Two letters alone mean each such weekday, stored as ordinal 0. In "-1FR" the part before
        // the last two letters is the ordinal, here the last Friday.
        std::optional<int> nth = item.size() == 2 ? std::optional<int>(0)
                                                  : small_int(item.substr(0, item.size() - 2), 53);
        if (wd && nth) rule.by_day.emplace_back(*nth, *wd);
      }
    } else if (key == "BYMONTHDAY") {
      for (std::string_view item : split(value, ',')) {
        if (std::optional<int> n = small_int(unicode::trim_whitespace(item), 31); n && *n != 0) {
          rule.by_month_day.push_back(*n);
        }
      }
    } else if (key == "BYMONTH") {
      for (std::string_view item : split(value, ',')) {
        if (std::optional<int> n = small_int(unicode::trim_whitespace(item), 12); n && *n > 0) {
          rule.by_month.push_back(static_cast<unsigned>(*n));
        }
      }
    } else if (key == "BYSETPOS") {
      for (std::string_view item : split(value, ',')) {
        if (std::optional<int> n = small_int(unicode::trim_whitespace(item), 366); n && *n != 0) {
          rule.by_set_pos.push_back(*n);
        }
      }
    } else if (key == "WKST") {
      if (std::optional<std::chrono::weekday> wd = weekday_of(value)) rule.week_start = *wd;
    }
  }
  if (!have_freq) return std::nullopt;
  return rule;
}

bool month_listed(const Rule& rule, sys_days day) {
  if (rule.by_month.empty()) return true;
  const unsigned m = static_cast<unsigned>(std::chrono::year_month_day(day).month());
  return std::find(rule.by_month.begin(), rule.by_month.end(), m) != rule.by_month.end();
}

// Negative entries count back from the month's end. In a 31-day month -1 is 31 + 1 - 1 = 31 and -3
// is 29; in a February of 28 days -1 is 28.
bool month_day_listed(const Rule& rule, sys_days day) {
  if (rule.by_month_day.empty()) return true;
  const std::chrono::year_month_day ymd(day);
  const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int last = static_cast<int>(
      static_cast<unsigned>((ymd.year() / ymd.month() / std::chrono::last).day()));
  for (int n : rule.by_month_day) {
    if (n == d || (n < 0 && last + 1 + n == d)) return true;
  }
  return false;
}

// The days of [first, last] that BYDAY names: every such weekday, or the nth (from the
// end when negative) of them in the span.
std::vector<sys_days> by_day_in(const Rule& rule, sys_days first, sys_days last) {
  std::vector<sys_days> out;
  for (const auto& [nth, wd] : rule.by_day) {
    std::vector<sys_days> all;
    // Subtracting weekdays in std::chrono wraps to 0 to 6 days, so this starts at the first
    // matching day on or after the span's start. From a Wednesday to Monday it is 5 days ahead,
    // not 2 back.
    for (sys_days d = first + (wd - std::chrono::weekday(first)); d <= last; d += days(7)) {
      all.push_back(d);
    }
    if (nth == 0) {
      // An ordinal the span cannot fill adds nothing: 5FR in a month with four Fridays has no day.
      // With four, -1 takes index 4 - 1 = 3. The result follows the order of the BYDAY entries;
      // period_days sorts it later.
      out.insert(out.end(), all.begin(), all.end());
    } else if (nth > 0 && static_cast<std::size_t>(nth) <= all.size()) {
      out.push_back(all[static_cast<std::size_t>(nth - 1)]);
    } else if (nth < 0 && static_cast<std::size_t>(-nth) <= all.size()) {
      out.push_back(all[all.size() - static_cast<std::size_t>(-nth)]);
    }
  }
  return out;
}

// The days of one month the rule makes; `start` is the series' first day.
std::vector<sys_days> month_days(const Rule& rule, std::chrono::year_month ym,
                                 const std::chrono::year_month_day& start) {
  const sys_days first{ym / std::chrono::day(1)};
  const sys_days last{ym / std::chrono::last};
  std::vector<sys_days> out;
  // With both parts given, a day must satisfy both: BYDAY=FR with BYMONTHDAY=13 leaves just a
  // Friday the 13th.
  if (!rule.by_day.empty()) {
    for (sys_days d : by_day_in(rule, first, last)) {
      if (month_day_listed(rule, d)) out.push_back(d);
    }
  } else if (!rule.by_month_day.empty()) {
    // Walking the days that exist makes an entry such as 31 vanish in a 30-day month instead of
    // rolling into the next one.
    for (sys_days d = first; d <= last; d += days(1)) {
      if (month_day_listed(rule, d)) out.push_back(d);
    }
  } else if (const std::chrono::year_month_day same{ym / start.day()}; same.ok()) {
    // A month without the start's day (the 31st, 29 February) has no occurrence.
    out.push_back(sys_days(same));
  }
  return out;
}

// The first day of period k of the rule.
sys_days period_begin(const Rule& rule, sys_days start_day, int k) {
  using namespace std::chrono;
  // Has to use the same period arithmetic as period_days: the walk in event_occurrences stops on
  // this day, so it must not lie after any day the period yields.
  const year_month_day start(start_day);
  const std::int64_t steps = static_cast<std::int64_t>(k) * rule.interval;
  switch (rule.freq) {
    case Freq::kDaily: return start_day + days(steps);
    // Steps back to the week's first day. With weeks starting on Monday, a Wednesday start goes
    // back 2 days and a Sunday start 6.
    case Freq::kWeekly: return start_day - (weekday(start_day) - rule.week_start) + days(7 * steps);
    case Freq::kMonthly:
      return sys_days((year_month(start.year(), start.month()) + months(steps)) / day(1));
    case Freq::kYearly: return sys_days((start.year() + years(steps)) / January / 1);
  }
  return start_day;
}

// The days of period k of the rule, in order.
std::vector<sys_days> period_days(const Rule& rule, sys_days start_day, int k) {
  using namespace std::chrono;
  // Days before the series' start may be among the result; event_occurrences drops them. BYSETPOS
  // therefore counts within the full period, even the first one.
  const year_month_day start(start_day);
  std::vector<sys_days> out;
  switch (rule.freq) {
    case Freq::kDaily: {
      const sys_days d = start_day + days(static_cast<std::int64_t>(k) * rule.interval);
      // A daily rule tests one day per period against the BY lists. Of BYDAY only the weekday
      // counts here; an ordinal has no effect.
      const bool day_ok =
          rule.by_day.empty() ||
          std::any_of(rule.by_day.begin(), rule.by_day.end(),
                      [&](const auto& b) { return b.second == weekday(d); });
      if (day_ok && month_listed(rule, d) && month_day_listed(rule, d)) out.push_back(d);
      break;
    }
    case Freq::kWeekly: {
      // Intervals count whole weeks from the week of the start. For a start on Wednesday 3 January
      // 2024 with INTERVAL=2, BYDAY=MO,SU and weeks from Monday, period 0 gives 1 and 7 January
      // and period 1 gives 15 and 21 January.
      const sys_days week = start_day - (weekday(start_day) - rule.week_start) +
                            days(7 * static_cast<std::int64_t>(k) * rule.interval);
      if (rule.by_day.empty()) {
        out.push_back(week + (weekday(start_day) - rule.week_start));
      } else {
        for (const auto& b : rule.by_day) out.push_back(week + (b.second - rule.week_start));
      }
      // Months are tested per day, because one week can reach into two months.
      std::erase_if(out, [&](sys_days d) { return !month_listed(rule, d); });
      break;
    }
    case Freq::kMonthly: {
      const year_month ym = year_month(start.year(), start.month()) +
                            months(static_cast<std::int64_t>(k) * rule.interval);
      // The whole month is either listed or not, so its first day can stand for it.
      if (!rule.by_month.empty() && !month_listed(rule, sys_days(ym / day(1)))) break;
      out = month_days(rule, ym, start);
      break;
    }
    case Freq::kYearly: {
      const year y = start.year() + years(static_cast<std::int64_t>(k) * rule.interval);
      // The same entry means different days in the two branches: -1FR alone is the year's last
      // Friday, with BYMONTH=3 it is the last Friday of March.
      if (rule.by_month.empty() && !rule.by_day.empty() && rule.by_month_day.empty()) {
        // BYDAY alone in a yearly rule counts its ordinals in the whole year.
        out = by_day_in(rule, sys_days(y / January / 1), sys_days(y / December / 31));
        break;
      }
      std::vector<unsigned> months = rule.by_month;
      // A plain yearly rule thus stays in the start's month, and month_days then takes the start's
      // day.
      if (months.empty()) months.push_back(static_cast<unsigned>(start.month()));
      for (unsigned m : months) {
        for (sys_days d : month_days(rule, y / month(m), start)) out.push_back(d);
      }
      break;
    }
  }
  // Entries may come in any order and overlap, as in BYDAY=MO,1MO. Sorting is needed for unique,
  // for the positions of BYSETPOS, and for the caller, which ends the series at the first day that
  // is too late.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (!rule.by_set_pos.empty()) {
    std::vector<sys_days> picked;
    const int n = static_cast<int>(out.size());
    for (int pos : rule.by_set_pos) {
      // Positions count from 1, or from the end when negative. For Monday to Friday in a month
      // with 21 such days, -1 gives index 21 - 1 = 20, the last of them. Positions outside the set
      // are passed over.
      const int i = pos > 0 ? pos - 1 : n + pos;
      if (i >= 0 && i < n) picked.push_back(out[static_cast<std::size_t>(i)]);
    }
    // Two positions can name the same day, as 1 and -1 do in a set of one.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    out = std::move(picked);
  }
  return out;
}

std::vector<std::string> json_texts(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  // With exceptions turned off, broken JSON yields a discarded value, which is not an array, so it
  // reads as an empty list.
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing key and a value that is not a string look the same to the caller.
std::string member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Returns the occurrences that touch the span from `from` up to, but not including, `to`, ordered
// by start and at most kMaxOccurrencesPerEvent of them. An event whose start cannot be read has
// none.
std::vector<Occurrence> event_occurrences(const CalendarEvent& e, sys_seconds from,
                                          sys_seconds to, std::string_view user_zone) {
  std::vector<Occurrence> out;
  const std::optional<sys_seconds> start = instant(e.start_utc);
  if (!start) return out;
  const std::optional<sys_seconds> stored_end = instant(e.end_utc);
  // A missing or unreadable end, or one not after the start, makes the event a point in time. The
  // length is fixed here and reused for each repetition.
  seconds length = stored_end && *stored_end > *start ? *stored_end - *start : seconds(0);
  // A day event lasts at least its day.
  if (e.all_day && length < days(1)) length = days(1);
  // An occurrence that ends just when the span begins is outside, but one without length at that
  // moment is inside. For 10:00 to 12:00, 09:00-10:00 is out, 10:00-10:00 is in and 12:00-13:00 is
  // out.
  auto touches = [&](sys_seconds s, sys_seconds end) {
    return s < to && (end > from || (end == s && s >= from));
  };
  const std::optional<Rule> rule = e.rrule ? parse_rule(*e.rrule) : std::nullopt;
  const std::vector<std::string> added = json_texts(e.rdates_json);
  // A rule that cannot be parsed counts as no rule, so the event still shows once at its own
  // start.
  if (!rule && added.empty()) {
    if (touches(*start, *start + length)) out.push_back({*start, *start + length, e.title, e.location, {}});
    return out;
  }

  Clock clock;
  // Day events keep the clock without a zone, so their dates are not shifted by an offset. Timed
  // events use their own zone and fall back to the user's.
  if (!e.all_day) {
    if (e.time_zone) clock.zone = detail::find_time_zone(*e.time_zone);
    if (clock.zone == nullptr && !user_zone.empty()) clock.zone = detail::find_time_zone(user_zone);
  }
  // Exceptions are matched by their instant, those of day events by their day.
  auto key = [&](sys_seconds t) {
    return e.all_day ? sys_seconds(std::chrono::floor<days>(t)) : t;
  };
  std::set<sys_seconds> left_out;
  for (const std::string& x : json_texts(e.exdates_json)) {
    if (std::optional<sys_seconds> t = instant(x)) left_out.insert(key(*t));
  }
  struct Changed {
    sys_seconds start, end;
    std::string title, location, recurrence_id;
  };
  std::vector<Changed> changed;
  if (e.overrides_json) {
    const nlohmann::json parsed = nlohmann::json::parse(*e.overrides_json, nullptr, false);
    for (const auto& o : parsed.is_array() ? parsed : nlohmann::json::array()) {
      if (!o.is_object()) continue;
      const std::optional<sys_seconds> id = instant(member(o, "recurrenceId"));
      const std::optional<sys_seconds> s = instant(member(o, "startUtc"));
      if (!id || !s) continue;
      // The original occurrence is taken out here and its replacement is judged by its own times
      // further down. One moved into the span from outside is therefore found, and one moved out
      // disappears.
      left_out.insert(key(*id));
      std::optional<sys_seconds> end = instant(member(o, "endUtc"));
      // An end that is missing or before the start takes the series' length, so the stored end
      // never precedes the start.
      if (!end || *end < *s) end = *s + length;
      if (e.all_day && *end <= *s) end = *s + days(1);
      const std::string title = member(o, "title");
      // An empty title falls back to the event's, while the location is taken as it stands, even
      // when empty.
      changed.push_back({*s, *end, title.empty() ? e.title : title, member(o, "location"),
                         member(o, "recurrenceId")});
    }
  }

  // The starts the rule and the added dates make, each once, in order.
  std::set<sys_seconds> starts;
  // The start belongs to the series even if the rule would not name its day. That is why the count
  // below begins at 1 and the walk skips days up to and including the first.
  starts.insert(*start);
  if (rule) {
    // Repeating the wall time keeps the local hour: a 09:00 meeting in Berlin is 08:00Z in winter
    // and 07:00Z in summer.
    const Wall first = clock.wall(*start);
    const sys_days first_day = std::chrono::floor<days>(first);
    const seconds time_of_day = first - first_day;
    // A loose bound with a day to spare, used just to stop the walk; the exact test against `to`
    // comes when the starts are collected.
    const sys_days last_day = std::chrono::floor<days>(clock.wall(to)) + days(1);
    std::int64_t made = 1;
    bool done = rule->count && made >= *rule->count;
    // The walk begins at the series' start, not at `from`, because COUNT also covers occurrences
    // before the span.
    for (int k = 0; k < kMaxPeriods && !done; ++k) {
      // Periods only move forward: one that begins after the span ends the walk.
      if (period_begin(*rule, first_day, k) > last_day) break;
      for (sys_days d : period_days(*rule, first_day, k)) {
        if (d <= first_day) continue;  // the start is the first occurrence
        const Wall wall = d + time_of_day;
        const sys_seconds at = clock.utc(wall);
        // UNTIL itself is still included. A UTC limit is compared with the instant, a local one
        // with the wall time. Days come in order, so the first one past a limit ends the series.
        if ((rule->until_utc && at > *rule->until_utc) ||
            (rule->until_wall && wall > *rule->until_wall) || d > last_day) {
          done = true;
          break;
        }
        starts.insert(at);
        // Exceptions are removed later and still use up the count: COUNT=3 with one excluded date
        // shows two occurrences.
        if (rule->count && ++made >= *rule->count) {
          done = true;
          break;
        }
      }
    }
  }
  // Added dates are bound by neither COUNT nor UNTIL, and the set absorbs one that the rule has
  // already made.
  for (const std::string& x : added) {
    if (std::optional<sys_seconds> t = instant(x)) starts.insert(*t);
  }

  for (sys_seconds s : starts) {
    // The set is ordered, so no later start can lie inside the span either.
    if (s >= to) break;
    if (left_out.contains(key(s)) || !touches(s, s + length)) continue;
    out.push_back({s, s + length, e.title, e.location, {}});
    // When the cap is reached, the earliest occurrences are kept, and changed ones get just the
    // places that are left.
    if (out.size() >= kMaxOccurrencesPerEvent) break;
  }
  for (const Changed& c : changed) {
    if (out.size() >= kMaxOccurrencesPerEvent) break;
    if (touches(c.start, c.end)) out.push_back({c.start, c.end, c.title, c.location, c.recurrence_id});
  }
  // Changed occurrences were appended at the end and have to be moved into place. On equal starts
  // the stable sort keeps regular ones before them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
  return out;
}

namespace {

Error span_error(std::string_view what) {
  return Error::localized("Ungültiger Zeitraum: " + std::string(what),
                          "Invalid time span: " + std::string(what), ErrorKind::kMalformed);
}

}  // namespace

Result<nlohmann::ordered_json> list_events_between(std::shared_ptr<storage::DbState> db,
                                                   std::string_view from, std::string_view to,
                                                   std::string user_zone) {
  // The span is checked before any work goes to the pool, so bad input fails without touching the
  // database.
  if (from.empty() || to.empty()) {
    return Error::localized("Ein Zeitraum braucht Anfang und Ende (from, to).",
                            "A time span needs its start and end (from, to).", ErrorKind::kMalformed);
  }
  const std::optional<sys_seconds> begin = instant(from);
  const std::optional<sys_seconds> end = instant(to);
  if (!begin) return span_error(from);
  if (!end) return span_error(to);
  // Equal bounds are accepted; they find the events that are running across that instant.
  if (*end < *begin) return span_error(std::string(from) + " – " + std::string(to));
  // The closure owns the zone name and holds parsed instants, so none of the caller's text views
  // reach the pool thread. The shared pointer keeps the store alive meanwhile.
  return runtime::run_blocking([db, b = *begin, e = *end,
                                zone = std::move(user_zone)]() -> Result<nlohmann::ordered_json> {
    CV_ASSIGN_OR_RETURN(std::vector<CalendarEvent> events, query_calendar_events(*db));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const CalendarEvent& event : events) {
      const std::vector<Occurrence> found = event_occurrences(event, b, e, zone);
      // Events without an occurrence in the span are left out instead of being listed with an
      // empty array.
      if (found.empty()) continue;
      nlohmann::ordered_json item = calendar_event_to_json(event);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      // recurrenceId is null except for a changed occurrence, where it carries the original id
      // text from the override.
      for (const Occurrence& o : found) {
        list.push_back({{"startUtc", rfc3339_z(o.start)},
                        {"endUtc", rfc3339_z(o.end)},
                        {"title", o.title},
                        {"location", o.location},
                        {"recurrenceId", o.recurrence_id ? nlohmann::ordered_json(*o.recurrence_id)
                                                         : nlohmann::ordered_json(nullptr)}});
      }
      item["occurrences"] = std::move(list);
      out.push_back(std::move(item));
    }
    return out;
  });
}

}  // namespace corvane::groupware
