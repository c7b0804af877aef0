// Wall-clock seconds and RFC 3339 timestamps.
//
// Timestamps are written in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction
// digits, the fewest that show every non-zero digit:
//   2024-03-01T08:15:00+00:00, 2024-03-01T08:15:00.250+00:00, ...000001+00:00 (6 digits).
// The parser accepts any RFC 3339 date-time: "T", "t" or a blank between date and time,
// "Z"/"z" or a numeric offset, a fraction of any length (digits past the ninth are
// dropped). A leap second (":60") is read as second 59 of its minute. Impossible
// dates and times are refused with "invalid RFC 3339 timestamp" (kMalformed), which does
// not quote the input.
//
// SysNanos (the system clock's own type) reaches from 1677 to 2262; a timestamp outside
// that fails parse_rfc3339 with "RFC 3339 timestamp out of range". Far dates such as
// 9999-12-31 are read with parse_rfc3339_unix_seconds and written from Unix seconds.
// Formatting covers the years 0000 to 9999; outside them the result is not RFC 3339.
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whole seconds since 1970-01-01T00:00:00Z by the system clock; 0 when the clock lies
// before that.
std::int64_t unix_time_now();

std::string format_rfc3339_utc(SysNanos time);
// From whole Unix seconds (no fraction digits).
std::string format_rfc3339_utc(std::int64_t unix_seconds);

[[nodiscard]] Result<SysNanos> parse_rfc3339(std::string_view text);
// Whole Unix seconds, the fraction dropped (rounded toward the past); any year 0000-9999.
[[nodiscard]] Result<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text);

}  // namespace corvane
