// The iCalendar text codec of calendar events, and the content-line functions the vCard
// codec shares (unfolding, unescaping, escaping).
//
// The writer puts out one VCALENDAR with one VEVENT per event: UID, DTSTAMP, the start
// and end (UTC date-times, or VALUE=DATE dates for all-day events), SUMMARY and, when the
// record holds them, LOCATION, DESCRIPTION, RRULE, CATEGORIES, URL, CLASS:PRIVATE and a
// display alarm for reminderMinutes; a series also its EXDATEs and RDATEs and, after it,
// one VEVENT with RECURRENCE-ID per override. Lines end in CR LF and are folded at 75
// octets (the merge of a server's item writes its lines folded the same way). An event
// read from a server keeps its UID: the id "ics-<account>-<UID>" is written back as UID.
//
// The reader takes the VEVENTs of any text (LF or CR LF, folded lines). Only properties
// of the VEVENT itself count (never those of a VALARM inside it). Times become UTC:
// a "Z" time as it is, a TZID naming an IANA zone of the system's tzdata (or a Windows
// zone name, through CLDR's table) through that zone, a floating time as the user's local
// time, an unknown zone as if it were UTC, a date as 09:00 UTC of its day; the IANA zone
// a timed DTSTART names is kept as timeZone. The end is
// DTEND, else DTSTART plus DURATION, else the start. A recurring master and its
// RECURRENCE-ID overrides share a UID: the master is the event kept, with its RDATEs (the
// start of a period) in rdatesJson, its EXDATEs in exdatesJson (with the occurrences a STATUS:CANCELLED override cancels) and its other
// overrides (which may leave the title to it) in overridesJson; an
// override without its master in the same text is kept in its place.
//
// All functions are pure and never fail; `now` is the fallback for times they cannot read.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "groupware/calendar_events.h"

namespace date {
class time_zone;
}

namespace corvane::groupware {

// The domain after "@" in UIDs of events made here.
inline constexpr const char* kUidDomain = "desktop.corvane.de";

// The text split at LF into logical lines: trailing CRs removed, a piece beginning with a
// space or tab appended (without that character) to the line before it; empty lines dropped.
std::vector<std::string> unfold_content_lines(std::string_view text);
// Backslash sequences: \n and \N a line break, \, \; and \\ the character; any other
// backslash stays as it is.
std::string unescape_content_value(std::string_view value);
// Content lines are written folded at this many octets.
inline constexpr std::size_t kMaxContentLineOctets = 75;
// The line with CR LF, folded into pieces of at most kMaxContentLineOctets octets (the
// continuation lines beginning with a space, which counts), never inside a UTF-8
// character.
void append_content_line(std::string& out, std::string_view text);
// Backslash, semicolon and comma escaped, CR dropped, LF as \n.
std::string ics_escape(std::string_view text);

// A stored time as "YYYYMMDDTHHMMSSZ" (an RFC 3339 text converted to UTC; else its digits:
// 14 or more give that form, 8 to 13 a bare date; fewer the current time).
std::string ics_datetime_utc(std::string_view stored, SysNanos now);
// A stored time as the UTC date "YYYYMMDD" (else its first 8 digits; else today).
std::string ics_date(std::string_view stored, SysNanos now);
// An iCalendar DATE or DATE-TIME as RFC 3339 UTC text: 14 digits as that time (in the
// IANA zone `tzid` when the value has no "Z" and the zone is known), 8 to 13 as 09:00 UTC
// of that day, fewer as the current time.
std::string ics_datetime_to_utc(std::string_view value, SysNanos now);
std::string ics_datetime_to_utc(std::string_view value, std::string_view tzid, SysNanos now);

// The UID written for an event: the server's own UID for "ics-<accountId>-<UID>" ids,
// else the id (line breaks removed) + "@" + kUidDomain.
std::string ics_uid_for(const CalendarEvent& event);

// The IANA name of the user's zone (the system's), or "" when it cannot be told.
std::string user_zone_name();

// A timed series is written in its own zone (timeZone), else in the zone `zone` names,
// as write_ics_event_for_dav does; the file then holds one VTIMEZONE per zone used.
std::string write_ics_calendar(const std::vector<CalendarEvent>& events,
                               SysNanos now,
                               std::string_view zone = user_zone_name());

// The VCALENDAR of one event for a CalDAV PUT; nothing when its start or end cannot be
// read (no RFC 3339 time and fewer than 8 digits), so that no time is invented remotely.
// A timed series is anchored in the zone `zone` names (an IANA name; the user's by
// default): its start and end as local times with that TZID, and a VTIMEZONE of the
// zone's rules in the year of the start, so that every other client repeats it at the
// same wall-clock time across daylight saving changes, as our own view does. A zone that
// is unknown or UTC leaves the times in UTC.
std::optional<std::string> write_ics_event_for_dav(const CalendarEvent& event,
                                                   SysNanos now,
                                                   std::string_view zone = user_zone_name());

// The edit of a recurring event with its exceptions moved along with its start: when the
// start moved and the edit still carries the exceptions of `before` (the stored row),
// each EXDATE and each override's recurrence id, start and end move by the same
// wall-clock time of the zone `zone` names (the user's by default; UTC for all-day
// events or an unknown zone), so that none of them is left behind.
void shift_series_exceptions(CalendarEvent& edit, const CalendarEvent& before,
                             std::string_view zone = user_zone_name());

// The parts of an event the codec manages, as a set of bits: which of them an edit
// changed decides which properties a merge replaces.
enum EventField : unsigned {
  kEventTime = 1u << 0,         // DTSTART, DTEND, DURATION (start, end, all day)
  kEventTitle = 1u << 1,        // SUMMARY
  kEventLocation = 1u << 2,     // LOCATION
  kEventDescription = 1u << 3,  // DESCRIPTION
  kEventRule = 1u << 4,         // RRULE
  kEventCategories = 1u << 5,   // CATEGORIES
  kEventUrl = 1u << 6,          // URL
  kEventPrivate = 1u << 7,      // CLASS
  kEventReminder = 1u << 8,     // the first VALARM
};
inline constexpr unsigned kAllEventFields = (1u << 9) - 1;

// The fields in which `edit` differs from `base` (the event as the server had it).
unsigned changed_event_fields(const CalendarEvent& base, const CalendarEvent& edit);

// The server's iCalendar text with this event's edit applied: in the master VEVENT (the
// first without RECURRENCE-ID) the properties of the `fields` named are replaced by the
// event's and DTSTAMP is renewed; every other line (other fields, attendees, organizer,
// alarms, overrides, time zones, unknown properties) stays as the server had it; a moved
// series moves its EXDATEs and its overrides' RECURRENCE-ID, DTSTART and DTEND by the
// same wall-clock time. A new
// start and end of a timed event whose DTSTART names a zone of the system's tzdata is
// written as local time in that TZID (as written, so its VTIMEZONE still applies), so
// that RRULE, EXDATE and RECURRENCE-ID keep meaning the same wall-clock times. With
// reminderMinutes the first alarm's TRIGGER is set, or an alarm added when there is none;
// without, the first alarm goes. Nothing when the text has no VEVENT or a time of the
// event cannot be read.
std::optional<std::string> merge_ics_event(std::string_view server_text,
                                           const CalendarEvent& event,
                                           SysNanos now,
                                           unsigned fields = kAllEventFields);

// Limits of one event read: its categories, its EXDATE and RDATE values, and the changed
// or cancelled occurrences (RECURRENCE-ID) of one series.
inline constexpr std::size_t kMaxEventCategories = 1000;
inline constexpr std::size_t kMaxSeriesDates = 10000;
inline constexpr std::size_t kMaxSeriesOverrides = 1000;

// The events with SUMMARY and DTSTART, in the order of their END:VEVENT lines; ids are
// "ics-<account>-<UID>" (a new UUID without UID), colour as given, no remote href.
// Refused, and counted in `skipped` when given: an event without SUMMARY (an override
// may leave it to its master) or DTSTART; one whose DTSTART, DTEND or RECURRENCE-ID is no
// real date or time ("20260230", "tomorrow"); one cut off before its END:VEVENT; one
// over a limit above.
std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view account_id,
                                            std::string_view color, SysNanos now,
                                            std::string_view user_zone = user_zone_name(),
                                            std::size_t* skipped = nullptr);

namespace detail {

// One content line split into its upper-cased name (group prefix kept), its parameters
// (names upper-cased, values as written, quotes removed) and its raw value.
struct ContentLine {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string value;
  std::optional<std::string> param(std::string_view key) const;
};
std::optional<ContentLine> split_content_line(std::string_view line);
// "[+-]P[nW][nD][T[nH][nM][nS]]" in seconds (iCalendar and JSCalendar durations);
// nothing when the text is no duration.
std::optional<std::int64_t> parse_duration(std::string_view text);
// The zone a TZID names: an IANA name of the system's tzdata (also behind vendor prefixes
// such as "/mozilla.org/20050126_1/Europe/Berlin") or a Windows zone name; null for none.
const date::time_zone* find_time_zone(std::string_view tzid);
}  // namespace detail

}  // namespace corvane::groupware
