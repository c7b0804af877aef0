// The bodies our server takes for events, contacts and notes, and the two directions
// between rule texts and the server's recurrence objects.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "groupware/server_writes.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// FREQ decides whether there is a recurrence at all. The other parts fall back one by one: an
// unusable value becomes null, or 1 for the interval, and the rule as a whole is still accepted.
TEST(ServerWrites, RuleTextToRecurrence) {
  struct Case {
    std::string rule;
    json want;  // null: no recurrence
  };
  // Keys and values are trimmed and matched without regard to case, but the "RRULE:" prefix is
  // not: in "rrule:FREQ=DAILY" it stays part of the key, so no FREQ is found. A repeated prefix is
  // removed. INTERVAL=0 becomes 1, COUNT=-1 becomes null while COUNT=0 stays 0, and the blank
  // entry in BYDAY is dropped. UNTIL is cut to its date, and "2026" is too short to give one.
  const std::vector<Case> cases = {
      {"RRULE:FREQ=weekly;INTERVAL=0;BYDAY=mo, ,we;UNTIL=20260301T120000Z",
       {{"byDay", {"MO", "WE"}}, {"count", nullptr}, {"freq", "WEEKLY"}, {"interval", 1},
        {"until", "2026-03-01"}}},
      {"FREQ=DAILY;INTERVAL=3;COUNT=5", {{"byDay", nullptr}, {"count", 5}, {"freq", "DAILY"},
                                          {"interval", 3}, {"until", nullptr}}},
      {"FREQ=DAILY;COUNT=-1;COUNT=x", {{"byDay", nullptr}, {"count", nullptr}, {"freq", "DAILY"},
                                        {"interval", 1}, {"until", nullptr}}},
      {"FREQ=DAILY;COUNT=0;UNTIL=2026", {{"byDay", nullptr}, {"count", 0}, {"freq", "DAILY"},
                                          {"interval", 1}, {"until", nullptr}}},
      {"RRULE:RRULE: freq = monthly ;interval=+2", {{"byDay", nullptr}, {"count", nullptr},
                                                   {"freq", "MONTHLY"}, {"interval", 2},
                                                   {"until", nullptr}}},
      {"INTERVAL=2", nullptr},
      {"rrule:FREQ=DAILY", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // An empty result is turned into JSON null, so a single comparison covers both outcomes.
    std::optional<json> got = rrule_to_recurrence(c.rule);
    EXPECT_EQ(got ? *got : json(nullptr), c.want);
  }
}

TEST(ServerWrites, RecurrenceToRuleText) {
  struct Case {
    json recurrence;
    std::optional<std::string> want;
  };
  // Values that say nothing are left out: an interval of 1, a count of 0, an empty day list or
  // until. The frequency is trimmed and put in capitals, but day names keep their case, so "fr"
  // stays "fr", and the number 3 among them is skipped. A plain string is taken as a finished
  // rule: it is trimmed and keeps its prefix. Without a usable frequency, or for a number or null,
  // there is no rule.
  const std::vector<Case> cases = {
      {{{"freq", " weekly "}, {"interval", 1}, {"count", 0}, {"byDay", json::array()}, {"until", ""}},
       "FREQ=WEEKLY"},
      {{{"freq", "WEEKLY"}, {"interval", 2}, {"byDay", {"MO", 3, "fr"}}, {"count", 4}, {"until", "2026-03-01"}},
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,fr;COUNT=4;UNTIL=20260301"},
      {{{"freq", "  "}}, std::nullopt},
      {{{"interval", 2}}, std::nullopt},
      {json("  RRULE:FREQ=DAILY "), "RRULE:FREQ=DAILY"},
      {json(" "), std::nullopt},
      {json(5), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recurrence.dump());
    EXPECT_EQ(recurrence_to_rrule(c.recurrence), c.want);
  }
  // The two directions round-trip a date-only rule.
  const std::string rule = "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU;COUNT=3;UNTIL=20260301";
  // This holds because the text already has the form the writer produces: no prefix, capitals,
  // parts in the order FREQ, INTERVAL, BYDAY, COUNT, UNTIL, and a date without a time. A time in
  // UNTIL would be lost on the way.
  EXPECT_EQ(recurrence_to_rrule(*rrule_to_recurrence(rule)), rule);
}

TEST(ServerWrites, EventBody) {
  CalendarEvent e;
  e.title = "T";
  e.start_utc = "s";
  e.end_utc = "e";
  e.attendees_json = "[]";
  // Unreadable stored JSON becomes null in the body and does not stop the write.
  e.categories_json = "not json";
  e.rrule = "FREQ=DAILY";
  e.reminder_minutes = 15;
  // Colour and organizer are set to show that neither is sent: the expected text below has no key
  // for them.
  e.color = "#fff";
  e.organizer = "o@x";
  const json body = server_event_body(e);
  // The dump lists keys alphabetically, as nlohmann's default object sorts them, so the comparison
  // also shows that no extra key is present.
  EXPECT_EQ(body.dump(),
            R"({"allDay":false,"attendees":[],"calendarId":null,"categories":null,"description":"",)"
            R"("endUtc":"e","hrefName":null,"isPrivate":false,"location":"","recurrence":{"byDay":null,)"
            R"("count":null,"freq":"DAILY","interval":1,"until":null},"reminderMinutes":15,)"
            R"("sendInvitations":false,"showAs":null,"startUtc":"s","title":"T","url":null})");
  // One attendee is enough to turn sendInvitations on; the empty list above left it false.
  e.attendees_json = R"([{"email":"a@x"}])";
  EXPECT_TRUE(server_event_body(e)["sendInvitations"].get<bool>());
}

TEST(ServerWrites, ContactPhotoAndUrls) {
  struct Case {
    std::optional<std::string> photo;
    json want;
  };
  // Only an image data URL is passed on. A web address or a data URL of another type becomes null,
  // while an empty string stays an empty string and is not merged with the unset case.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr},
      {"", ""},
      {"https://example.org/p.png", nullptr},
      {"data:text/plain;base64,AAAA", nullptr},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo.value_or("<none>"));
    Contact ct;
    ct.photo_data_url = c.photo;
    EXPECT_EQ(server_contact_body(ct)["photo"], c.want);
  }
  Contact ct;
  ct.display_name = "N";
  ct.role = "Chef";
  // With no stored URL list, the website is trimmed and wrapped as a single entry of type "work".
  ct.website = "  example.org ";
  json body = server_contact_body(ct);
  EXPECT_EQ(body["urls"], json::parse(R"([{"type":"work","value":"example.org"}])"));
  EXPECT_EQ(body["fullName"], "N");
  EXPECT_EQ(body["title"], "Chef");
  // A stored list takes precedence: the website is still set but no longer appears.
  ct.urls_json = R"(["https://a"])";
  EXPECT_EQ(server_contact_body(ct)["urls"], json::parse(R"(["https://a"])"));
}

TEST(ServerWrites, NoteCategoryBlankIsNull) {
  NoteItem n;
  n.category = "  ";
  EXPECT_TRUE(server_note_body(n)["category"].is_null());
  // Trimming serves just to detect a blank category; one with text is sent with its surrounding
  // blanks.
  n.category = " Work ";
  EXPECT_EQ(server_note_body(n)["category"], " Work ");
}

}  // namespace
}  // namespace corvane::groupware
