/*
 * Checks how CalendarEvent records become iCalendar text and how such text becomes records again.
 * Small helpers are tested first (unfolding, escaping, time values), then the writer, the parser,
 * the merge into a server's text and the folding of long lines. Many tests run a full circle: text
 * is parsed, the events are edited or written, and the result is parsed again and compared. Every
 * call that needs a clock gets the fixed kNow, so DTSTAMP and fallback times can be compared as
 * literal text. Nothing here needs a store; each test builds its own input.
 */
#include "groupware/icalendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.h"

namespace corvane::groupware {
namespace {

// 2030-01-02T03:04:05.5Z, the clock the fallbacks read.
const SysNanos kNow = SysNanos(std::chrono::seconds(1893553445)) + std::chrono::milliseconds(500);

// Sets just the account, the id and the two times, as the strings given and without checking them,
// so tests can also pass values that are no times. The account is "a1", which matters where an id
// starts with "ics-a1-": the writer then takes the rest as the UID.
CalendarEvent timed(std::string id, std::string start, std::string end) {
  CalendarEvent e;
  e.id = std::move(id);
  e.account_id = "a1";
  e.start_utc = std::move(start);
  e.end_utc = std::move(end);
  return e;
}

// Unfolding drops the line break and exactly one space or tab after it. CRLF, a bare LF and a
// doubled CR all end a line, so "D:2\r\r\n" gives "D:2" with no CR left.
TEST(ContentLines, UnfoldUnescapeEscape) {
  EXPECT_EQ(unfold_content_lines("A:1\r\n B\r\n\tC\nD:2\r\r\n\nE:3\n"),
            std::vector<std::string>({"A:1BC", "D:2", "E:3"}));
  // Blank lines carry nothing, so a folded piece after one still belongs to the line before.
  EXPECT_EQ(unfold_content_lines("A:1\n\r\n B\n\n\n"), std::vector<std::string>({"A:1B"}));
  // The first line has no line before it to join, so it stays and keeps its leading space. The
  // second loses one of its two spaces as the fold mark, and the other one is content.
  EXPECT_EQ(unfold_content_lines(" lead\n  two"), std::vector<std::string>({" lead two"}));
  EXPECT_EQ(unfold_content_lines(""), std::vector<std::string>());
  struct Case {
    std::string in, want;
  };
  // Both \n and \N become a line break. An escape that is not known keeps its backslash, as does a
  // backslash at the very end, and outer spaces are not trimmed.
  for (const Case& c : std::vector<Case>{{"a\\nb\\Nc", "a\nb\nc"},
                                         {"a\\,b\\;c\\\\d", "a,b;c\\d"},
                                         {"keep\\x and end\\", "keep\\x and end\\"},
                                         {" spaces ", " spaces "}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_content_value(c.in), c.want);
  }
  // The CR is dropped and the LF becomes a backslash and an n, so a CRLF gives one escaped break.
  // A colon needs no escape in a value.
  EXPECT_EQ(ics_escape("a;b,c\\d\r\n:"), "a\\;b\\,c\\\\d\\n:");
}

TEST(IcsTimes, StoredTimesToValuesAndBack) {
  struct Case {
    std::string stored, datetime, date;
  };
  // Offsets are applied before the date is taken: 23:30 at -01:00 is 00:30 UTC on the next day, so
  // the date is 1 May. A bare date stays a date even when a date-time is asked for. Seven digits
  // are too few for a date, so the last case falls back to kNow.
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
  // A value without Z is read as UTC here, and digits after the seconds are ignored. A bare date
  // is placed at 09:00 UTC. "2024-05" holds too few digits and gives the clock, which is the one
  // place where the half second of kNow shows.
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
  // No events still give a complete calendar frame.
  EXPECT_EQ(write_ics_calendar({}, kNow),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Veldra GmbH//corvane Desktop//DE\r\n"
            "END:VCALENDAR\r\n");
  // The line break inside the id must not reach the UID line, where it would start a new content
  // line; it is removed and the UID begins with "id1". The +02:00 times come out in UTC, 10:00 as
  // 080000Z.
  CalendarEvent e = timed("id\r\n1", "2024-05-01T10:00:00+02:00", "2024-05-01T11:00:00+02:00");
  e.title = "a;b,c\\d\n";
  e.description = "More";
  // The stored rule already carries its property name, and the output must not hold "RRULE:"
  // twice.
  e.rrule = "RRULE:FREQ=DAILY";
  // For a day event the dates come from the UTC times as they stand: 22:00Z on 30 April writes
  // 20240430. It has no title and still gets an empty SUMMARY line, while an unset description or
  // location writes no line.
  CalendarEvent all_day = timed("d", "2024-04-30T22:00:00Z", "2024-05-01T22:00:00Z");
  all_day.all_day = true;
  all_day.location = "Room, 1";
  EXPECT_EQ(write_ics_calendar({e, all_day}, kNow),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Veldra GmbH//corvane Desktop//DE\r\n"
            "BEGIN:VEVENT\r\nUID:id1@desktop.corvane.de\r\nDTSTAMP:20300102T030405Z\r\n"
            "DTSTART:20240501T080000Z\r\n"
            "DTEND:20240501T090000Z\r\nSUMMARY:a\\;b\\,c\\\\d\\n\r\nDESCRIPTION:More\r\n"
            "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:d@desktop.corvane.de\r\nDTSTAMP:20300102T030405Z\r\n"
            "DTSTART;VALUE=DATE:20240430\r\n"
            "DTEND;VALUE=DATE:20240501\r\nSUMMARY:\r\nLOCATION:Room\\, 1\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(ParseIcs, EventsAndTheirFields) {
  // The text mixes line endings, letter case and nested blocks on purpose. The DTSTART and SUMMARY
  // inside VTIMEZONE must not make an event, and the alarm's DESCRIPTION must not replace the
  // event's.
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
  // Six of the ten VEVENT starts survive. The ones without SUMMARY or DTSTART are dropped, a
  // BEGIN:VEVENT inside an open event discards what was collected so far, and the last event never
  // reaches its END.
  auto events = parse_ics_events(text, "acc", "#2563EB", kNow);
  ASSERT_EQ(events.size(), 6u);
  const CalendarEvent& first = events[0];
  // The id is "ics-", the account, a dash and the trimmed UID, so the same UID in two accounts
  // gives two ids.
  EXPECT_EQ(first.id, "ics-acc-u-1");
  EXPECT_EQ(first.account_id, "acc");
  // An escaped line break in a title becomes a space. Descriptions keep theirs, as the round trip
  // in WrittenCalendarReadsBack shows.
  EXPECT_EQ(first.title, "Team Meeting");
  EXPECT_EQ(first.description, "HelloWorld");  // not the alarm's DESCRIPTION
  EXPECT_EQ(first.location, "Raum, 3");
  EXPECT_EQ(first.start_utc, "2024-05-01T08:00:00Z");  // Berlin is two hours ahead in May
  EXPECT_EQ(first.end_utc, "2024-05-01T09:00:00Z");
  EXPECT_FALSE(first.all_day);
  EXPECT_EQ(first.color, "#2563EB");
  EXPECT_FALSE(first.remote_href.has_value());

  EXPECT_EQ(events[1].title, "All day");
  EXPECT_TRUE(events[1].all_day);
  // A date start is stored at 09:00 UTC, and without DTEND or DURATION the end equals the start.
  EXPECT_EQ(events[1].start_utc, "2024-05-01T09:00:00Z");
  EXPECT_EQ(events[1].end_utc, "2024-05-01T09:00:00Z");
  // Without a UID an id is made up, 36 characters long like a UUID in text form.
  EXPECT_EQ(events[1].id.size(), 36u);
  EXPECT_TRUE(events[2].all_day);
  EXPECT_FALSE(events[3].all_day);
  // The same UID twice without a RECURRENCE-ID is neither merged nor dropped: both events come out
  // in file order with the same id. A caller that stores by id has to expect the duplicate.
  EXPECT_EQ(events[4].id, "ics-acc-u-2");
  EXPECT_EQ(events[4].title, "Second");
  EXPECT_EQ(events[5].id, "ics-acc-u-2");
  EXPECT_EQ(events[5].title, "Changed");

  // The folded line starts with two spaces: the first is the fold mark, the second is the gap
  // between the words. Compare "HelloWorld" above, where there was only one.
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
  // The id does not survive the trip. "e1" is written as the UID with the application's domain,
  // and reading puts the prefix and the reading account in front of that whole UID.
  EXPECT_EQ(back[0].id, "ics-a2-e1@desktop.corvane.de");
  EXPECT_EQ(back[0].title, e.title);
  EXPECT_EQ(back[0].description, e.description);
  // The instant is the same but its spelling changes: +00:00 is read back as Z, so stored times
  // cannot be compared as text across an export.
  EXPECT_EQ(back[0].start_utc, "2024-05-01T08:00:00Z");
}


TEST(ParseIcs, ZonesDurationsAndSeriesOverrides) {
  // Here dtend is a whole content line, either DTEND or DURATION, or empty for neither. The loops
  // leave out an empty one, since a blank line would test something else.
  struct Case {
    std::string name, dtstart, dtend, want_start, want_end;
  };
  // The offset depends on the date: 10:00 in Berlin is 08:00Z in July and 09:00Z in January. A
  // quoted TZID and one with a vendor path before the zone name find the same zone. PT1H30M from
  // 10:00 ends at 11:30, and P1W ends seven days later on 8 July.
  const std::vector<Case> cases = {
      {"summer Berlin", "DTSTART;TZID=Europe/Berlin:20240701T100000", "", "2024-07-01T08:00:00Z",
       "2024-07-01T08:00:00Z"},
      {"winter Berlin", "DTSTART;TZID=\"Europe/Berlin\":20240115T100000",
       "DTEND;TZID=Europe/Berlin:20240115T113000", "2024-01-15T09:00:00Z", "2024-01-15T10:30:00Z"},
      {"vendor prefix", "DTSTART;TZID=/mozilla.org/20050126_1/America/New_York:20240701T100000", "",
       "2024-07-01T14:00:00Z", "2024-07-01T14:00:00Z"},
      {"Z wins over TZID", "DTSTART;TZID=Europe/Berlin:20240701T100000Z", "",
       "2024-07-01T10:00:00Z", "2024-07-01T10:00:00Z"},
      {"unknown zone as UTC", "DTSTART;TZID=Mars/Olympus:20240701T100000", "",
       "2024-07-01T10:00:00Z", "2024-07-01T10:00:00Z"},
      {"duration", "DTSTART:20240701T100000Z", "DURATION:PT1H30M", "2024-07-01T10:00:00Z",
       "2024-07-01T11:30:00Z"},
      {"duration in weeks", "DTSTART:20240701T100000Z", "DURATION:P1W", "2024-07-01T10:00:00Z",
       "2024-07-08T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "BEGIN:VEVENT\r\nSUMMARY:x\r\n" + c.dtstart + "\r\n" +
                             (c.dtend.empty() ? "" : c.dtend + "\r\n") + "END:VEVENT\r\n";
    auto events = parse_ics_events(text, "a", "", kNow);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start_utc, c.want_start);
    EXPECT_EQ(events[0].end_utc, c.want_end);
  }

  // Outlook's Windows zone names and floating times, for a user in Berlin.
  const std::vector<Case> user_cases = {
      {"Windows name, summer", "DTSTART;TZID=\"W. Europe Standard Time\":20240701T100000", "",
       "2024-07-01T08:00:00Z", "2024-07-01T08:00:00Z"},
      {"Windows name, winter", "DTSTART;TZID=W. Europe Standard Time:20240115T100000",
       "DTEND;TZID=Eastern Standard Time:20240115T100000", "2024-01-15T09:00:00Z",
       "2024-01-15T15:00:00Z"},
      {"floating is the user's time", "DTSTART:20240701T100000", "DTEND:20240115T100000",
       "2024-07-01T08:00:00Z", "2024-01-15T09:00:00Z"},
      {"UTC stays UTC", "DTSTART:20240701T100000Z", "", "2024-07-01T10:00:00Z",
       "2024-07-01T10:00:00Z"},
  };
  for (const Case& c : user_cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "BEGIN:VEVENT\r\nSUMMARY:x\r\n" + c.dtstart + "\r\n" +
                             (c.dtend.empty() ? "" : c.dtend + "\r\n") + "END:VEVENT\r\n";
    // The last argument is the user's zone, which applies to times that have neither Z nor TZID.
    // Start and end are resolved each on its own, so "Eastern Standard Time" turns 10:00 into
    // 15:00Z beside a start in another zone. The floating case even has its end before its start,
    // and the parser keeps both.
    auto events = parse_ics_events(text, "a", "", kNow, "Europe/Berlin");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start_utc, c.want_start);
    EXPECT_EQ(events[0].end_utc, c.want_end);
  }

  // The override stands before its master, so the two can be joined only after the whole text has
  // been read. The last event has a RECURRENCE-ID but no master with its UID.
  const std::string series =
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nRECURRENCE-ID:20240708T100000Z\r\nDTSTART:20240708T120000Z\r\n"
      "SUMMARY:Moved\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s1\r\nDTSTART:20240701T100000Z\r\nDTEND:20240701T110000Z\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=5\r\nSUMMARY:Weekly\r\nCATEGORIES:Work,Team\\, A\r\n"
      "CATEGORIES:Extra\r\nURL:https://example.org/x\r\nCLASS:PRIVATE\r\n"
      "ORGANIZER;CN=Boss:mailto:boss@example.org\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nSUMMARY:alarm\r\nEND:VALARM\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:orphan\r\nRECURRENCE-ID:20240708T100000Z\r\nDTSTART:20240708T120000Z\r\n"
      "SUMMARY:Lone override\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto events = parse_ics_events(series, "a", "", kNow);
  // The override of s1 is folded into its master, and the orphan stays as an event so that its
  // appointment is not lost.
  ASSERT_EQ(events.size(), 2u);
  const CalendarEvent& master = events[0];
  EXPECT_EQ(master.id, "ics-a-s1");
  EXPECT_EQ(master.title, "Weekly");
  EXPECT_EQ(master.rrule, "FREQ=WEEKLY;COUNT=5");
  // Several CATEGORIES lines add up. The escaped comma belongs to the name "Team, A" and does not
  // split it.
  EXPECT_EQ(master.categories_json, R"(["Work","Team, A","Extra"])");
  EXPECT_EQ(master.url, "https://example.org/x");
  EXPECT_TRUE(master.is_private);
  EXPECT_EQ(master.organizer, "boss@example.org");
  // The trigger -PT15M is stored as a positive number of minutes before the start.
  EXPECT_EQ(master.reminder_minutes, 15);
  // The JSON is compared as text, so the order of its keys counts. The override has no DTEND,
  // which makes its end equal its own start of 12:00, not the master's length of one hour added to
  // it.
  EXPECT_EQ(master.overrides_json,
            R"([{"endUtc":"2024-07-08T12:00:00Z","location":"","recurrenceId":"2024-07-08T10:00:00Z",)"
            R"("startUtc":"2024-07-08T12:00:00Z","title":"Moved"}])");
  EXPECT_EQ(events[1].title, "Lone override");
  EXPECT_FALSE(events[1].overrides_json.has_value());
}

// EXDATEs (zoned, UTC, dates, several on a line, a cancelled occurrence) and overrides
// (one without a title of its own) are read into the master, written by the export and
// read back the same.
TEST(SeriesExceptions, ReadWrittenAndReadBack) {
  // The dates lie on both sides of the change to summer time on 29 March 2026, so a fixed offset
  // for the whole series would give wrong instants.
  const std::string text =
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=Europe/Berlin:20260302T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20260302T110000\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\nSUMMARY:Weekly\r\n"
      "EXDATE;TZID=Europe/Berlin:20260309T100000,20260406T100000\r\nEXDATE:20260413T080000Z\r\n"
      "RDATE;TZID=Europe/Berlin:20260325T150000\r\n"
      "RDATE;VALUE=PERIOD:20260327T140000Z/20260327T150000Z,20260328T140000Z/PT1H\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260316T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20260316T120000\r\nDTEND;TZID=Europe/Berlin:20260316T130000\r\n"
      "LOCATION:Garten\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID:20260420T080000Z\r\nDTSTART:20260420T080000Z\r\n"
      "STATUS:CANCELLED\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20260301\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
      "SUMMARY:Days\r\nEXDATE;VALUE=DATE:20260303\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::vector<CalendarEvent> events = parse_ics_events(text, "a", "", kNow, "Europe/Berlin");
  ASSERT_EQ(events.size(), 2u);
  // 10:00 in Berlin is 09:00Z on 9 March and 08:00Z on 6 April. The cancelled override of 20 April
  // is turned into an excluded date and does not appear among the overrides.
  EXPECT_EQ(events[0].exdates_json,
            R"(["2026-03-09T09:00:00Z","2026-04-06T08:00:00Z","2026-04-13T08:00:00Z",)"
            R"("2026-04-20T08:00:00Z"])");
  // The override has no SUMMARY and takes the master's title, "Weekly".
  EXPECT_EQ(events[0].overrides_json,
            R"([{"endUtc":"2026-03-16T12:00:00Z","location":"Garten","recurrenceId":"2026-03-16T09:00:00Z",)"
            R"("startUtc":"2026-03-16T11:00:00Z","title":"Weekly"}])");
  // Of a PERIOD value only the start is kept, whether its end was a time or a duration.
  EXPECT_EQ(events[0].rdates_json,
            R"(["2026-03-25T14:00:00Z","2026-03-27T14:00:00Z","2026-03-28T14:00:00Z"])");
  EXPECT_EQ(events[0].time_zone, "Europe/Berlin");
  // An excluded date gets the same 09:00 UTC as a date start, so it equals the occurrence it
  // removes.
  EXPECT_EQ(events[1].exdates_json, R"(["2026-03-03T09:00:00Z"])");
  EXPECT_FALSE(events[1].time_zone);  // day events have no zone

  // The export writes the zoned series in its zone, with that zone's VTIMEZONE before it,
  // whatever the user's zone is.
  const std::string written = write_ics_calendar(events, kNow, "America/New_York");
  EXPECT_NE(written.find("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"), std::string::npos) << written;
  // With the colon this finds a VTIMEZONE's own TZID line, not a TZID parameter, which is written
  // with an equals sign.
  EXPECT_EQ(written.find("TZID:America/New_York"), std::string::npos) << written;
  EXPECT_LT(written.find("END:VTIMEZONE"), written.find("BEGIN:VEVENT"));
  EXPECT_NE(written.find("DTSTART;TZID=Europe/Berlin:20260302T100000\r\n"
                         "DTEND;TZID=Europe/Berlin:20260302T110000\r\n"),
            std::string::npos)
      << written;
  // Whatever form the exceptions came in, they are written one per line in the zone of the series.
  // The 13 April value arrived as 080000Z and leaves as 100000 Berlin time, and the period of 27
  // March leaves as a plain time.
  EXPECT_NE(written.find("EXDATE;TZID=Europe/Berlin:20260309T100000\r\n"
                         "EXDATE;TZID=Europe/Berlin:20260406T100000\r\n"
                         "EXDATE;TZID=Europe/Berlin:20260413T100000\r\n"
                         "EXDATE;TZID=Europe/Berlin:20260420T100000\r\n"
                         "RDATE;TZID=Europe/Berlin:20260325T150000\r\n"
                         "RDATE;TZID=Europe/Berlin:20260327T150000\r\n"),
            std::string::npos)
      << written;
  // The override becomes a VEVENT of its own again, now with the title it had inherited.
  EXPECT_NE(written.find("RECURRENCE-ID;TZID=Europe/Berlin:20260316T100000\r\n"
                         "DTSTAMP:20300102T030405Z\r\n"
                         "DTSTART;TZID=Europe/Berlin:20260316T120000\r\n"
                         "DTEND;TZID=Europe/Berlin:20260316T130000\r\nSUMMARY:Weekly\r\n"
                         "LOCATION:Garten\r\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("EXDATE;VALUE=DATE:20260303\r\n"), std::string::npos) << written;
  const std::vector<CalendarEvent> back = parse_ics_events(written, "a", "", kNow, "Europe/Berlin");
  ASSERT_EQ(back.size(), 2u);
  // The text differs from the first one, but the fields read from it must be equal; otherwise each
  // export and import would change the series.
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].exdates_json, events[i].exdates_json);
    EXPECT_EQ(back[i].overrides_json, events[i].overrides_json);
    EXPECT_EQ(back[i].rdates_json, events[i].rdates_json);
    EXPECT_EQ(back[i].time_zone, events[i].time_zone);
  }
  // A series without a zone of its own is written in the user's; single events in UTC.
  CalendarEvent floating = events[0];
  floating.time_zone.reset();
  CalendarEvent single = timed("s", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z");
  single.time_zone = "Europe/Berlin";
  const std::string users = write_ics_calendar({floating, single}, kNow, "America/New_York");
  // 09:00Z on 2 March is 04:00 in New York, which is still on winter time then.
  EXPECT_NE(users.find("DTSTART;TZID=America/New_York:20260302T040000\r\n"), std::string::npos) << users;
  EXPECT_NE(users.find("DTSTART:20260302T090000Z\r\n"), std::string::npos) << users;
  // The single event names Berlin as its zone but is written in UTC, so no VTIMEZONE for Berlin is
  // needed.
  EXPECT_EQ(users.find("TZID:Europe/Berlin"), std::string::npos) << users;
  // A new series anchored in a zone carries its exceptions in that zone too.
  std::optional<std::string> dav = write_ics_event_for_dav(events[0], kNow, "Europe/Berlin");
  ASSERT_TRUE(dav);
  EXPECT_NE(dav->find("EXDATE;TZID=Europe/Berlin:20260406T100000\r\n"), std::string::npos) << *dav;
  EXPECT_NE(dav->find("RECURRENCE-ID;TZID=Europe/Berlin:20260316T100000\r\n"), std::string::npos);
  EXPECT_NE(dav->find("DTSTART;TZID=Europe/Berlin:20260316T120000\r\n"), std::string::npos);
}

// A moved series moves its EXDATEs and its overrides' times by the same wall-clock time,
// in the server's text (zoned, UTC and date values) and in the row.
TEST(SeriesExceptions, MoveWithTheSeries) {
  // The new times are UTC instants, as the row stores them, while the wanted lines are in whatever
  // form the server used.
  struct Case {
    const char* name;
    std::string server;
    const char* new_start;
    const char* new_end;
    bool all_day;
    std::vector<std::string> want;  // lines the merged text holds
  };
  const std::string override_ =
      "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260316T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20260316T140000\r\nSUMMARY:Later\r\nEND:VEVENT\r\n";
  // In the first case the start goes from 10:00 to 11:00 in Berlin, and each exception moves by
  // that hour on the clock, in March and in April alike. In the second, a period with a length
  // keeps its PT1H, while one with an end time has both ends moved. In the third, the stored
  // 09:00Z starts lie two days apart, so 9 March becomes 11 March.
  const std::vector<Case> cases = {
      {"zoned, an hour later across the change to summer time",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nDTSTART;TZID=Europe/Berlin:20260302T100000\r\n"
       "DTEND;TZID=Europe/Berlin:20260302T110000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:S\r\n"
       "EXDATE;TZID=Europe/Berlin:20260309T100000,20260406T100000\r\nEXDATE:20260413T080000Z\r\n"
       "RDATE;TZID=Europe/Berlin:20260325T150000\r\n"
       "END:VEVENT\r\n" + override_ + "END:VCALENDAR\r\n",
       "2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", false,
       {"DTSTART;TZID=Europe/Berlin:20260302T110000",
        "EXDATE;TZID=Europe/Berlin:20260309T110000,20260406T110000", "EXDATE:20260413T090000Z",
        "RDATE;TZID=Europe/Berlin:20260325T160000",
        "RECURRENCE-ID;TZID=Europe/Berlin:20260316T110000",
        "DTSTART;TZID=Europe/Berlin:20260316T150000"}},
      {"UTC, a day earlier",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nDTSTART:20260302T090000Z\r\n"
       "RRULE:FREQ=WEEKLY\r\nSUMMARY:S\r\nEXDATE:20260309T090000Z\r\n"
       "RDATE;VALUE=PERIOD:20260311T120000Z/PT1H,20260312T120000Z/20260312T130000Z\r\nEND:VEVENT\r\n"
       "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID:20260316T090000Z\r\nDTSTART:20260316T130000Z\r\n"
       "END:VEVENT\r\nEND:VCALENDAR\r\n",
       "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", false,
       {"EXDATE:20260308T090000Z", "RECURRENCE-ID:20260315T090000Z", "DTSTART:20260315T130000Z",
        "RDATE;VALUE=PERIOD:20260310T120000Z/PT1H,20260311T120000Z/20260311T130000Z"}},
      {"dates, two days later",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nDTSTART;VALUE=DATE:20260302\r\n"
       "RRULE:FREQ=WEEKLY\r\nSUMMARY:S\r\nEXDATE;VALUE=DATE:20260309\r\nEND:VEVENT\r\n"
       "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID;VALUE=DATE:20260316\r\n"
       "DTSTART;VALUE=DATE:20260317\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       "2026-03-04T09:00:00Z", "2026-03-05T09:00:00Z", true,
       {"EXDATE;VALUE=DATE:20260311", "RECURRENCE-ID;VALUE=DATE:20260318",
        "DTSTART;VALUE=DATE:20260319"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CalendarEvent base = parse_ics_events(c.server, "a", "", kNow, "Europe/Berlin").at(0);
    CalendarEvent edit = base;
    edit.start_utc = c.new_start;
    edit.end_utc = c.new_end;
    edit.all_day = c.all_day;
    // The merge does not get the base event, so the old start has to come from the server's text.
    std::optional<std::string> merged = merge_ics_event(c.server, edit, kNow, kEventTime);
    ASSERT_TRUE(merged);
    for (const std::string& l : c.want) {
      // The line breaks on both sides make this match a whole line. That works because no wanted
      // line is long enough to be folded; the longest has 74 octets.
      EXPECT_NE(merged->find("\r\n" + l + "\r\n"), std::string::npos) << l << "\n" << *merged;
    }
    // Read again, the row holds the same exceptions as the one moved in place.
    CalendarEvent local = edit;
    // At this point the copy has the new start but still the old exceptions. The distance is the
    // difference between its start and that of base, measured in the given zone.
    shift_series_exceptions(local, base, "Europe/Berlin");
    const CalendarEvent reread = parse_ics_events(*merged, "a", "", kNow, "Europe/Berlin").at(0);
    EXPECT_EQ(local.exdates_json, reread.exdates_json);
    EXPECT_EQ(local.overrides_json, reread.overrides_json);
    EXPECT_EQ(local.rdates_json, reread.rdates_json);
  }
  // A title edit moves nothing; an edit that brings its own exceptions keeps them.
  const std::string server = cases[1].server;
  const CalendarEvent base = parse_ics_events(server, "a", "", kNow).at(0);
  CalendarEvent renamed = base;
  renamed.title = "T";
  // The mask names the title alone, so the excluded date stays at 9 March.
  EXPECT_NE(merge_ics_event(server, renamed, kNow, kEventTitle)->find("\r\nEXDATE:20260309T090000Z\r\n"),
            std::string::npos);
  CalendarEvent own = base;
  own.start_utc = "2026-03-01T09:00:00Z";
  own.exdates_json = R"(["2026-03-22T09:00:00Z"])";
  // The start moved back a day, but the list differs from the one in base and is taken as already
  // meant for the new start. Shifting it would exclude 21 March instead of 22 March.
  shift_series_exceptions(own, base, "Europe/Berlin");
  EXPECT_EQ(own.exdates_json, R"(["2026-03-22T09:00:00Z"])");
}

TEST(WriteIcs, RecordFieldsAndServerUids) {
  // The id has the form the parser gives to events of account a1. The writer takes the prefix off
  // and sends the bare server UID, without adding a domain, so the same item is found again.
  CalendarEvent e = timed("ics-a1-server-uid-7", "2024-07-01T10:00:00Z", "2024-07-01T11:00:00Z");
  e.title = "Review";
  e.rrule = "FREQ=WEEKLY;BYDAY=MO";
  e.categories_json = R"(["Work","a,b"])";
  e.url = "https://example.org/e";
  e.is_private = true;
  e.reminder_minutes = 10;
  const std::string text = write_ics_calendar({e}, kNow);
  EXPECT_NE(text.find("\r\nUID:server-uid-7\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\nCATEGORIES:Work,a\\,b\r\n"
                      "URL:https://example.org/e\r\nCLASS:PRIVATE\r\nBEGIN:VALARM\r\n"
                      "ACTION:DISPLAY\r\nDESCRIPTION:Erinnerung\r\nTRIGGER:-PT10M\r\n"
                      "END:VALARM\r\nEND:VEVENT\r\n"),
            std::string::npos)
      << text;
  // What we write reads back to the same record fields.
  auto back = parse_ics_events(text, "a1", "", kNow);
  ASSERT_EQ(back.size(), 1u);
  // Here the id does survive, because prefix and account are removed on writing and added again on
  // reading.
  EXPECT_EQ(back[0].id, e.id);
  EXPECT_EQ(back[0].rrule, e.rrule);
  EXPECT_EQ(back[0].categories_json, e.categories_json);
  EXPECT_EQ(back[0].reminder_minutes, 10);
  EXPECT_TRUE(back[0].is_private);

  // An all-day event whose end is not after its start still gets an exclusive end date.
  CalendarEvent day = timed("d", "2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z");
  day.all_day = true;
  const std::string day_text = write_ics_calendar({day}, kNow);
  // DTEND names the first day after the event, so a DTEND of 1 May would leave it no day at all; 2
  // May makes it one day long.
  EXPECT_NE(day_text.find("DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240502\r\n"),
            std::string::npos);
  // A timed event stored with a bare date writes it as a date.
  CalendarEvent bare = timed("b", "2024-05-01", "2024-05-02");
  EXPECT_NE(write_ics_calendar({bare}, kNow).find("DTSTART;VALUE=DATE:20240501\r\n"),
            std::string::npos);

  // For a server, a time we cannot read is never replaced by the current one.
  EXPECT_FALSE(write_ics_event_for_dav(timed("x", "soon", "2024-05-01T10:00:00Z"), kNow));
  EXPECT_FALSE(write_ics_event_for_dav(timed("x", "2024-05-01T10:00:00Z", ""), kNow));
  EXPECT_TRUE(write_ics_event_for_dav(timed("x", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"), kNow));
}

// Only the fields an edit changed are written; the rest stays as the server had it. A
// reminder switched off takes the alarm it was read from, and only that one.
TEST(MergeIcs, WritesOnlyTheChangedFields) {
  // The start is zoned, the length is a DURATION and there are two alarms, so anything rewritten
  // without need would show in the comparison below.
  const std::string server =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20200101T000000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20240701T100000\r\nDURATION:PT1H\r\nSUMMARY:Old\r\n"
      "LOCATION:Room\r\nEXDATE;TZID=Europe/Berlin:20240708T100000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  CalendarEvent base = parse_ics_events(server, "a", "", kNow).at(0);
  // The reminder comes from the first alarm, five minutes before, and not from the e-mail alarm a
  // day before.
  ASSERT_EQ(base.reminder_minutes, 5);
  CalendarEvent edit = base;
  edit.title = "New";
  edit.reminder_minutes.reset();
  // The mask is computed by comparing the event as read with the edited one, and it then decides
  // what the merge may write.
  const unsigned fields = changed_event_fields(base, edit);
  EXPECT_EQ(fields, unsigned{kEventTitle | kEventReminder});
  std::optional<std::string> merged = merge_ics_event(server, edit, kNow, fields);
  ASSERT_TRUE(merged);
  // A changed property is taken from its old place and written after DTSTAMP, which is why SUMMARY
  // now stands before DTSTART. The start keeps its zone and DURATION is not turned into a DTEND.
  // The five-minute alarm is gone and the e-mail alarm is left.
  EXPECT_EQ(*merged,
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20300102T030405Z\r\n"
            "SUMMARY:New\r\n"
            "DTSTART;TZID=Europe/Berlin:20240701T100000\r\nDURATION:PT1H\r\n"
            "LOCATION:Room\r\nEXDATE;TZID=Europe/Berlin:20240708T100000\r\n"
            "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
  // Nothing changed: nothing but DTSTAMP is touched.
  EXPECT_EQ(changed_event_fields(base, base), 0u);

  // A changed item renews LAST-MODIFIED; a new time also raises SEQUENCE, a new title not.
  const std::string stamped =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSEQUENCE:3\r\n"
      "LAST-MODIFIED:20200101T000000Z\r\nDTSTART:20240701T100000Z\r\nSUMMARY:Old\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  CalendarEvent moved = parse_ics_events(stamped, "a", "", kNow).at(0);
  moved.start_utc = "2024-07-01T11:00:00Z";
  moved.end_utc = "2024-07-01T12:00:00Z";
  std::optional<std::string> bumped = merge_ics_event(stamped, moved, kNow, kEventTime);
  ASSERT_TRUE(bumped);
  EXPECT_NE(bumped->find("\r\nSEQUENCE:4\r\nLAST-MODIFIED:20300102T030405Z\r\n"),
            std::string::npos)
      << *bumped;
  // This is the same event with the moved times, but the mask allows only the title. The new start
  // is therefore ignored and SEQUENCE stays at 3.
  std::optional<std::string> renamed = merge_ics_event(stamped, moved, kNow, kEventTitle);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->find("\r\nSEQUENCE:3\r\nLAST-MODIFIED:20300102T030405Z\r\n"),
            std::string::npos)
      << *renamed;
}

TEST(MergeIcs, ReplacesOnlyManagedPropertiesOfTheMaster) {
  const std::string server =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:srv-1\r\nDTSTAMP:20200101T000000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20240701T100000\r\nDURATION:PT1H\r\nSUMMARY:Old\r\n"
      "DESCRIPTION:Old text\r\nX-CUSTOM:keep me\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT5M\r\nDESCRIPTION:alarm text\r\nEND:VALARM\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:srv-1\r\nRECURRENCE-ID:20240708T080000Z\r\nDTSTART:20240708T090000Z\r\n"
      "SUMMARY:Override stays\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Called without a mask, the merge writes all the fields it manages. The event has no
  // description, so the server's DESCRIPTION is removed, and DURATION gives way to a DTEND, as the
  // two may not stand together.
  CalendarEvent e = timed("ics-a1-srv-1", "2024-07-01T09:00:00Z", "2024-07-01T10:00:00Z");
  e.title = "New";
  // The existing alarm is changed in place: its TRIGGER becomes -PT30M, while its action and its
  // own DESCRIPTION stay.
  e.reminder_minutes = 30;
  std::optional<std::string> merged = merge_ics_event(server, e, kNow);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
            "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nUID:srv-1\r\nDTSTAMP:20300102T030405Z\r\n"
            // Moved, and written in the zone the server's start was in (09:00 UTC is
            // 11:00 summer time in Berlin), so its rule and exceptions keep their meaning.
            "DTSTART;TZID=Europe/Berlin:20240701T110000\r\n"
            "DTEND;TZID=Europe/Berlin:20240701T120000\r\nSUMMARY:New\r\n"
            "X-CUSTOM:keep me\r\n"
            "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
            "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT30M\r\nDESCRIPTION:alarm text\r\nEND:VALARM\r\n"
            "END:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:srv-1\r\nRECURRENCE-ID:20240708T080000Z\r\nDTSTART:20240708T090000Z\r\n"
            "SUMMARY:Override stays\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // A calendar without a VEVENT offers nothing to merge into, and "later" is not a time. Both give
  // an empty optional, so the caller must check before it sends anything.
  EXPECT_FALSE(merge_ics_event("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", e, kNow));
  EXPECT_FALSE(merge_ics_event(server, timed("x", "later", "2024-07-01T10:00:00Z"), kNow));
}

}  // namespace
}  // namespace corvane::groupware

namespace corvane::groupware {
namespace {

// Written lines are folded at 75 octets, never inside a UTF-8 character, and read back
// whole; short lines stay as they are.
TEST(ContentLines, FoldedAt75OctetsOnWrite) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t pieces;
  };
  // The limit counts octets, not characters. "SUMMARY:" has 8, so 67 letters fill a line exactly
  // and one more starts a second. The photo line has 1027: the first piece takes 75 and the others
  // 74 each beside their leading space, so the remaining 952 need 13 more, 14 in all.
  const std::vector<Case> cases = {
      {"short", "SUMMARY:kurz", 1},
      {"exactly 75 octets", "SUMMARY:" + std::string(67, 'a'), 1},
      {"76 octets", "SUMMARY:" + std::string(68, 'a'), 2},
      {"umlauts across every boundary", "DESCRIPTION:" + [] {
         // The line has 12 + 200 octets. The first piece holds 31 umlauts and ends at 74, since a
         // 32nd would be cut in half; the next holds 37 and the last 32.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "ä";
         return s;
       }(), 3},
      {"four-octet characters", "SUMMARY:" + [] {
         // With 8 + 160 octets, the first piece ends at 72 after 16 characters, the second takes
         // 18 and the third the remaining 6.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "😀";
         return s;
       }(), 3},
      {"a long photo", "PHOTO;ENCODING=b;TYPE=JPEG:" + std::string(1000, 'Q'), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_content_line(out, c.line);
    // The loop below relies on this: with a CRLF at the end, each search finds one and the
    // position moves forward until it reaches the end.
    ASSERT_TRUE(out.ends_with("\r\n"));
    std::size_t pieces = 0, at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find("\r\n", at);
      const std::string piece = out.substr(at, end - at);
      // The size includes the leading space of a continuation but not the CRLF.
      EXPECT_LE(piece.size(), kMaxContentLineOctets) << piece;
      EXPECT_TRUE(unicode::is_valid_utf8(piece)) << piece;
      if (pieces > 0) EXPECT_EQ(piece[0], ' ');
      ++pieces;
      at = end + 2;
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(unfold_content_lines(out), std::vector<std::string>({c.line}));
  }
  // A whole calendar with a long title reads back with it.
  CalendarEvent e = timed("long", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z");
  e.title = std::string(50, 'x') + "äöü, und noch viel mehr Text, der über die Zeile hinausgeht";
  const std::string written = write_ics_calendar({e}, kNow, "UTC");
  // Makes sure that the title really was folded; otherwise the comparison after it would say
  // nothing about folding.
  EXPECT_NE(written.find("\r\n "), std::string::npos);
  EXPECT_EQ(parse_ics_events(written, "a1", "", kNow, "UTC").at(0).title, e.title);
}

}  // namespace
}  // namespace corvane::groupware
