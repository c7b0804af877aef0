// Events and contacts of a DAV account written to radicale over HTTPS (and to a scripted
// server where the request headers themselves are the point): the href kept in the row,
// edits that keep what the server holds beyond our fields, deletes, and independent
// readers (python3-icalendar, vobject) of what we wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "accounts/account_store.h"
#include "groupware/event_changes.h"
#include "groupware/icalendar.h"
#include "groupware/vcard.h"
#include "groupware_fixture.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/radicale_peer.h"
#include "net/http/session_pool.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// Each test calls start first: until then vault_ and sessions_ are null and the account row has no
// server to write to. services() then bundles these members with the database of the base class
// for every save or delete.
class DavWriteTest : public testing::GroupwareStoreTest {
 protected:
  // Points the existing account a1 at the given server and stores its password under the same id.
  // The UPDATE adds no row, so a1 must already be in the database. An ASSERT in here returns from
  // start only, not from the test that called it.
  void start(const std::string& ca_file, const std::string& caldav, const std::string& carddav,
             const std::string& password) {
    auto vault = storage::CredentialVault::open_local(
        {dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{ca_file, {}});
    ASSERT_TRUE(pool.ok());
    sessions_ = std::shared_ptr<net::http::HttpSessionPool>(std::move(*pool));
    // The URLs go into the SQL text as they are, so they must not hold a single quote.
    exec("UPDATE accounts SET caldav_url = '" + caldav + "', carddav_url = '" + carddav +
         "', username = 'alice' WHERE id = 'a1'");
    ASSERT_TRUE(storage::vault_set_secret(*vault_, "a1", password).ok());
  }
  // Built afresh for each call and carrying the address of clock_, so the result must not outlive
  // the fixture.
  GroupwareServices services() { return {db_, vault_, sessions_, &clock_}; }

  // A one-hour event with no remote_href, which makes save_event treat it as new on the server.
  // Tests that edit an existing resource set the href themselves or start from a saved event.
  CalendarEvent event(std::string id) {
    CalendarEvent e;
    e.id = std::move(id);
    e.account_id = "a1";
    e.title = "Planning";
    e.start_utc = "2024-07-01T08:00:00Z";
    e.end_utc = "2024-07-01T09:00:00Z";
    return e;
  }

  // Runs a python3 snippet under the system interpreter on a file holding `text`.
  std::string python(const std::string& code, const std::string& text) {
    // One file name serves every call, since opening the stream truncates it. The stream is a
    // temporary that closes at the end of its statement, so the text is on disk before python3
    // opens it.
    const std::string file = (dir_.path() / "oracle-input").string();
    std::ofstream(file, std::ios::binary) << text;
    corvane::testing::ProgramOutput out =
        corvane::testing::run_program({"/usr/bin/python3", "-c", code, file});
    // A failing snippet is reported with its stderr, but its output is still returned, so the
    // caller's comparison runs too.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }

  // Declared before sessions_ and so destroyed after it, because the pool is created with this
  // clock.
  runtime::ManualClock clock_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::shared_ptr<net::http::HttpSessionPool> sessions_;
};

TEST_F(DavWriteTest, EventCreatedEditedKeepingServerDataAndDeleted) {
  corvane::testing::RadicalePeer radicale;
  start(radicale.ca_file(), radicale.calendar_url(), radicale.addressbook_url(), radicale.password());

  // The id passed in is a single blank, so the expected href is built from the id that save_event
  // returns.
  Result<CalendarEvent> saved = save_event(services(), event(" "));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const std::string href = radicale.calendar_url() + saved->id + ".ics";
  EXPECT_EQ(saved->remote_href, href);
  // The href has to be in the row as well as in the returned event, because later edits and
  // deletes find the server's copy through it.
  EXPECT_EQ(value("SELECT remote_href FROM calendar_events"), href);

  std::string text;
  ASSERT_EQ(radicale.curl("GET", href, "", &text), 200);
  // An independent reader takes what we wrote.
  EXPECT_EQ(python("import sys, icalendar\n"
                   "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
                   "e = [x for x in c.walk('VEVENT')][0]\n"
                   "print(e['SUMMARY'], e['DTSTART'].dt.isoformat(), 'DTSTAMP' in e)\n",
                   text),
            "Planning 2024-07-01T08:00:00+00:00 True\n");

  // Someone adds an attendee and an alarm on the server.
  const std::string extra = "ATTENDEE;CN=Bob:mailto:bob@example.org\r\n"
                            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Bell\r\n"
                            "TRIGGER;RELATED=END:PT0S\r\nEND:VALARM\r\n";
  // Inserting before the first END:VEVENT puts the new lines inside the event; appended to the
  // text they would fall outside the calendar.
  const std::size_t end = text.find("END:VEVENT");
  ASSERT_NE(end, std::string::npos);
  text.insert(end, extra);
  // This PUT goes around save_event, so the server's text now differs from what the client last
  // wrote. A server may answer 201 or 204 to a PUT, and both count as success.
  const int put = radicale.curl("PUT", href, text, nullptr, {"Content-Type: text/calendar"});
  ASSERT_TRUE(put == 201 || put == 204) << put;

  // The edit starts from the copy saved before the attendee and alarm were added. Whatever
  // survives below must therefore come from the server's current text, not from this struct.
  CalendarEvent edit = *saved;
  edit.title = "Planning, moved";
  edit.start_utc = "2024-07-01T10:00:00Z";
  edit.end_utc = "2024-07-01T11:00:00Z";
  Result<CalendarEvent> again = save_event(services(), edit);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->remote_href, href);
  std::string after;
  ASSERT_EQ(radicale.curl("GET", href, "", &after), 200);
  // iCalendar escapes a comma in text as backslash comma, and the C++ literal doubles the
  // backslash.
  EXPECT_NE(after.find("SUMMARY:Planning\\, moved"), std::string::npos) << after;
  EXPECT_NE(after.find("DTSTART:20240701T100000Z"), std::string::npos) << after;
  EXPECT_NE(after.find("ATTENDEE;CN=Bob:mailto:bob@example.org"), std::string::npos) << after;
  EXPECT_NE(after.find("DESCRIPTION:Bell"), std::string::npos) << after;
  // The new summary line ends in "moved", so a line ending in the old title would mean the old
  // SUMMARY was kept beside the new one.
  EXPECT_EQ(after.find("Planning\r\n"), std::string::npos) << after;

  // Only the local id is given; the href in the row leads to the resource, and both the resource
  // and the row must be gone afterwards.
  ASSERT_TRUE(delete_event(services(), saved->id).ok());
  EXPECT_EQ(radicale.curl("GET", href, "", nullptr), 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 0);
}

TEST_F(DavWriteTest, ContactRoundTripsWithNamePhotoAndSeveralAddresses) {
  corvane::testing::RadicalePeer radicale;
  start(radicale.ca_file(), radicale.calendar_url(), radicale.addressbook_url(), radicale.password());
  Contact c;
  c.id = "c-1";
  c.account_id = "a1";
  // No separate family or given name is set. The N field read back below is derived from this
  // text: the last word becomes the family name, the rest the given name.
  c.display_name = "Ada Lovelace";
  c.email = "ada@work.org";
  // The address in email appears here again. The reader must still find two addresses, so the
  // primary one may not be written twice; the phone numbers below work the same way.
  c.emails_json = R"([{"type":"work","value":"ada@work.org"},{"type":"home","value":"ada@home.org"}])";
  c.phone = "+44 1";
  c.phones_json = R"([{"type":"work","value":"+44 1"},{"type":"cell","value":"+44 2"}])";
  c.photo_data_url = "data:image/png;base64,iVBORw0KGgo=";
  Result<Contact> saved = save_contact(services(), c);
  ASSERT_TRUE(saved.ok());
  const std::string href = radicale.addressbook_url() + "c-1.vcf";
  EXPECT_EQ(saved->remote_href, href);
  std::string card;
  ASSERT_EQ(radicale.curl("GET", href, "", &card), 200);
  // The lists are sorted because their order in the card is not part of the check. The final 8 is
  // the photo's size: twelve base64 characters with one padding sign decode to 12 / 4 * 3 - 1 = 8
  // bytes.
  EXPECT_EQ(python("import sys, vobject\n"
                   "v = vobject.readOne(open(sys.argv[1]).read())\n"
                   "print(v.n.value.family, v.n.value.given)\n"
                   "print(sorted(e.value for e in v.email_list))\n"
                   "print(sorted(t.value for t in v.tel_list))\n"
                   "print(len(v.photo.value))\n",
                   card),
            "Lovelace Ada\n['ada@home.org', 'ada@work.org']\n['+44 1', '+44 2']\n8\n");

  ASSERT_TRUE(delete_contact(services(), "c-1").ok());
  EXPECT_EQ(radicale.curl("GET", href, "", nullptr), 404);
}


// What the codecs write passes readers that share none of our code: python3-icalendar
// and libical's parser and restriction check for events, vobject for cards.
TEST_F(DavWriteTest, WrittenTextsPassIndependentReaders) {
  CalendarEvent plain = event("e-plain");
  // Holds a newline, a semicolon, a comma and a backslash, the characters that iCalendar text must
  // escape. The reader has to return them unchanged.
  plain.description = "two\nlines; with, marks\\";
  plain.location = "Room: 1";
  CalendarEvent day = event("e-day");
  // With all_day set the time of day is dropped: the reader must see DTSTART as a date, not a
  // datetime, even though start and end are the same instant here.
  day.all_day = true;
  day.start_utc = "2024-07-01T09:00:00Z";
  day.end_utc = "2024-07-01T09:00:00Z";
  // An id made of "ics-", the account and a UID is written with that UID alone, giving server@uid.
  // The other two ids get "@desktop.corvane.de" appended.
  CalendarEvent rich = event("ics-a1-server@uid");
  // The stored rule already carries its property name, so the writer must not put a second
  // "RRULE:" before it.
  rich.rrule = "RRULE:FREQ=WEEKLY;COUNT=3;BYDAY=MO,WE";
  // The second category contains a comma, which also separates categories, so it has to be escaped
  // to stay one value.
  rich.categories_json = R"(["Work","a,b"])";
  rich.url = "https://example.org/x";
  rich.is_private = true;
  rich.reminder_minutes = 15;
  // The stamp comes from the system clock rather than clock_, so the readers check only that
  // DTSTAMP is present.
  const std::string ics = write_ics_calendar({plain, day, rich}, runtime::wall_nanos(runtime::system_clock()));
  EXPECT_EQ(python("import sys, icalendar\n"
                   "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
                   "for e in c.walk('VEVENT'):\n"
                   "  print(e['UID'], type(e['DTSTART'].dt).__name__, 'DTSTAMP' in e,\n"
                   "        e.get('RRULE').to_ical().decode() if 'RRULE' in e else '-',\n"
                   "        len(e.walk('VALARM')))\n"
                   "print(repr(str(c.walk('VEVENT')[0]['DESCRIPTION'])))\n",
                   ics),
            "e-plain@desktop.corvane.de datetime True - 0\n"
            "e-day@desktop.corvane.de date True - 0\n"
            "server@uid datetime True FREQ=WEEKLY;COUNT=3;BYDAY=MO,WE 1\n"
            "'two\\nlines; with, marks\\\\'\n");
  // ctypes assumes int for results and would cut a 64-bit pointer, hence the declared pointer
  // types. The expected line means a parsed component, a passed restriction check and no errors;
  // print evaluates its arguments left to right, so errors are counted after the check.
  EXPECT_EQ(python("import ctypes, sys\n"
                   "lib = ctypes.CDLL('libical.so.3')\n"
                   "lib.icalparser_parse_string.restype = ctypes.c_void_p\n"
                   "lib.icalparser_parse_string.argtypes = [ctypes.c_char_p]\n"
                   "lib.icalrestriction_check.argtypes = [ctypes.c_void_p]\n"
                   "lib.icalcomponent_count_errors.argtypes = [ctypes.c_void_p]\n"
                   "c = lib.icalparser_parse_string(open(sys.argv[1], 'rb').read())\n"
                   "print(bool(c), lib.icalrestriction_check(c), lib.icalcomponent_count_errors(c))\n",
                   ics),
            "True 1 0\n");

  Contact c;
  c.id = "c-9";
  c.account_id = "a1";
  // With a comma the family name comes first, so this splits into Berg and Anna, unlike the form
  // "Ada Lovelace".
  c.display_name = "Berg, Anna";
  c.email = "anna@x.org";
  // ORG uses the semicolon to separate units. The one-element list expected below shows that it
  // was escaped; unescaped, it would read as two.
  c.organization = "ACME; Labs";
  c.notes = "line\nbreak";
  EXPECT_EQ(python("import sys, vobject\n"
                   "v = vobject.readOne(open(sys.argv[1]).read())\n"
                   "print(v.fn.value, '|', v.n.value.family, '|', v.n.value.given, '|',\n"
                   "      v.org.value, '|', repr(v.note.value))\n",
                   write_vcard({c})),
            "Berg, Anna | Berg | Anna | ['ACME; Labs'] | 'line\\nbreak'\n");
}

json answer(int status, const std::string& body = "", json headers = json::object()) {
  return {{"status", status}, {"body", body}, {"headers", std::move(headers)}};
}
// Responses are used in order for successive requests to the same method and path. A list with one
// entry serves repeated requests, as the two GETs of srv.ics below rely on.
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}
std::string header_of(const json& request, const std::string& name) {
  for (auto it = request["headers"].begin(); it != request["headers"].end(); ++it) {
    std::string key = it.key();
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key == name) return it.value().get<std::string>();
  }
  return "<none>";
}

TEST_F(DavWriteTest, ConditionalPutsAndRefusedWritesStayLocal) {
  corvane::testing::FakeHttpServer server;
  start(server.ca_file(), server.https_base() + "/cal/", "", "pw");
  const std::string known =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:srv-uid\r\nDTSTART:20240701T080000Z\r\n"
      "SUMMARY:Old\r\nX-KEEP:yes\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // There is no GET route for new.ics, so the read-back after the 201 gets no scripted item, and
  // the save must still succeed with its href.
  server.set_routes(json::array(
      {route("PUT", "/cal/new.ics", json::array({answer(201), answer(412)})),
       route("GET", "/cal/srv.ics", json::array({answer(200, known, {{"ETag", "\"v7\""}})})),
       route("PUT", "/cal/srv.ics", json::array({answer(412)}))}));

  Result<CalendarEvent> created = save_event(services(), event("new"));
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->remote_href, server.https_base() + "/cal/new.ics");
  // The 201 named no ETag, so the item is read back for the base of the next edit.
  auto puts = server.requests_to("/cal/new.ics");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(puts[1]["method"], "GET");
  // The star lets the PUT succeed only if nothing exists at that address, so a new event cannot
  // overwrite another one.
  EXPECT_EQ(header_of(puts[0], "if-none-match"), "*");
  EXPECT_EQ(header_of(puts[0], "if-match"), "<none>");
  EXPECT_EQ(header_of(puts[0], "content-type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(header_of(puts[0], "authorization"), "Basic YWxpY2U6cHc=");  // alice:pw

  // A second new event under the same name meets an existing resource: 412, kept local.
  CalendarEvent twin = event("new");
  Result<CalendarEvent> refused = save_event(services(), twin);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->remote_href.has_value());

  CalendarEvent edit = event("ics-a1-srv-uid");
  // A path without a host is resolved against the account's server. The event has an href but no
  // earlier save here, so the item must be fetched before the first PUT can carry an If-Match.
  edit.remote_href = "/cal/srv.ics";
  Result<CalendarEvent> edited = save_event(services(), edit);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->remote_href, "/cal/srv.ics");  // the 412 leaves the stored href as it was
  // Each 412 makes the item be read again and the edit merged into it; after the second
  // the edit waits for the next refresh, kept and marked pending.
  auto edits = server.requests_to("/cal/srv.ics");
  ASSERT_EQ(edits.size(), 4u);
  EXPECT_EQ(edits[1]["method"], "PUT");
  EXPECT_EQ(edits[2]["method"], "GET");
  EXPECT_EQ(edits[3]["method"], "PUT");
  EXPECT_EQ(header_of(edits[1], "if-match"), "\"v7\"");
  EXPECT_EQ(header_of(edits[3], "if-match"), "\"v7\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'ics-a1-srv-uid' AND "
                  "sync_pending = 1"),
            1);
  // The first PUT already holds the merge: UID and X-KEEP from the server's text, SUMMARY from the
  // edit.
  const std::string body = edits[1]["body"].get<std::string>();
  EXPECT_NE(body.find("UID:srv-uid\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-KEEP:yes\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("SUMMARY:Planning\r\n"), std::string::npos) << body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'ics-a1-srv-uid'"), 1);

  // An unreadable time writes nothing remotely; the local save stays.
  server.set_routes(json::array());
  CalendarEvent vague = event("vague");
  vague.start_utc = "soon";
  ASSERT_TRUE(save_event(services(), vague).ok());
  // Requests were recorded earlier in this test, so an empty list also depends on set_routes
  // having cleared the log.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'vague'"), 1);

  // Offline mode: no request at all.
  storage::AppSettings offline = storage::default_app_settings();
  // The event saved below has readable times, unlike the vague one, so this setting alone holds
  // the request back.
  offline.offline_mode = true;
  ASSERT_TRUE(storage::store_app_settings(*db_, offline).ok());
  ASSERT_TRUE(save_event(services(), event("offline")).ok());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvane::groupware
