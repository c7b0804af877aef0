// The CalDAV/CardDAV refresh against radicale (and a scripted server for a refused side):
// what is stored, the 300 s spacing on a manual clock, and one side's failure not
// stopping the other.
#include "sync/dav_refresh.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/account_store.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "storage/database.h"
#include "support/fake_http_server.h"
#include "support/radicale_peer.h"
#include "support/temp_dir.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// Fixture with a real database in a temporary folder and a clock that the test moves by hand. Each
// test stores one account, refreshes it and looks at the rows.
class DavRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
  }
  // Stores the account and returns the same value for the refresh calls. An empty URL leaves its
  // field unset, while one of only spaces is kept as it is. The id "dav1" comes back inside the
  // ids of the stored events and contacts.
  accounts::Account account(const std::string& caldav, const std::string& carddav) {
    accounts::Account a;
    a.id = "dav1";
    a.kind = accounts::AccountKind::kImapSmtp;
    a.display_name = "Dav";
    a.email = "alice@example.test";
    a.username = "alice";
    a.color = "#abcdef";
    if (!caldav.empty()) a.caldav_url = caldav;
    if (!carddav.empty()) a.carddav_url = carddav;
    EXPECT_TRUE(accounts::insert_account(*db_, a).ok());
    return a;
  }
  std::vector<groupware::CalendarEvent> events() {
    auto list = groupware::query_calendar_events(*db_);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. On failure the list is empty, so size checks in the caller fail as well.
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<groupware::CalendarEvent>();
  }

  // Declared before db_, so the folder is removed after the fixture has released the database.
  corvane::testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  runtime::ManualClock clock_;
};

TEST_F(DavRefreshTest, StoresItemsAtMostEveryFiveMinutes) {
  corvane::testing::RadicalePeer radicale;
  const accounts::Account a = account(radicale.calendar_url(), radicale.addressbook_url());
  // One calendar item with two parts under one UID: a weekly series of four from 1 July, 10:00
  // Berlin time, and an exception that moves the second date, 8 July, from 10:00 to 12:00.
  const std::string series =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n"
      "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20240101T000000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20240701T100000\r\nDURATION:PT1H\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20240101T000000Z\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20240708T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240708T120000\r\nDURATION:PT1H\r\nSUMMARY:Moved once\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_EQ(radicale.curl("PUT", radicale.calendar_url() + "series.ics", series, nullptr,
                          {"Content-Type: text/calendar"}),
            201);
  ASSERT_EQ(radicale.curl("PUT", radicale.addressbook_url() + "bob.vcf",
                          "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bob-1\r\nFN:Bob Builder\r\n"
                          "N:Builder;Bob;;;\r\nEMAIL:bob@example.test\r\nEND:VCARD\r\n",
                          nullptr, {"Content-Type: text/vcard"}),
            201);
  // Holds a pointer to clock_, so the later advance() calls take effect through the same options.
  DavRefreshOptions options{&clock_, {radicale.ca_file(), {}}};
  refresh_dav_collections(*db_, a, radicale.password(), options);

  auto stored = events();
  // The exception shares the UID of the series, so it must neither add a row nor replace the title
  // with "Moved once".
  ASSERT_EQ(stored.size(), 1u);
  // The id is built from a prefix, the account id and the UID: "ics-", "dav1" and "series-1".
  // Contacts follow the same pattern with "vcf-".
  EXPECT_EQ(stored[0].id, "ics-dav1-series-1");
  EXPECT_EQ(stored[0].title, "Weekly");
  EXPECT_EQ(stored[0].rrule, "FREQ=WEEKLY;COUNT=4");
  // Berlin is two hours ahead of UTC in July, so 10:00 is stored as 08:00Z, and the duration of
  // one hour gives the end at 09:00Z.
  EXPECT_EQ(stored[0].start_utc, "2024-07-01T08:00:00Z");
  EXPECT_EQ(stored[0].end_utc, "2024-07-01T09:00:00Z");
  EXPECT_EQ(stored[0].color, "#abcdef");
  EXPECT_EQ(stored[0].remote_href, radicale.calendar_url() + "series.ics");
  auto contact = groupware::load_contact(*db_, "vcf-dav1-bob-1");
  ASSERT_TRUE(contact.ok() && contact->has_value());
  EXPECT_EQ((*contact)->display_name, "Bob Builder");
  EXPECT_EQ((*contact)->remote_href, radicale.addressbook_url() + "bob.vcf");

  // A new item on the server is not read within 299 s, and is at 300 s.
  ASSERT_EQ(radicale.curl("PUT", radicale.calendar_url() + "late.ics",
                          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\n"
                          "UID:late\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240801T100000Z\r\n"
                          "SUMMARY:Late\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                          nullptr, {"Content-Type: text/calendar"}),
            201);
  clock_.advance(std::chrono::seconds(299));
  refresh_dav_collections(*db_, a, radicale.password(), options);
  EXPECT_EQ(events().size(), 1u);
  // Only one more second is needed, which also shows that the skipped call at 299 s did not
  // restart the interval.
  clock_.advance(std::chrono::seconds(1));
  refresh_dav_collections(*db_, a, radicale.password(), options);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(DavRefreshTest, RefusedCalendarStillRefreshesContactsAndForeignHrefsAreSkipped) {
  corvane::testing::FakeHttpServer server;
  // Two cards: the first has a path on this server, the second an absolute address on another
  // host. The first writes its carriage returns as &#13; because an XML parser turns a literal CR
  // LF into a single LF; the second uses bare line feeds.
  const std::string cards =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
      "<d:response><d:href>/book/a.vcf</d:href><d:propstat><d:prop><c:address-data>"
      "BEGIN:VCARD&#13;\nVERSION:3.0&#13;\nUID:a&#13;\nFN:Anna&#13;\nEND:VCARD&#13;\n"
      "</c:address-data></d:prop></d:propstat></d:response>"
      "<d:response><d:href>https://elsewhere.example/b.vcf</d:href><d:propstat><d:prop><c:address-data>"
      "BEGIN:VCARD\nUID:b\nFN:Foreign\nEND:VCARD\n</c:address-data></d:prop></d:propstat></d:response>"
      "</d:multistatus>";
  server.set_routes(json::array(
      {{{"method", "REPORT"}, {"path", "/cal/"}, {"responses", json::array({{{"status", 401}, {"body", ""}}})}},
       {{"method", "REPORT"}, {"path", "/book/"},
        {"responses", json::array({{{"status", 207}, {"body", cards}}})}}}));
  // The spaces around the address book URL are deliberate: the request must still reach /book/,
  // and the stored href must come out without them.
  const accounts::Account a = account(server.https_base() + "/cal/", " " + server.https_base() + "/book/ ");
  DavRefreshOptions options{&clock_, {server.ca_file(), {}}};
  // Calls the calendar side directly to see its error text. The combined refresh below is judged
  // only by its requests and by what it stores.
  Result<std::size_t> cal = refresh_caldav_events(*db_, a, "pw", server.https_base() + "/cal/", options);
  ASSERT_FALSE(cal.ok());
  EXPECT_EQ(cal.error().text(), "CalDAV REPORT fehlgeschlagen: HTTP 401");

  refresh_dav_collections(*db_, a, "pw", options);
  // The look for the collection (a PROPFIND the script answers 404: taken as given) comes
  // before the one REPORT.
  std::vector<json> reports;
  for (json& r : server.requests_to("/book/")) {
    if (r["method"] == "REPORT") reports.push_back(std::move(r));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["headers"]["depth"], "1");
  EXPECT_EQ(reports[0]["body"].get<std::string>(), std::string(kAddressbookQueryBody));
  // The comparison above uses the constant itself and would pass after any edit to it; the fixed
  // sizes notice a change in its length.
  EXPECT_EQ(kCalendarQueryBody.size(), 318u);
  EXPECT_EQ(kAddressbookQueryBody.size(), 202u);
  auto anna = groupware::load_contact(*db_, "vcf-dav1-a");
  ASSERT_TRUE(anna.ok() && anna->has_value());
  // The server sent only the path /book/a.vcf; the row holds the full URL, resolved against the
  // server's address.
  EXPECT_EQ((*anna)->remote_href, server.https_base() + "/book/a.vcf");
  auto foreign = groupware::load_contact(*db_, "vcf-dav1-b");
  ASSERT_TRUE(foreign.ok());
  // The lookup succeeds but finds nothing: the foreign card was left out without spoiling the one
  // next to it.
  EXPECT_FALSE(foreign->has_value());
}

TEST_F(DavRefreshTest, ServerAccountsAndBlankUrlsMakeNoRequest) {
  corvane::testing::FakeHttpServer server;
  server.set_routes(json::array());
  // The first URL is blank but not empty, so it does get stored in the account, while the second
  // stays unset. Neither may lead to a request.
  accounts::Account a = account("   ", "");
  refresh_dav_collections(*db_, a, "pw", {&clock_, {server.ca_file(), {}}});
  // Changes only the local copy, not the stored row. The calendar URL is usable this time, but the
  // account is of the server kind.
  a.kind = accounts::AccountKind::kCorvane;
  a.caldav_url = server.https_base() + "/cal/";
  refresh_dav_collections(*db_, a, "pw", {&clock_, {server.ca_file(), {}}});
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvane::sync
