// The expansion of events into their occurrences in a span: rules across daylight saving
// changes in the series' own zone or the user's, the exceptions (left out, added and
// changed occurrences), rule parts calendar clients write, and the span's edges.
#include "groupware/occurrences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.h"

namespace corvane::groupware {
namespace {

// The text must be a readable RFC 3339 time, since the parse result is dereferenced at once.
// Fractions of a second are rounded down.
std::chrono::sys_seconds at(const std::string& text) {
  return std::chrono::floor<std::chrono::seconds>(*parse_rfc3339(text));
}

// "MM-DD@HH:MM" of each start in UTC, with "=title" for a changed occurrence.
std::string starts(const std::vector<Occurrence>& list) {
  std::string out;
  for (const Occurrence& o : list) {
    if (!out.empty()) out += " ";
    // From "2026-03-02T09:00:00" the two cuts take "03-02" and "09:00". The year is dropped, so 29
    // February of 2024 and of 2028 look alike. List order is kept, so the comparison covers
    // sorting too.
    const std::string t = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(o.start));
    out += t.substr(5, 5) + "@" + t.substr(11, 5);
    // An occurrence that comes from an added date carries no recurrence id and so prints without a
    // title, as 03-25@15:00 does below.
    if (o.recurrence_id) out += "=" + o.title;
  }
  return out;
}

// Filled by position, so the member order must match the rows below. An empty rule leaves the
// event without one, and {} for an optional member means it is not set.
struct Case {
  std::string name, start, end, rule;
  bool all_day = false;
  std::optional<std::string> zone, exdates, rdates, overrides;
  std::string user_zone = "UTC";
  std::string from = "2024-01-01T00:00:00Z", to = "2030-01-01T00:00:00Z";
  std::string want;
};

// Rules step in local wall time and are then turned into UTC. Berlin's 10:00 is 09:00 UTC until
// the change on 29 March 2026 and 08:00 after it, hence 03-30@08:00. The skipped wall time is
// 02:30 on 29 March: taken with the earlier offset of +1 it is 01:30 UTC, and the next day's 02:30
// at +2 is 00:30. New York changes on 8 March, which moves its 10:00 from 15:00 to 14:00 UTC.
TEST(Occurrences, RulesZonesExceptionsAndSpans) {
  // COUNT includes occurrences that are left out: five weekly dates from 03-02 end at 03-30 even
  // though 03-09 is removed. UNTIL is inclusive, so 03-18@08:00 stays when the limit is that very
  // time. INTERVAL=2 passes over the whole week of 9 March. In the far span, the 06-09@23:00
  // occurrence counts because it runs until 01:00 on the first day. The last working day of March
  // 2026 is Tuesday the 31st, where BYSETPOS=-1 differs from a last Friday.
  const std::vector<Case> cases = {
      {"weekly Berlin series keeps 10:00 across the change to summer time",
       "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "FREQ=WEEKLY;COUNT=5", false,
       "Europe/Berlin", {}, {}, {}, "UTC", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       "03-02@09:00 03-09@09:00 03-16@09:00 03-23@09:00 03-30@08:00"},
      {"left out, added and changed occurrences",
       "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", "RRULE:FREQ=WEEKLY;COUNT=5", false,
       "Europe/Berlin", R"(["2026-03-09T09:00:00Z"])", R"(["2026-03-25T15:00:00Z"])",
       R"([{"recurrenceId":"2026-03-16T09:00:00Z","startUtc":"2026-03-16T13:00:00Z",)"
       R"("endUtc":"2026-03-16T14:00:00Z","title":"verlegt","location":""}])",
       "UTC", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       "03-02@09:00 03-16@13:00=verlegt 03-23@09:00 03-25@15:00 03-30@08:00"},
      {"a series without a zone of its own follows the user's",
       "2026-03-02T15:00:00Z", "2026-03-02T16:00:00Z", "FREQ=WEEKLY;COUNT=3", false, {}, {}, {},
       {}, "America/New_York", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       "03-02@15:00 03-09@14:00 03-16@14:00"},
      {"a wall time the change skips counts with the offset before it",
       "2026-03-28T01:30:00Z", "2026-03-28T02:00:00Z", "FREQ=DAILY;COUNT=3", false,
       "Europe/Berlin", {}, {}, {}, "UTC", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       "03-28@01:30 03-29@01:30 03-30@00:30"},
      {"last Friday of the month", "2026-01-30T12:00:00Z", "2026-01-30T13:00:00Z",
       "FREQ=MONTHLY;BYDAY=-1FR;COUNT=3", false, {}, {}, {}, {}, "UTC",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "01-30@12:00 02-27@12:00 03-27@12:00"},
      {"last working day through BYSETPOS", "2026-01-30T12:00:00Z", "2026-01-30T13:00:00Z",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3", false, {}, {}, {}, {}, "UTC",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "01-30@12:00 02-27@12:00 03-31@12:00"},
      {"months without the 31st have no occurrence", "2026-01-31T10:00:00Z",
       "2026-01-31T11:00:00Z", "FREQ=MONTHLY;COUNT=4", false, {}, {}, {}, {}, "UTC",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "01-31@10:00 03-31@10:00 05-31@10:00 07-31@10:00"},
      {"29 February only in leap years", "2024-02-29T10:00:00Z", "2024-02-29T11:00:00Z",
       "FREQ=YEARLY;COUNT=2", false, {}, {}, {}, {}, "UTC", "2024-01-01T00:00:00Z",
       "2030-01-01T00:00:00Z", "02-29@10:00 02-29@10:00"},
      {"every other week on two days until a time", "2026-03-02T08:00:00Z",
       "2026-03-02T09:00:00Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20260318T080000Z", false,
       {}, {}, {}, {}, "UTC", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       "03-02@08:00 03-04@08:00 03-16@08:00 03-18@08:00"},
      {"day events step by days and leave out a day by its date", "2026-03-28T09:00:00Z",
       "2026-03-29T09:00:00Z", "FREQ=DAILY;COUNT=3", true, {}, R"(["2026-03-29T00:00:00Z"])",
       {}, {}, "Europe/Berlin", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z",
       "03-28@09:00 03-30@09:00"},
      {"a span far from the start shows only its days, and one reaching into it",
       "2026-01-01T23:00:00Z", "2026-01-02T01:00:00Z", "FREQ=DAILY", false, {}, {}, {}, {},
       "UTC", "2026-06-10T00:00:00Z", "2026-06-11T00:00:00Z", "06-09@23:00 06-10@23:00"},
      {"added dates alone make a series", "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", "",
       false, {}, {}, R"(["2026-03-05T10:00:00Z","2026-03-02T10:00:00Z"])", {}, "UTC",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "03-02@10:00 03-05@10:00"},
      {"a rule of another frequency shows the event once", "2026-03-02T10:00:00Z",
       "2026-03-02T11:00:00Z", "FREQ=HOURLY;COUNT=5", false, {}, {}, {}, {}, "UTC",
       "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "03-02@10:00"},
      {"a single event outside the span has none", "2026-03-02T10:00:00Z",
       "2026-03-02T11:00:00Z", "", false, {}, {}, {}, {}, "UTC", "2026-04-01T00:00:00Z",
       "2026-05-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalendarEvent e;
    e.id = "e";
    e.account_id = "a1";
    e.title = "Serie";
    e.start_utc = c.start;
    e.end_utc = c.end;
    e.all_day = c.all_day;
    if (!c.rule.empty()) e.rrule = c.rule;
    e.time_zone = c.zone;
    // For timed events the excluded time is the occurrence's own start. For an all-day event the
    // date is enough: midnight on 29 March removes the occurrence at 09:00 that day.
    e.exdates_json = c.exdates;
    // Added dates are merged in time order and a repeat of the start is shown once: 03-05 and
    // 03-02 added to a start on 03-02 give two occurrences, not three.
    e.rdates_json = c.rdates;
    // A change is found by the original start in recurrenceId and placed at its own startUtc, so
    // the 09:00 occurrence on 03-16 appears at 13:00 and no longer at 09:00.
    e.overrides_json = c.overrides;
    // The user's zone matters where the event names none; the Berlin series keeps its own zone
    // although the user is on UTC.
    EXPECT_EQ(starts(event_occurrences(e, at(c.from), at(c.to), c.user_zone)), c.want);
  }
}

TEST(Occurrences, EndlessRulesAndDamagedRecordsStayBounded) {
  CalendarEvent e;
  e.id = "e";
  e.account_id = "a1";
  e.title = "Jede Sekunde zählt";
  e.start_utc = "2000-01-01T00:00:00Z";
  e.end_utc = "2000-01-01T00:00:01Z";
  // No COUNT or UNTIL, so the rule itself never ends.
  e.rrule = "FREQ=DAILY";
  // Centuries of days in the span: the list stops at its cap.
  EXPECT_EQ(event_occurrences(e, at("2000-01-01T00:00:00Z"), at("2200-01-01T00:00:00Z"), "UTC").size(),
            kMaxOccurrencesPerEvent);
  // A rule no day satisfies ends without a further occurrence
  e.rrule = "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30";
  // (the start itself is the first occurrence).
  EXPECT_EQ(event_occurrences(e, at("2000-01-01T00:00:00Z"), at("2200-01-01T00:00:00Z"), "UTC").size(), 1u);
  // This span opens a year after the event's single second has passed, so the start drops out as
  // well and nothing is left.
  EXPECT_EQ(event_occurrences(e, at("2001-01-01T00:00:00Z"), at("2200-01-01T00:00:00Z"), "UTC").size(), 0u);
  // Unreadable exceptions and starts are no occurrences, and no failure.
  e.rrule = "FREQ=WEEKLY;COUNT=2";
  // Exclusions that do not parse remove nothing, so both weekly dates, 1 and 8 January, remain.
  e.exdates_json = "[not json";
  // The first entry has a readable startUtc but a recurrenceId that is no time, and the second is
  // not an object. Each is passed over without adding or replacing an occurrence, which keeps the
  // count at two.
  e.overrides_json = R"([{"recurrenceId":"gestern","startUtc":"2000-01-08T00:00:00Z"}, 5])";
  EXPECT_EQ(event_occurrences(e, at("2000-01-01T00:00:00Z"), at("2001-01-01T00:00:00Z"), "UTC").size(), 2u);
  // The rule has no date to step from without a readable start, so the result is empty even though
  // the rule is valid.
  e.start_utc = "morgen";
  EXPECT_TRUE(event_occurrences(e, at("2000-01-01T00:00:00Z"), at("2001-01-01T00:00:00Z"), "UTC").empty());
}

}  // namespace
}  // namespace corvane::groupware
