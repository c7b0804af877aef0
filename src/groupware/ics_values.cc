// The date and time values the iCalendar codec reads and writes.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/time.h"
#include "groupware/ics_internal.h"

namespace corvane::groupware::detail {

using std::chrono::seconds;

// Converts between time points and the two text forms of the codec, compact iCalendar digits and
// RFC 3339. Text becomes a time through digits_time, which expects the separator-free form
// digits_of leaves, or through parse_stored; basic_datetime and rfc3339_z turn times back into
// text. No state is shared. Stripping to digits also loses "T", "Z" and any sign, so a caller that
// needs the UTC marker must look at the original text.
std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string basic_datetime(SysNanos t) {
  // Flooring rounds towards the past, so a time before 1970 still gets the right day and a
  // non-negative time of day.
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


// A 14-digit local or UTC date-time as a UTC time point; nothing when out of range.
std::optional<std::chrono::sys_seconds> digits_time(const std::string& d) {
  // Needs at least 14 digits, since stoi throws on an empty piece; digits past the fourteenth are
  // ignored.
  const int y = std::stoi(d.substr(0, 4));
  const unsigned mo = static_cast<unsigned>(std::stoi(d.substr(4, 2)));
  const unsigned da = static_cast<unsigned>(std::stoi(d.substr(6, 2)));
  const int h = std::stoi(d.substr(8, 2)), mi = std::stoi(d.substr(10, 2)),
            s = std::stoi(d.substr(12, 2));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(da)};
  // Second 60 is let through for leap seconds and rolls over in the sum below: 20161231235960
  // becomes 2017-01-01 00:00:00.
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
    // The local count is wrapped as if it were UTC to reuse the formatter, and cutting at 15
    // characters drops the untrue "Z": 2024-07-01T10:00:00Z in Europe/Berlin gives
    // 20240701T120000.
    return basic_datetime(SysNanos(local.time_since_epoch())).substr(0, 15);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}


}  // namespace corvane::groupware::detail
