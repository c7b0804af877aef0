// Calendar events: the record CalendarEvent (its JSON form towards the frontend and its
// row of calendar_events), the store functions every writer of events goes through, and
// the list behind list_events.
//
// Store functions take the shared DbState and hold its slot mutex for their statements
// only; they block and belong on the blocking pool. Failures: the locked-store text while
// no connection is open, else the database's own text ("FOREIGN KEY constraint failed"
// when accountId names no account).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::groupware {

// The colour the file import and the demo data give events.
inline constexpr const char* kDefaultEventColor = "#2563EB";

struct CalendarEvent {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string title;
  std::string description;
  std::string location;
  std::string start_utc;  // RFC 3339, UTC
  std::string end_utc;
  bool all_day = false;
  std::string color;
  std::optional<std::string> calendar_slug;
  std::optional<std::string> rrule;  // with or without a leading "RRULE:"
  std::optional<std::string> attendees_json;
  std::optional<std::string> categories_json;
  std::optional<std::int32_t> reminder_minutes;
  std::optional<std::string> show_as;
  std::optional<std::string> organizer;
  std::optional<std::string> url;
  bool is_private = false;
  // The occurrences of a series left out (EXDATE), as a JSON array of RFC 3339 UTC starts.
  std::optional<std::string> exdates_json;
  // The occurrences of a series that differ from the rule (RECURRENCE-ID overrides), as a
  // JSON array of objects {"recurrenceId", "startUtc", "endUtc", "title", "location"}
  // (RFC 3339 UTC times): the occurrence that would start at recurrenceId is this one.
  std::optional<std::string> overrides_json;
  // The occurrences a series adds beyond its rule (RDATE), as a JSON array of RFC 3339 UTC
  // starts; each lasts as long as the series' first one.
  std::optional<std::string> rdates_json;
  // The IANA zone the event's times were written in by its source (its DTSTART's TZID), so
  // that a series repeats at the same wall-clock time of that zone and is written back in
  // it; absent for UTC and floating times, which follow the user's zone.
  std::optional<std::string> time_zone;

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

// All 23 keys in field order (id, accountId, remoteHref, title, description, location,
// startUtc, endUtc, allDay, color, calendarSlug, rrule, attendeesJson, categoriesJson,
// reminderMinutes, showAs, organizer, url, isPrivate, exdatesJson, overridesJson,
// rdatesJson, timeZone); absent values as null.
nlohmann::ordered_json calendar_event_to_json(const CalendarEvent& event);

// Reads an incoming object: id, accountId, title, startUtc and endUtc required; a missing
// description, location or color is "", a missing allDay or isPrivate false, a missing
// or null optional field absent; null for any other field, a wrong JSON type or a
// reminderMinutes outside 32 bits fails, naming the key. Unknown keys are ignored.
[[nodiscard]] Result<CalendarEvent> calendar_event_from_json(const nlohmann::json& object);

// The 23 columns of a SELECT in field order. all_day must be an integer (a failure
// otherwise); an is_private that is no integer reads as false.
[[nodiscard]] Result<CalendarEvent> calendar_event_from_row(const storage::Statement& row);

// Inserts the event, or updates the row with its id. With a non-empty remote href the row
// of the same (account, href) pair is updated instead, keeping that row's id. An update
// never changes account_id, and a null remote href keeps the stored one.
[[nodiscard]] Status upsert_calendar_event(storage::DbState& db, const CalendarEvent& event);
// upsert_calendar_event of each, in one transaction: all of them or, on a failure, none.
[[nodiscard]] Status upsert_calendar_events(storage::DbState& db,
                                            const std::vector<CalendarEvent>& events);

// Every event of every account, by start_utc text (ties in no defined order). The first
// row that cannot be read fails the whole query.
[[nodiscard]] Result<std::vector<CalendarEvent>> query_calendar_events(storage::DbState& db);

[[nodiscard]] Result<std::optional<CalendarEvent>> load_calendar_event(storage::DbState& db,
                                                                       std::string_view id);

// list_events: query_calendar_events on the blocking pool, as a JSON array.
[[nodiscard]] Result<nlohmann::ordered_json> list_events(std::shared_ptr<storage::DbState> db);

}  // namespace corvane::groupware
