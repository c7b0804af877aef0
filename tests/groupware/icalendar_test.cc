#include "groupware/icalendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::groupware {
namespace {

// 2030-01-02T03:04:05.5Z, the clock the fallbacks read.
const SysNanos kNow = SysNanos(std::chrono::seconds(1893553445)) + std::chrono::milliseconds(500);

CalendarEvent timed(std::string id, std::string start, std::string end) {
  CalendarEvent e;
  e.id = std::move(id);
  e.account_id = "a1";
  e.start_utc = std::move(start);
  e.end_utc = std::move(end);
  return e;
}

TEST(ContentLines, UnfoldUnescapeEscape) {
  EXPECT_EQ(unfold_content_lines("A:1\r\n B\r\n\tC\nD:2\r\r\n\nE:3\n"),
            std::vector<std::string>({"A:1BC", "D:2", "", "E:3"}));
  EXPECT_EQ(unfold_content_lines(" lead\n  two"), std::vector<std::string>({" lead two"}));
  EXPECT_EQ(unfold_content_lines(""), std::vector<std::string>());
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"a\\nb\\Nc", "a\nb\nc"},
                                         {"a\\,b\\;c\\\\d", "a,b;c\\d"},
                                         {"keep\\x and end\\", "keep\\x and end\\"},
                                         {" spaces ", " spaces "}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_content_value(c.in), c.want);
  }
  EXPECT_EQ(ics_escape("a;b,c\\d\r\n:"), "a\\;b\\,c\\\\d\\n:");
}

TEST(IcsTimes, StoredTimesToValuesAndBack) {
  struct Case {
    std::string stored, datetime, date;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00+02:00", "20240501T080000Z", "20240501"},
      {"2024-04-30T22:00:00Z", "20240430T220000Z", "20240430"},
      {"2024-04-30T23:30:00-01:00", "20240501T003000Z", "20240501"},
      {"2024/05/01 10:00:00.25", "20240501T100000Z", "20240501"},  // not RFC 3339: digits
      {"2024-05-01", "20240501", "20240501"},
      {"1234567", "20300102T030405Z", "20300102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(ics_datetime_utc(c.stored, kNow), c.datetime);
    EXPECT_EQ(ics_date(c.stored, kNow), c.date);
  }
  struct Back {
    std::string value, want;
  };
  for (const Back& b : std::vector<Back>{{"20240501T100000Z", "2024-05-01T10:00:00Z"},
                                         {"20240501T100000", "2024-05-01T10:00:00Z"},
                                         {"20240501T1000001234", "2024-05-01T10:00:00Z"},
                                         {"20240501", "2024-05-01T09:00:00Z"},
                                         {"2024-05", "2030-01-02T03:04:05.500+00:00"}}) {
    SCOPED_TRACE(b.value);
    EXPECT_EQ(ics_datetime_to_utc(b.value, kNow), b.want);
  }
}

TEST(WriteIcs, LinesOfEachEvent) {
  EXPECT_EQ(write_ics_calendar({}, kNow),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Veldra GmbH//corvane Desktop//DE\r\n"
            "END:VCALENDAR\r\n");
  CalendarEvent e = timed("id\r\n1", "2024-05-01T10:00:00+02:00", "2024-05-01T11:00:00+02:00");
  e.title = "a;b,c\\d\n";
  e.description = "More";
  e.rrule = "FREQ=DAILY";  // never written
  CalendarEvent all_day = timed("d", "2024-04-30T22:00:00Z", "2024-05-01T22:00:00Z");
  all_day.all_day = true;
  all_day.location = "Room, 1";
  EXPECT_EQ(write_ics_calendar({e, all_day}, kNow),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Veldra GmbH//corvane Desktop//DE\r\n"
            "BEGIN:VEVENT\r\nUID:id1@desktop.corvane.de\r\nDTSTART:20240501T080000Z\r\n"
            "DTEND:20240501T090000Z\r\nSUMMARY:a\\;b\\,c\\\\d\\n\r\nDESCRIPTION:More\r\n"
            "END:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:d@desktop.corvane.de\r\nDTSTART;VALUE=DATE:20240430\r\n"
            "DTEND;VALUE=DATE:20240501\r\nSUMMARY:\r\nLOCATION:Room\\, 1\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(ParseIcs, EventsAndTheirFields) {
  const std::string text =
      "BEGIN:VCALENDAR\n"
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
      "SUMMARY:not an event\nEND:STANDARD\nEND:VTIMEZONE\n"
      "begin:vevent\r\n"
      "uid: u-1 \r\n"
      "DTSTART;TZID=Europe/Berlin:20240501T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20240501T110000\r\n"
      "SUMMARY:Team\\nMeeting\r\n"
      "DESCRIPTION:Hello\r\n World\r\n"
      "LOCATION:Raum\\, 3\r\n"
      "BEGIN:VALARM\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
      "end:VEVENT\r\n"
      "BEGIN:VEVENT\nDTSTART;value=date:20240501\nSUMMARY:All day\nEND:VEVENT\n"
      "BEGIN:VEVENT\nDTSTART:20240502\nSUMMARY:Bare date\nEND:VEVENT\n"
      "BEGIN:VEVENT\nDTSTART;VALUE=DATE-TIME:20240503T080000Z\nSUMMARY:Timed\nEND:VEVENT\n"
      "BEGIN:VEVENT\nDTSTART:20240504T080000Z\nEND:VEVENT\n"            // no SUMMARY
      "BEGIN:VEVENT\nSUMMARY:No start\nEND:VEVENT\n"                    // no DTSTART
      "BEGIN:VEVENT\nSUMMARY:Discarded\nBEGIN:VEVENT\nUID:u-2\nDTSTART:20240505T080000Z\n"
      "SUMMARY:Second\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:u-2\nDTSTART:20240506T080000Z\nSUMMARY:Changed\nEND:VEVENT\n"
      "BEGIN:VEVENT\nDTSTART:20240507T080000Z\nSUMMARY:Unfinished\n"
      "END:VCALENDAR\n";
  auto events = parse_ics_events(text, "acc", "#2563EB", kNow);
  ASSERT_EQ(events.size(), 6u);
  const CalendarEvent& first = events[0];
  EXPECT_EQ(first.id, "ics-acc-u-1");
  EXPECT_EQ(first.account_id, "acc");
  EXPECT_EQ(first.title, "Team Meeting");
  EXPECT_EQ(first.description, "Reminder");  // the alarm's line is read as the event's
  EXPECT_EQ(first.location, "Raum, 3");
  EXPECT_EQ(first.start_utc, "2024-05-01T10:00:00Z");
  EXPECT_EQ(first.end_utc, "2024-05-01T11:00:00Z");
  EXPECT_FALSE(first.all_day);
  EXPECT_EQ(first.color, "#2563EB");
  EXPECT_FALSE(first.remote_href.has_value());

  EXPECT_EQ(events[1].title, "All day");
  EXPECT_TRUE(events[1].all_day);
  EXPECT_EQ(events[1].start_utc, "2024-05-01T09:00:00Z");
  EXPECT_EQ(events[1].end_utc, "2024-05-01T09:00:00Z");
  EXPECT_EQ(events[1].id.size(), 36u);
  EXPECT_TRUE(events[2].all_day);
  EXPECT_FALSE(events[3].all_day);
  EXPECT_EQ(events[4].id, "ics-acc-u-2");
  EXPECT_EQ(events[4].title, "Second");
  EXPECT_EQ(events[5].id, "ics-acc-u-2");
  EXPECT_EQ(events[5].title, "Changed");

  auto folded = parse_ics_events("BEGIN:VEVENT\nDTSTART:20240501T080000Z\nSUMMARY:x\n"
                                 "DESCRIPTION:Hello\n  World\nEND:VEVENT\n", "a", "", kNow);
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].description, "Hello World");
  EXPECT_TRUE(parse_ics_events("not a calendar", "a", "", kNow).empty());
}

TEST(ParseIcs, WrittenCalendarReadsBack) {
  CalendarEvent e = timed("e1", "2024-05-01T08:00:00+00:00", "2024-05-01T09:00:00+00:00");
  e.title = "Plan; review, \\ check";
  e.description = "line one\nline two";
  auto back = parse_ics_events(write_ics_calendar({e}, kNow), "a2", "#2563EB", kNow);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "ics-a2-e1@desktop.corvane.de");
  EXPECT_EQ(back[0].title, e.title);
  EXPECT_EQ(back[0].description, e.description);
  EXPECT_EQ(back[0].start_utc, "2024-05-01T08:00:00Z");
}

}  // namespace
}  // namespace corvane::groupware
