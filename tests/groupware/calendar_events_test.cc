/*
 * Drives the calendar event store and its JSON form from both ends. Events are parsed from JSON or
 * built by a helper, go in through the upsert, and come back through the typed queries, the JSON
 * listing or raw SQL that shows what a column really holds. The raw SQL also plants values that
 * the upsert would not write, to show which damaged columns are tolerated. Accounts a1 and a2 must
 * already exist in the fixture's store, because an event of an unknown account is refused by the
 * foreign key.
 */
#include "groupware/calendar_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "groupware_fixture.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

class CalendarEventsTest : public testing::GroupwareStoreTest {
 protected:
  // Fills just enough for a valid row. The end equals the start, so these events have no length,
  // and fields not set here keep the struct's defaults.
  CalendarEvent event(std::string id, std::string account, std::string start,
                      std::optional<std::string> href = std::nullopt) {
    CalendarEvent e;
    e.id = std::move(id);
    e.account_id = std::move(account);
    e.remote_href = std::move(href);
    // Reads e.id, not the parameter, which has been moved from by now.
    e.title = "Title " + e.id;
    e.start_utc = start;
    e.end_utc = start;
    return e;
  }
  // A fatal failure in here ends this helper only; the calling test goes on with its next
  // statement.
  void upsert(const CalendarEvent& e) {
    Status s = upsert_calendar_event(*db_, e);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // Keeps the order the query returns, which the ordering test relies on. It returns a value, so
  // it cannot use ASSERT; a failed query is recorded and gives an empty list.
  std::vector<std::string> ids() {
    auto all = query_calendar_events(*db_);
    EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error().text());
    std::vector<std::string> out;
    if (all.ok()) for (const auto& e : *all) out.push_back(e.id);
    return out;
  }
};

// The input holds the five required keys and one unknown key, which is ignored rather than
// refused.
TEST_F(CalendarEventsTest, MinimalJsonIsStoredWithDefaultsAndListedWithEveryKey) {
  auto e = calendar_event_from_json(json::parse(
      R"({"id":"e1","accountId":"a1","title":"T","startUtc":"2024-01-01T10:00:00+00:00",
          "endUtc":"2024-01-01T11:00:00+00:00","unknown":5})"));
  ASSERT_TRUE(e.ok()) << e.error().text();
  upsert(*e);
  // The schema's colour default never applies: every insert binds all columns.
  EXPECT_EQ(value("SELECT color FROM calendar_events"), "");
  // In SQL || joins text, so "00" means that both flags are 0; it is not a logical or.
  EXPECT_EQ(value("SELECT all_day || is_private FROM calendar_events"), "00");
  auto listed = list_events(db_);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // Compares the written text and not parsed JSON, so the order of the keys counts too. Absent
  // optional fields appear as null, while plain strings appear as "".
  EXPECT_EQ(corvane::json::write_compact(*listed),
            R"([{"id":"e1","accountId":"a1","remoteHref":null,"title":"T","description":"",)"
            R"("location":"","startUtc":"2024-01-01T10:00:00+00:00",)"
            R"("endUtc":"2024-01-01T11:00:00+00:00","allDay":false,"color":"",)"
            R"("calendarSlug":null,"rrule":null,"attendeesJson":null,"categoriesJson":null,)"
            R"("reminderMinutes":null,"showAs":null,"organizer":null,"url":null,)"
            R"("isPrivate":false,"exdatesJson":null,"overridesJson":null,"rdatesJson":null,)"
            R"("timeZone":null}])");
}

// Each field that the minimal event left at its default gets another value here, so one lost on
// the way to the store or through JSON makes the record differ.
TEST_F(CalendarEventsTest, FullRecordRoundTripsThroughStoreAndJson) {
  CalendarEvent e = event("e1", "a1", "2024-01-01T10:00:00+00:00", "https://dav/x.ics");
  e.description = "d";
  e.location = "l";
  e.all_day = true;
  e.color = "#2563EB";
  e.calendar_slug = "work";
  e.rrule = "FREQ=WEEKLY";
  e.attendees_json = R"([{"email":"x@y"}])";
  e.categories_json = R"(["a"])";
  // Negative on purpose: the reminder is a signed number and must come back with its sign.
  e.reminder_minutes = -15;
  e.show_as = "busy";
  e.organizer = "o@example.org";
  e.url = "https://example.org";
  e.is_private = true;
  e.exdates_json = R"(["2024-01-08T10:00:00Z"])";
  e.overrides_json = R"([{"recurrenceId":"2024-01-15T10:00:00Z","startUtc":"2024-01-15T12:00:00Z"}])";
  e.rdates_json = R"(["2024-01-20T10:00:00Z"])";
  e.time_zone = "Europe/Berlin";
  upsert(e);
  auto loaded = load_calendar_event(*db_, "e1");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**loaded, e);
  auto back = calendar_event_from_json(json::parse(corvane::json::write_compact(calendar_event_to_json(e))));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, e);
  // An unknown id is a successful answer without an event, not an error.
  auto none = load_calendar_event(*db_, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(CalendarEventJson, RefusalsNameTheKey) {
  // The inside of a valid object without its braces, so that a case can append a single bad key
  // and close it.
  const std::string base =
      R"("id":"e","accountId":"a","title":"t","startUtc":"s","endUtc":"e")";
  struct Case {
    std::string name, extra_or_object, want;
  };
  // The first two cases spell out the object because base already holds the required keys intact.
  // Defaults stand in for absent keys only: a null description or allDay is refused. 2147483648 is
  // 2^31, one above the largest signed 32-bit number, so it fails as a value out of range, while
  // 1.5 fails as the wrong type.
  const std::vector<Case> cases = {
      {"missing title", R"({"id":"e","accountId":"a","startUtc":"s","endUtc":"e"})",
       "missing field `title`"},
      {"null id", R"({"id":null,"accountId":"a","title":"t","startUtc":"s","endUtc":"e"})",
       "invalid type for `id`: expected a string"},
      {"null description", "{" + base + R"(,"description":null})",
       "invalid type for `description`: expected a string"},
      {"null allDay", "{" + base + R"(,"allDay":null})",
       "invalid type for `allDay`: expected a boolean"},
      {"number as isPrivate", "{" + base + R"(,"isPrivate":1})",
       "invalid type for `isPrivate`: expected a boolean"},
      {"reminder beyond 32 bits", "{" + base + R"(,"reminderMinutes":2147483648})",
       "invalid value for `reminderMinutes`: expected an integer from -2147483648 to 2147483647"},
      {"fractional reminder", "{" + base + R"(,"reminderMinutes":1.5})",
       "invalid type for `reminderMinutes`: expected an integer"},
      {"rrule of the wrong type", "{" + base + R"(,"rrule":[]})",
       "invalid type for `rrule`: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = calendar_event_from_json(json::parse(c.extra_or_object));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), c.want);
  }
}

// An event finds its stored row by id or by account and href together. Whichever matches, the
// row's id and account stay, and the event's other data replaces what was there.
TEST_F(CalendarEventsTest, UpsertKeepsIdAccountAndHrefOfTheStoredRow) {
  upsert(event("e1", "a1", "2024-01-01T10:00:00+00:00", "/cal/1.ics"));
  // A new id with a known (account, href) pair updates the stored row.
  CalendarEvent again = event("other", "a1", "2024-02-01T10:00:00+00:00", "/cal/1.ics");
  again.title = "moved";
  upsert(again);
  EXPECT_EQ(ids(), std::vector<std::string>({"e1"}));
  EXPECT_EQ(value("SELECT title || start_utc FROM calendar_events"),
            "moved2024-02-01T10:00:00+00:00");
  // The same href in another account is another event.
  upsert(event("e2", "a2", "2024-03-01T10:00:00+00:00", "/cal/1.ics"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 2);
  // No href keeps the stored one; an update never moves the row to another account.
  upsert(event("e1", "a2", "2024-01-05T10:00:00+00:00"));
  EXPECT_EQ(value("SELECT account_id || remote_href FROM calendar_events WHERE id = 'e1'"),
            "a1/cal/1.ics");
  // The empty href is stored as given and looks up nothing.
  upsert(event("e1", "a1", "2024-01-05T10:00:00+00:00", ""));
  // SQL NULL would show as "<null>", so the empty result proves that an empty text replaced the
  // old href.
  EXPECT_EQ(value("SELECT remote_href FROM calendar_events WHERE id = 'e1'"), "");
}

// The database's own message reaches the caller unchanged.
TEST_F(CalendarEventsTest, UnknownAccountFailsWithTheForeignKeyTextAndStoresNothing) {
  Status s = upsert_calendar_event(*db_, event("e1", "ghost", "2024-01-01T10:00:00+00:00"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 0);
}

TEST_F(CalendarEventsTest, ListIsInStartTextOrderAndReadsDamagedFlags) {
  // Stored in neither time nor id order, so the expected order can only come from the sort on the
  // start text.
  upsert(event("late", "a2", "2024-05-01T08:00:00+00:00"));
  upsert(event("early", "a1", "2023-12-31T23:59:59+00:00"));
  upsert(event("mid", "a1", "2024-01-01T00:00:00.500+00:00"));
  EXPECT_EQ(ids(), std::vector<std::string>({"early", "mid", "late"}));

  // SQLite keeps text that is no number even in an integer column, which is how such a value can
  // get into the row.
  exec("UPDATE calendar_events SET is_private = 'yes' WHERE id = 'mid'");
  auto all = query_calendar_events(*db_);
  ASSERT_TRUE(all.ok()) << all.error().text();
  // Index 1 is "mid" in start order. A damaged is_private reads as false, whereas a damaged
  // all_day, below, fails the whole list.
  EXPECT_FALSE((*all)[1].is_private);

  exec("UPDATE calendar_events SET all_day = 'yes' WHERE id = 'late'");
  auto broken = list_events(db_);
  ASSERT_FALSE(broken.ok());
  // The index counts from 0 in the order of the listed keys: id is 0, startUtc 6, endUtc 7 and
  // allDay 8.
  EXPECT_EQ(broken.error().text(), "Invalid column type Text at index: 8, name: all_day");

  // Repairs all_day first, so that only the reminder can fail the query. 4294967296 is 2^32, whose
  // low 32 bits are zero: cut to 32 bits it would pass as a reminder of 0.
  exec("UPDATE calendar_events SET all_day = 0, reminder_minutes = 4294967296 WHERE id = 'late'");
  EXPECT_FALSE(query_calendar_events(*db_).ok());
}

}  // namespace
}  // namespace corvane::groupware
