// The occurrences of calendar events in a span of time: one expansion of a series (its
// RRULE, its added dates, the dates it leaves out and its changed occurrences) for every
// reader that shows events by day, so the calendar page draws what the backend expands.
//
// A timed series repeats at the wall-clock time of its own zone (timeZone), else of the
// user's zone, across daylight saving changes; an all-day series by whole days. A wall
// time a clock change skips counts with the offset before the change, a repeated one
// with the earlier of its two instants. The rule's parts read are FREQ (DAILY, WEEKLY,
// MONTHLY, YEARLY), INTERVAL, COUNT, UNTIL, BYDAY (with ordinals in monthly and yearly
// rules), BYMONTHDAY, BYMONTH, BYSETPOS and WKST; the start is always the first
// occurrence. A rule of any other frequency shows the event once, at its start.
//
// Pure and thread-safe, except list_events_between, which reads the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "groupware/calendar_events.h"
#include "groupware/icalendar.h"
#include "storage/db_state.h"

namespace corvane::groupware {

// At most this many occurrences of one event are listed for one span.
inline constexpr std::size_t kMaxOccurrencesPerEvent = 5000;

struct Occurrence {
  std::chrono::sys_seconds start;
  std::chrono::sys_seconds end;
  std::string title;     // the event's, or a changed occurrence's own
  std::string location;
  // For a changed occurrence: the start of the occurrence it replaces (stored text).
  std::optional<std::string> recurrence_id;
};

// The occurrences of the event that overlap [from, to) (an occurrence without length
// counts when it starts inside), in the order of their starts; an event whose start
// cannot be read has none.
std::vector<Occurrence> event_occurrences(const CalendarEvent& event,
                                          std::chrono::sys_seconds from,
                                          std::chrono::sys_seconds to,
                                          std::string_view user_zone = user_zone_name());

// list_events for a span: the events with an occurrence in [from, to) (RFC 3339 texts),
// each as calendar_event_to_json with "occurrences", an array of objects {"startUtc",
// "endUtc", "title", "location", "recurrenceId"} (RFC 3339 UTC; recurrenceId null but
// for a changed occurrence). Fails with "Ungültiger Zeitraum: …" / "Invalid time span: …"
// for a bound that is no RFC 3339 time or an end before the start, "Ein Zeitraum braucht
// Anfang und Ende (from, to)." / "A time span needs its start and end (from, to)." for a
// missing one, else with the store's
// text. Blocking work runs on the blocking pool.
[[nodiscard]] Result<nlohmann::ordered_json> list_events_between(
    std::shared_ptr<storage::DbState> db, std::string_view from, std::string_view to,
    std::string user_zone = user_zone_name());

}  // namespace corvane::groupware
