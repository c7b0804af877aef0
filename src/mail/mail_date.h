// The Date header read leniently: RFC 5322 dates with the obsolete syntax of its section
// 4.3 (comments and white space anywhere, including inside the time of day; two- and
// three-digit years; zone names such as "GMT", "EST" or military letters; missing
// seconds), and the forms real mail also shows (no day-of-week comma, "4-May-2026", the
// month before the day, the asctime layout with the year last). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::mail {

// The instant as Unix seconds (negative before 1970), or nothing when the text is not a
// date or the instant lies outside the years 0000 to 9999 in UTC (it cannot be written as
// RFC 3339 then). An unknown zone, and a missing one, count as UTC.
std::optional<std::int64_t> parse_mail_date(std::string_view raw);

}  // namespace corvane::mail
