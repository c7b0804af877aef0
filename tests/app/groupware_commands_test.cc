// The groupware commands through the dispatcher: argument checks, window rules, and the
// JSON the frontend receives (key order and nulls as written on the wire).
#include <gtest/gtest.h>

#include <string>

#include "app/commands.h"
#include "app_fixture.h"
#include "core/json.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::AppFixture;

// The tests store rows directly with the groupware upserts, then call a command under a window
// label and compare the answer's value or error text. The fixture lays down account a1 first,
// because the stored events and contacts name it as their owner. The label passed to a call
// decides the outcome: main gets full answers, while the two labels here are refused some commands
// or receive trimmed data. A test keeps its own fixture, so the row counts it checks come from its
// own inserts.
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";
const std::string kReader = "reader-0123456789abcdef0123456789abcdef";

class GroupwareCommands : public ::testing::Test {
 protected:
  // The expected error texts are the English ones, so the language has to be cached before a
  // command runs.
  GroupwareCommands() : fx_(false) {
    storage::cache_ui_language("en");
    fx_.exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
             "('a1', 'imap_smtp', 'One', 'one@example.org', '#111111')");
  }
  // The cached language lives outside the fixture object, so it is reset here to keep English from
  // carrying over into later tests of the same process.
  ~GroupwareCommands() override { storage::reset_ui_language_cache_for_testing(); }

  AppFixture fx_;
};

TEST_F(GroupwareCommands, ListEventsWritesEveryKeyInOrder) {
  groupware::CalendarEvent e;
  e.id = "e1";
  e.account_id = "a1";
  e.title = "Standup";
  e.start_utc = "2024-01-01T09:00:00+00:00";
  e.end_utc = "2024-01-01T09:15:00+00:00";
  e.reminder_minutes = 10;
  ASSERT_TRUE(groupware::upsert_calendar_event(*fx_.state().db, e).ok());
  CommandAnswer a = fx_.call("main", "list_events", json::object());
  ASSERT_TRUE(a.ok) << a.error;
  // Comparing the written text pins key order and nulls together: fields left unset come out as
  // null, but description, location and color as empty strings.
  EXPECT_EQ(corvane::json::write_compact(a.value),
            R"([{"id":"e1","accountId":"a1","remoteHref":null,"title":"Standup",)"
            R"("description":"","location":"","startUtc":"2024-01-01T09:00:00+00:00",)"
            R"("endUtc":"2024-01-01T09:15:00+00:00","allDay":false,"color":"",)"
            R"("calendarSlug":null,"rrule":null,"attendeesJson":null,"categoriesJson":null,)"
            R"("reminderMinutes":10,"showAs":null,"organizer":null,"url":null,"isPrivate":false,)"
            R"("exdatesJson":null,"overridesJson":null,"rdatesJson":null,"timeZone":null}])");
  CommandAnswer from_compose = fx_.call(kCompose, "list_events", json::object());
  EXPECT_EQ(from_compose.error, "Disallowed call from a restricted window.");
}

// With a span, the list holds the events that occur in it, each with its occurrences
// there as the backend expands them; without one it stays the whole stored list.
TEST_F(GroupwareCommands, ListEventsInASpanCarriesTheOccurrences) {
  // Four weekly starts from 2 March give 2, 9, 16 and 23 March. The excluded 9 March still uses up
  // one of the four, so three occurrences remain and 30 March is not added.
  groupware::CalendarEvent series;
  series.id = "s1";
  series.account_id = "a1";
  series.title = "Jour fixe";
  series.start_utc = "2026-03-02T09:00:00Z";
  series.end_utc = "2026-03-02T10:00:00Z";
  series.rrule = "FREQ=WEEKLY;COUNT=4";
  series.time_zone = "Europe/Berlin";
  series.exdates_json = R"(["2026-03-09T09:00:00Z"])";
  // The copy needs its own id to be a second row. Without rule and exclusions it is a single event
  // in May, outside the span asked for below.
  groupware::CalendarEvent elsewhere = series;
  elsewhere.id = "e1";
  elsewhere.title = "Im Mai";
  elsewhere.start_utc = "2026-05-02T09:00:00Z";
  elsewhere.end_utc = "2026-05-02T10:00:00Z";
  elsewhere.rrule.reset();
  elsewhere.exdates_json.reset();
  ASSERT_TRUE(groupware::upsert_calendar_event(*fx_.state().db, series).ok());
  ASSERT_TRUE(groupware::upsert_calendar_event(*fx_.state().db, elsewhere).ok());

  // One bound carries milliseconds and the other does not; both forms are accepted.
  CommandAnswer a = fx_.call("main", "list_events",
                             {{"from", "2026-03-01T00:00:00.000Z"}, {"to", "2026-04-01T00:00:00Z"}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value.size(), 1u) << a.value.dump();
  EXPECT_EQ(a.value[0]["id"], "s1");
  EXPECT_EQ(a.value[0]["timeZone"], "Europe/Berlin");
  EXPECT_EQ(corvane::json::write_compact(a.value[0]["occurrences"]),
            R"([{"startUtc":"2026-03-02T09:00:00Z","endUtc":"2026-03-02T10:00:00Z","title":"Jour fixe",)"
            R"("location":"","recurrenceId":null},)"
            R"({"startUtc":"2026-03-16T09:00:00Z","endUtc":"2026-03-16T10:00:00Z","title":"Jour fixe",)"
            R"("location":"","recurrenceId":null},)"
            R"({"startUtc":"2026-03-23T09:00:00Z","endUtc":"2026-03-23T10:00:00Z","title":"Jour fixe",)"
            R"("location":"","recurrenceId":null}])");
  // Without a span the May event is back, so the filter above left the stored rows alone.
  EXPECT_EQ(fx_.call("main", "list_events", json::object()).value.size(), 2u);

  struct Bad {
    json args;
    std::string error;
  };
  // An unreadable bound is quoted alone, a missing one asks for both, and a reversed pair is
  // quoted whole.
  for (const Bad& b : {Bad{{{"from", "gestern"}, {"to", "2026-04-01T00:00:00Z"}}, "Invalid time span: gestern"},
                       Bad{{{"from", "2026-03-01T00:00:00Z"}}, "A time span needs its start and end (from, to)."},
                       Bad{{{"from", "2026-04-01T00:00:00Z"}, {"to", "2026-03-01T00:00:00Z"}},
                           "Invalid time span: 2026-04-01T00:00:00Z – 2026-03-01T00:00:00Z"}}) {
    SCOPED_TRACE(b.args.dump());
    CommandAnswer bad = fx_.call("main", "list_events", b.args);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, b.error);
  }
}

TEST_F(GroupwareCommands, ContactListsLeavePhotosOutWhereTheyAreNotShown) {
  groupware::Contact c;
  c.id = "c1";
  c.account_id = "a1";
  c.display_name = "Photo Person";
  // With a photo stored, a null in an answer means the command left it out.
  c.photo_data_url = "data:image/png;base64,AAAA";
  ASSERT_TRUE(groupware::upsert_contact(*fx_.state().db, c).ok());
  struct Case {
    std::string label, command;
    bool photo;
  };
  for (const Case& k : {Case{"main", "list_contacts", true}, Case{kCompose, "list_contacts", false},
                        Case{"main", "list_contacts_light", false},
                        Case{kCompose, "list_contacts_light", false}}) {
    SCOPED_TRACE(k.label + " " + k.command);
    // The padded lower-case query still finds "Photo Person".
    CommandAnswer a = fx_.call(k.label, k.command, {{"query", " photo "}});
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.value.size(), 1u);
    EXPECT_EQ(a.value[0]["photoDataUrl"].is_null(), !k.photo);
  }
  // A null query filters nothing, whereas the number below is refused as a wrong type.
  EXPECT_EQ(fx_.call("main", "list_contacts", {{"query", nullptr}}).value.size(), 1u);
  // The compose label may list contacts, the reader label may not.
  EXPECT_EQ(fx_.call(kReader, "list_contacts", json::object()).error,
            "Disallowed call from a restricted window.");
  EXPECT_EQ(fx_.call("main", "list_contacts_light", {{"query", 5}}).error,
            "invalid args `query` for command `list_contacts_light`: invalid type: integer, "
            "expected a string");
}

}  // namespace
}  // namespace corvane::app
