// JMAP calendar events and contact cards mirrored from the scripted HTTPS server (Debian's
// Cyrus does not offer these capabilities): the requests sent, the rows stored, a session
// without the calendar capability, and a second run updating the same rows.
#include "sync/jmap_groupware.h"
#include "sync/jmap_mail_sync.h"

#include <gtest/gtest.h>

#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "mail/write_back.h"
#include "support/fake_http_server.h"
#include "net/jmap/jmap_session.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

json ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }
std::string answer(json response) {
  return json{{"methodResponses", json::array({std::move(response)})}, {"sessionState", "x"}}.dump();
}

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

  void run() {
    auto session = net::jmap::get_jmap_session(fx_.sessions(), mail::account_ref(account_), "pw");
    ASSERT_TRUE(session.ok()) << session.error().text();
    sync_jmap_calendars_and_contacts(fx_.sessions(), *session, fx_.db(), account_, "pw");
  }

  std::vector<json> posts() {
    std::vector<json> out;
    for (const json& r : server_.requests_to("/jmap/")) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  ::corvane::testing::FakeHttpServer server_;
  send::testing::OutboxFixture fx_;
  accounts::Account account_;
};

TEST_F(JmapGroupwareFakeTest, EventsAndCardsAreStoredAndUpdatedInPlace) {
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
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].id, "jmap-acc-ev1");
  EXPECT_EQ((*stored)[0].start_utc, "2024-07-01T07:30:00Z");
  EXPECT_EQ((*stored)[0].end_utc, "2024-07-01T07:45:00+00:00");
  EXPECT_EQ((*stored)[0].color, "#0a0a0a");
  EXPECT_EQ((*stored)[1].title, "Termin");
  auto ann = groupware::load_contact(fx_.db(), "jmap-acc-cc1");
  ASSERT_TRUE(ann.ok() && ann->has_value());
  EXPECT_EQ((*ann)->display_name, "Ann Example");
  EXPECT_EQ((*ann)->remote_href, "cc1");
}

TEST_F(JmapGroupwareFakeTest, WithoutCalendarsOnlyContactsAreAsked) {
  script(false, {ok(answer(json::array({"ContactCard/get", {{"list", json::array()}}, "cc0"})))});
  run();
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["methodCalls"][0][0], "ContactCard/get");
}

// The mail run mirrors JMAP calendars and contacts for JMAP accounts only: accounts of our
// server get them over its REST API, and a second copy would list every event twice.
TEST_F(JmapGroupwareFakeTest, OnlyJmapAccountsGetCalendarsAndContactsAfterTheMail) {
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
    script(true, {ok(mail.dump()), ok(answer(events)), ok(answer(cards))});
    auto n = sync_jmap_mail(fx_.sessions(), fx_.db(), fx_.vault(), account_, "pw");
    ASSERT_TRUE(n.ok()) << n.error().text();
    std::vector<std::string> methods;
    for (const json& body : posts()) methods.push_back(body["methodCalls"][0][0]);
    EXPECT_EQ(methods, c.want_methods);
  }
}

}  // namespace
}  // namespace corvane::sync
