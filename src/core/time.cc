/*
 * Converts between clock time and RFC 3339 text. Both parsers go through parse_parts, which checks
 * the syntax and the calendar and yields UTC seconds with the fraction held apart. The 64-bit
 * nanosecond range therefore limits parse_rfc3339 but not parse_rfc3339_unix_seconds. Both
 * formatters build the date and time with format_seconds and add the fixed offset themselves.
 */
#include "core/time.h"

#include <optional>

#include <date/date.h>
#include <fmt/format.h>

namespace corvane {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Error invalid_timestamp() {
  return Error::message("invalid RFC 3339 timestamp", ErrorKind::kMalformed);
}

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Needs pos <= text.size(), or the unsigned subtraction would wrap. On failure pos stays where
  // it was.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::int64_t unix_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

namespace {

// Rounding down to the day keeps the time of day non-negative before 1970: -1 second falls on day
// -1 with 23:59:59 left over, giving 1969-12-31T23:59:59.
std::string format_seconds(std::chrono::sys_seconds time) {
  const auto day = std::chrono::floor<date::days>(time);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> hms(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string format_rfc3339_utc(SysNanos time) {
  // Rounding down leaves 0 to 999999999 nanoseconds for times before 1970 too: -1 ns becomes
  // second -1 plus 999999999.
  const auto whole = std::chrono::floor<seconds>(time);
  std::string out = format_seconds(whole);
  const auto nanos = (time - whole).count();
  if (nanos != 0) {
    // The coarsest unit that divides the fraction evenly wins: 250000000 gives ".250", 1000 gives
    // ".000001" and 1 gives ".000000001".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_utc(std::int64_t unix_seconds) {
  return format_seconds(std::chrono::sys_seconds(seconds(unix_seconds))) + "+00:00";
}

namespace {

// Seconds and fraction are separate because one 64-bit nanosecond count could not hold a year such
// as 9999.
struct ParsedTime {
  std::chrono::sys_seconds seconds;  // UTC
  std::int64_t nanos = 0;            // 0..999999999
};

Result<ParsedTime> parse_parts(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return invalid_timestamp();
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return invalid_timestamp();
  const auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return invalid_timestamp();
  const char separator = text[pos++];
  if (separator != 'T' && separator != 't' && separator != ' ') return invalid_timestamp();
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return invalid_timestamp();
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return invalid_timestamp();
  auto second = digits(text, pos, 2);
  if (!second) return invalid_timestamp();

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still consumed, so that the zone is found behind them, but they
      // do not change the value.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return invalid_timestamp();
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and is multiplied by ten seven
    // times, giving 250000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (pos >= text.size()) return invalid_timestamp();
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    const auto off_hour = digits(text, pos, 2);
    if (!off_hour || !expect(text, pos, ':')) return invalid_timestamp();
    const auto off_minute = digits(text, pos, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return invalid_timestamp();
    // The sign covers hours and minutes together: "-03:30" gives -210. The offset is subtracted at
    // the end, so 10:00+02:00 becomes 08:00 UTC.
    offset_minutes = (*off_hour * 60 + *off_minute) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return invalid_timestamp();
  }
  if (pos != text.size()) return invalid_timestamp();

  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // Two digits can read as up to 99, so the ranges are checked here; ymd.ok() also refuses days
  // such as 30 February.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return invalid_timestamp();
  // The fraction is kept: 23:59:60.5 becomes 23:59:59.5.
  if (*second == 60) *second = 59;

  const std::chrono::sys_seconds local = date::sys_days(ymd) + std::chrono::hours(*hour) +
                                         std::chrono::minutes(*minute) + seconds(*second);
  return ParsedTime{local - std::chrono::minutes(offset_minutes), nanos};
}

}  // namespace

Result<SysNanos> parse_rfc3339(std::string_view text) {
  CV_ASSIGN_OR_RETURN(const ParsedTime parsed, parse_parts(text));
  // Nanoseconds in 64 bits reach from 1677 to 2262.
  constexpr auto kMin = std::chrono::floor<seconds>(SysNanos::min()) + seconds(1);
  // The margin of one second at both ends leaves room for the fraction, so the sum below cannot
  // overflow.
  constexpr auto kMax = std::chrono::floor<seconds>(SysNanos::max()) - seconds(1);
  if (parsed.seconds < kMin || parsed.seconds > kMax) {
    return Error::message("RFC 3339 timestamp out of range", ErrorKind::kMalformed);
  }
  return SysNanos(parsed.seconds) + nanoseconds(parsed.nanos);
}

Result<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text) {
  CV_ASSIGN_OR_RETURN(const ParsedTime parsed, parse_parts(text));
  // The fraction counts forward from the second, so leaving it out rounds down:
  // 1969-12-31T23:59:59.5Z gives -1.
  return static_cast<std::int64_t>(parsed.seconds.time_since_epoch().count());
}

}  // namespace corvane
