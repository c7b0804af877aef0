// The iCalendar text codec of calendar events, and the content-line functions the vCard
// codec shares (unfolding, unescaping, escaping).
//
// The writer puts out one VCALENDAR with one VEVENT per event: UID, the start and end
// (as UTC date-times, or as dates for all-day events), SUMMARY and, when not empty,
// LOCATION and DESCRIPTION; lines end in CR LF and are never folded. The reader takes the
// VEVENTs of any text (LF or CR LF, folded lines) and reduces every time to UTC text,
// taking the wall-clock digits as UTC whatever time zone they name.
//
// All functions are pure and never fail; `now` is the fallback for times they cannot read.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "groupware/calendar_events.h"

namespace corvane::groupware {

// The domain after "@" in every written UID.
inline constexpr const char* kUidDomain = "desktop.corvane.de";

SysNanos current_time();

// The text split at LF into logical lines: trailing CRs removed, a piece beginning with a
// space or tab appended (without that character) to the line before it.
std::vector<std::string> unfold_content_lines(std::string_view text);
// Backslash sequences: \n and \N a line break, \, \; and \\ the character; any other
// backslash stays as it is.
std::string unescape_content_value(std::string_view value);
// Backslash, semicolon and comma escaped, CR dropped, LF as \n.
std::string ics_escape(std::string_view text);

// A stored time as "YYYYMMDDTHHMMSSZ" (an RFC 3339 text converted to UTC; else its digits:
// 14 or more give that form, 8 to 13 a bare date; fewer the current time).
std::string ics_datetime_utc(std::string_view stored, SysNanos now = current_time());
// A stored time as the UTC date "YYYYMMDD" (else its first 8 digits; else today).
std::string ics_date(std::string_view stored, SysNanos now = current_time());
// An iCalendar DATE or DATE-TIME as RFC 3339 UTC text: 14 digits as that time, 8 to 13 as
// 09:00 UTC of that day, fewer as the current time.
std::string ics_datetime_to_utc(std::string_view value, SysNanos now = current_time());

std::string write_ics_calendar(const std::vector<CalendarEvent>& events,
                               SysNanos now = current_time());

// The events with SUMMARY and DTSTART, in the order of their END:VEVENT lines; ids are
// "ics-<account>-<UID>" (a new UUID without UID), colour as given, no remote href.
std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view account_id,
                                            std::string_view color, SysNanos now = current_time());

namespace detail {
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_upper(std::string_view text);
}  // namespace detail

}  // namespace corvane::groupware
