// The pieces the iCalendar codec's files share (icalendar.cc, ics_values.cc,
// ics_zones.cc, series_exceptions.cc); not for use outside the codec.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "core/time.h"
#include "groupware/calendar_events.h"
#include "groupware/icalendar.h"

namespace corvane::groupware::detail {

// Values (ics_values.cc).
std::string digits_of(std::string_view text);
// "YYYYMMDDTHHMMSSZ" of a UTC time; basic_date its first 8 characters.
std::string basic_datetime(SysNanos t);
std::string basic_date(SysNanos t);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339_z(std::chrono::sys_seconds t);
// A 14-digit local or UTC date-time as a time point; nothing when out of range.
std::optional<std::chrono::sys_seconds> digits_time(const std::string& digits);
// A stored RFC 3339 time to the second; nothing when it is none.
std::optional<std::chrono::sys_seconds> parse_stored(std::string_view stored);
// The stored UTC time as the wall-clock time of the zone: "YYYYMMDDTHHMMSS".
std::optional<std::string> local_basic(std::string_view stored, const date::time_zone* zone);

// Zones (ics_zones.cc; find_time_zone is in icalendar.h).
// A VTIMEZONE of the zone's rules in the year of `at`.
std::vector<std::string> vtimezone_lines(const date::time_zone* zone, std::chrono::sys_seconds at);

// Series exceptions (series_exceptions.cc).
struct Override {
  std::string recurrence_id, start, end, title, location;
};
// The non-empty texts of a JSON array of strings (none for anything else).
std::vector<std::string> json_texts(const std::optional<std::string>& json_text);
bool is_series(const CalendarEvent& e);
// overridesJson read (entries without recurrenceId or startUtc left out) and written.
std::vector<Override> overrides_of(const std::optional<std::string>& json_text);
std::string overrides_json(const std::vector<Override>& overrides);
// A whole EXDATE, RDATE, RECURRENCE-ID, DTSTART or DTEND line with each of its values
// (dates, date-times, periods) moved by `delta` of wall-clock time of `zone`.
std::string shifted_line(std::string_view line, std::chrono::seconds delta,
                         const date::time_zone* zone);

}  // namespace corvane::groupware::detail
