// JMAP calendar events and contact cards mirrored from the scripted HTTPS server (Debian's
// Cyrus does not offer these capabilities): the requests sent, the rows stored, a session
// without the calendar capability, and a second run updating the same rows.
#include "sync/jmap_groupware.h"
#include "sync/jmap_mail_sync.h"

#include <gtest/gtest.h>

#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/event_changes.h"
#include "mail/write_back.h"
#include "support/fake_http_server.h"
#include "net/jmap/jmap_session.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// A scripted HTTP answer with status 200 and the given body.
json ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }
// Wraps one method response, a triple of name, arguments and call id, in the envelope that a JMAP
// server sends around its list of responses.
std::string answer(json response) {
  return json{{"methodResponses", json::array({std::move(response)})}, {"sessionState", "x"}}.dump();
}

// Each test scripts the server, runs the synchronisation and checks two sides: the requests that
// arrived, through posts(), and the rows that were stored. As the fixture needs the server's CA
// file, server_ has to stay declared before fx_.
class JmapGroupwareFakeTest : public ::testing::Test {
 protected:
  JmapGroupwareFakeTest() : fx_(server_.ca_file()) {
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "u@example.test";
    account_.username = "u";
    account_.server_url = server_.https_base();
    account_.color = "#0a0a0a";
    fx_.add_account(account_, "pw", false);
  }

  // Sets the session document and the POST answers, which are given out in order, so a test has to
  // list them in the order of the calls. Mail, contacts and calendars belong to different account
  // ids (A1, B1, C1), which shows in the requests if the wrong one is used. Without calendars,
  // both the capability and its primary account are left out.
  void script(bool calendars, std::vector<json> posts) {
    json caps = {{"urn:ietf:params:jmap:core", json::object()},
                 {"urn:ietf:params:jmap:mail", json::object()},
                 {"urn:ietf:params:jmap:contacts", json::object()}};
    json primary = {{"urn:ietf:params:jmap:mail", "A1"}, {"urn:ietf:params:jmap:contacts", "B1"}};
    if (calendars) {
      caps["urn:ietf:params:jmap:calendars"] = json::object();
      primary["urn:ietf:params:jmap:calendars"] = "C1";
    }
    const std::string session =
        json{{"apiUrl", "/jmap/"}, {"primaryAccounts", primary}, {"capabilities", caps}}.dump();
    server_.set_routes(json::array(
        {{{"method", "GET"}, {"path", "/.well-known/jmap"}, {"responses", json::array({ok(session)})}},
         {{"method", "POST"}, {"path", "/jmap/"}, {"responses", std::move(posts)}}}));
  }

  // Fetches the session the way the application does and mirrors both kinds of data. The
  // synchronisation gives no result to check here, so tests look at the requests and the tables.
  void run() {
    auto session = net::jmap::get_jmap_session(fx_.sessions(), mail::account_ref(account_), "pw");
    ASSERT_TRUE(session.ok()) << session.error().text();
    sync_jmap_calendars_and_contacts(fx_.sessions(), *session, fx_.db(), account_, "pw");
  }

  // Returns the parsed bodies of the JMAP requests since the last script(), in the order of
  // arrival.
  std::vector<json> posts() {
    std::vector<json> out;
    for (const json& r : server_.requests_to("/jmap/")) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  ::corvane::testing::FakeHttpServer server_;
  send::testing::OutboxFixture fx_;
  accounts::Account account_;
};

// Two identical runs must leave the same rows as one.
TEST_F(JmapGroupwareFakeTest, EventsAndCardsAreStoredAndUpdatedInPlace) {
  // ev3 has a uid but no id, and no title either: it is still stored, under the default title
  // checked below.
  const json events = json::array(
      {"CalendarEvent/get",
       {{"accountId", "C1"},
        {"list", json::array({{{"id", "ev1"}, {"title", "Standup"}, {"start", "2024-07-01T09:30:00"},
                               {"timeZone", "Europe/Berlin"}, {"duration", "PT15M"}},
                              {{"id", "ev2"}},  // no start: skipped
                              {{"uid", "ev3"}, {"start", "2024-07-02T10:00:00Z"}}})}},
       "cev0"});
  const json cards = json::array(
      {"ContactCard/get",
       {{"accountId", "B1"},
        {"list", json::array({{{"id", "cc1"}, {"name", {{"full", "Ann Example"}}},
                               {"emails", {{"e1", {{"address", "ann@example.test"}}}}}}})}},
       "cc0"});
  // Each run asks for events first and for cards second, hence four answers for two runs.
  script(true, {ok(answer(events)), ok(answer(cards)), ok(answer(events)), ok(answer(cards))});
  run();
  run();

  auto sent = posts();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["using"], json({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:calendars"}));
  EXPECT_EQ(sent[0]["methodCalls"], json::parse(R"([["CalendarEvent/get",{"accountId":"C1"},"cev0"]])"));
  EXPECT_EQ(sent[1]["using"], json({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:contacts"}));
  EXPECT_EQ(sent[1]["methodCalls"], json::parse(R"([["ContactCard/get",{"accountId":"B1"},"cc0"]])"));

  auto stored = groupware::query_calendar_events(fx_.db());
  ASSERT_TRUE(stored.ok());
  // Three events were listed and sent twice: ev2 is dropped for want of a start, and the second
  // run adds nothing, which leaves 2.
  ASSERT_EQ(stored->size(), 2u);
  // The local id is made of "jmap", the account id and the server's id. Being the same on each
  // run, it is what lets the second run find the row again.
  EXPECT_EQ((*stored)[0].id, "jmap-acc-ev1");
  // 09:30 in Berlin is 07:30 UTC in July, and PT15M makes the end 07:45. The computed end is
  // written with "+00:00", the start with "Z"; both mean UTC.
  EXPECT_EQ((*stored)[0].start_utc, "2024-07-01T07:30:00Z");
  EXPECT_EQ((*stored)[0].end_utc, "2024-07-01T07:45:00+00:00");
  // The event brings no colour of its own and is stored with that of the account.
  EXPECT_EQ((*stored)[0].color, "#0a0a0a");
  EXPECT_EQ((*stored)[1].title, "Termin");
  auto ann = groupware::load_contact(fx_.db(), "jmap-acc-cc1");
  ASSERT_TRUE(ann.ok() && ann->has_value());
  EXPECT_EQ((*ann)->display_name, "Ann Example");
  EXPECT_EQ((*ann)->remote_href, "cc1");
}

// A recurring JSCalendar event comes with its rule, its excluded occurrence and its
// changed one, read in its zone (a whole-day series by days); the rows are shown, and an
// edit or delete here is refused instead of being undone by the next synchronisation.
TEST_F(JmapGroupwareFakeTest, RecurringEventsKeepRuleAndExceptionsAndAreNotEditedHere) {
  // The series begins in winter time and runs into summer time, which starts on 29 March 2026. The
  // same local hour thus falls on two different UTC hours, and a fixed offset would give wrong
  // exceptions.
  const json weekly = {
      {"id", "s1"}, {"title", "Jour fixe"}, {"start", "2026-03-02T10:00:00"},
      {"timeZone", "Europe/Berlin"}, {"duration", "PT1H"},
      {"locations", {{"l1", {{"name", "Raum 1"}}}}},
      {"recurrenceRules",
       json::array({{{"@type", "RecurrenceRule"}, {"frequency", "weekly"}, {"interval", 2},
                     {"until", "2026-06-01T10:00:00"},
                     {"byDay", json::array({{{"day", "mo"}}, {{"day", "we"}}})}}})},
      {"recurrenceOverrides",
       {{"2026-03-16T10:00:00", {{"excluded", true}}},
        {"2026-03-30T10:00:00",
         {{"start", "2026-03-30T14:00:00"}, {"title", "Jour fixe (verlegt)"},
          {"locations", {{"l2", {{"name", "Garten"}}}}}}}}}};
  // Uses the singular recurrenceRule with one object, where the weekly series has a
  // recurrenceRules list; both forms are read.
  const json days = {
      {"id", "s2"}, {"title", "Urlaub"}, {"start", "2026-07-06T00:00:00"}, {"showWithoutTime", true},
      {"duration", "P1D"}, {"recurrenceRule", {{"frequency", "daily"}, {"count", 5}}},
      {"recurrenceOverrides", {{"2026-07-08T00:00:00", {{"excluded", true}}}}}};
  // The frequency is not one that a recurrence rule knows, so this event must survive without its
  // rule.
  const json unknown = {{"id", "s3"}, {"title", "X"}, {"start", "2026-01-01T10:00:00Z"},
                        {"recurrenceRules", json::array({{{"frequency", "fortnightly"}}})},
                        {"recurrenceOverrides", {{"2026-01-08T10:00:00", {{"excluded", true}}}}}};
  const json events = json::array(
      {"CalendarEvent/get", {{"accountId", "C1"}, {"list", json::array({weekly, days, unknown})}}, "cev0"});
  script(true, {ok(answer(events)), ok(answer(json::array({"ContactCard/get", {{"list", json::array()}}, "cc0"})))});
  run();

  auto series = groupware::load_calendar_event(fx_.db(), "jmap-acc-s1");
  ASSERT_TRUE(series.ok() && series->has_value());
  const groupware::CalendarEvent& e = **series;
  EXPECT_EQ(e.start_utc, "2026-03-02T09:00:00Z");
  // UNTIL is converted to UTC as well: 10:00 on 1 June is 08:00Z in summer time, while the start
  // of 2 March is 09:00Z.
  EXPECT_EQ(e.rrule, "FREQ=WEEKLY;INTERVAL=2;UNTIL=20260601T080000Z;BYDAY=MO,WE");
  // Exclusions name an occurrence by its UTC start, here 10:00 in winter time, so that they can be
  // compared with the occurrences of the rule.
  EXPECT_EQ(e.exdates_json, R"(["2026-03-16T09:00:00Z"])");
  // recurrenceId is the original time, 10:00 or 08:00Z in summer time, and startUtc the new one,
  // 14:00 or 12:00Z. The override has no duration of its own, so the end is one hour later, as in
  // the series.
  EXPECT_EQ(e.overrides_json,
            R"([{"endUtc":"2026-03-30T13:00:00+00:00","location":"Garten","recurrenceId":"2026-03-30T08:00:00Z",)"
            R"x("startUtc":"2026-03-30T12:00:00Z","title":"Jour fixe (verlegt)"}])x");
  auto vacation = groupware::load_calendar_event(fx_.db(), "jmap-acc-s2");
  ASSERT_TRUE(vacation.ok() && vacation->has_value());
  EXPECT_EQ((*vacation)->rrule, "FREQ=DAILY;COUNT=5");
  // Whole-day events are stored at 09:00Z of their day, and the excluded day below gets the same
  // hour. Were the two hours to differ, the exclusion would not match an occurrence.
  EXPECT_EQ((*vacation)->start_utc, "2026-07-06T09:00:00Z");
  EXPECT_EQ((*vacation)->exdates_json, R"(["2026-07-08T09:00:00Z"])");
  auto odd = groupware::load_calendar_event(fx_.db(), "jmap-acc-s3");
  ASSERT_TRUE(odd.ok() && odd->has_value());
  // With an unreadable rule the exclusions are dropped too, since they mean nothing for a single
  // event. The event itself is kept.
  EXPECT_FALSE((*odd)->rrule.has_value());
  EXPECT_FALSE((*odd)->exdates_json.has_value());

  // Not written back to the server, so not changed here either.
  const groupware::GroupwareServices services{
      std::shared_ptr<storage::DbState>(std::shared_ptr<void>(), &fx_.db()), nullptr, nullptr, nullptr};
  groupware::CalendarEvent renamed = e;
  renamed.title = "Anders";
  Result<groupware::CalendarEvent> saved = groupware::save_event(services, renamed);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(saved.error().text(false),
            "Events of JMAP calendars can only be viewed here; please change them at the provider.");
  EXPECT_FALSE(groupware::delete_event(services, e.id).ok());
  // Loaded again after both attempts: the row is still there, so the delete was refused, and the
  // title is the server's, so the edit was too.
  series = groupware::load_calendar_event(fx_.db(), "jmap-acc-s1");
  ASSERT_TRUE(series.ok() && series->has_value());
  EXPECT_EQ((*series)->title, "Jour fixe");
}

TEST_F(JmapGroupwareFakeTest, WithoutCalendarsOnlyContactsAreAsked) {
  // A single answer suffices: without the capability no calendar request may be sent, and the one
  // request that arrives has to be for the cards.
  script(false, {ok(answer(json::array({"ContactCard/get", {{"list", json::array()}}, "cc0"})))});
  run();
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["methodCalls"][0][0], "ContactCard/get");
}

// The mail run mirrors JMAP calendars and contacts for JMAP accounts only: accounts of our
// server get them over its REST API, and a second copy would list every event twice.
TEST_F(JmapGroupwareFakeTest, OnlyJmapAccountsGetCalendarsAndContactsAfterTheMail) {
  // The mail run sends its three calls in a single POST, so one body answers them all. With no
  // mailboxes and no e-mails there is nothing to store or to ask for afterwards.
  const json mail = {{"methodResponses",
                      json::array({json::array({"Mailbox/get", {{"state", "m"}, {"list", json::array()}}, "m0"}),
                                   json::array({"Email/query", {{"ids", json::array()}}, "q0"}),
                                   json::array({"Email/get", {{"state", "e"}, {"list", json::array()}}, "e0"})})},
                     {"sessionState", "x"}};
  const json events = json::array({"CalendarEvent/get", {{"list", json::array()}}, "cev0"});
  const json cards = json::array({"ContactCard/get", {{"list", json::array()}}, "cc0"});
  struct Case {
    const char* name;
    accounts::AccountKind kind;
    std::vector<std::string> want_methods;
  };
  const Case cases[] = {
      {"jmap", accounts::AccountKind::kJmap, {"Mailbox/get", "CalendarEvent/get", "ContactCard/get"}},
      {"corvane", accounts::AccountKind::kCorvane, {"Mailbox/get"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_.id = std::string("acc-") + c.name;
    account_.kind = c.kind;
    fx_.add_account(account_, "pw", false);
    // Calendars are offered and answered in both cases, so a missing calendar request can come
    // only from the account kind and not from the session. Scripting again also begins a new
    // request log.
    script(true, {ok(mail.dump()), ok(answer(events)), ok(answer(cards))});
    auto n = sync_jmap_mail(fx_.sessions(), fx_.db(), fx_.vault(), account_, "pw");
    ASSERT_TRUE(n.ok()) << n.error().text();
    std::vector<std::string> methods;
    // Takes the first call of each POST, so "Mailbox/get" stands for the whole mail batch. The
    // order matters too: calendars and contacts follow the mail.
    for (const json& body : posts()) methods.push_back(body["methodCalls"][0][0]);
    EXPECT_EQ(methods, c.want_methods);
  }
}

}  // namespace
}  // namespace corvane::sync
