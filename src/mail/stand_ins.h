// Private stand-ins for core helpers that are not on main yet (ids, UTC time text, Unicode
// trimming). Internal to src/mail; replaced by core/random.h, core/time.h and core/unicode.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mail::detail {

std::string new_uuid_v4();
// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string format_utc(int64_t seconds, int64_t nanos);
std::string now_utc_text();
// Nanoseconds since the epoch of an RFC 3339 text with any offset, or nothing.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view text);
// Unicode White_Space trimmed at both ends.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace corvane::mail::detail
