// Events and contacts of a JMAP account with CalDAV/CardDAV collections through the
// program's line transport (build/corvane-desktop --stdio), against radicale on 127.0.0.1.
// The program trusts no test CA, so radicale speaks plain HTTP on the loopback address,
// which the DAV policy allows; the JMAP session document comes from the scripted server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/fake_http_server.h"
#include "support/radicale_peer.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

// Follows one calendar event and one contact from the program to a real DAV server and checks
// there what arrived. The scripted server only supplies the JMAP session that lets the account be
// added; radicale holds the collections. Each save goes through the program, and the stored
// resource is then fetched directly with curl, so the program's own answer is not the only
// evidence. In between, the test edits the event on the server itself, to show that a later save
// merges with the server's data and does not overwrite it. The steps share the event's id and
// href, so their order matters.
TEST(StdioDav, EventAndContactReachRadicaleAndKeepServerData) {
  corvane::testing::RadicalePeer radicale(/*https=*/false);
  corvane::testing::FakeHttpServer fake;
  const std::string base = fake.http_base("127.0.0.1");
  // Built at run time because each URL has to lead back to the fake server's own base address.
  const std::string session =
      json{{"apiUrl", base + "/jmap/"},
           {"downloadUrl", base + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
           {"uploadUrl", base + "/jmap/upload/{accountId}/"},
           {"eventSourceUrl", base + "/es?types={types}&closeafter={closeafter}&ping={ping}"},
           {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "alice"}}},
           {"accounts", {{"alice", json::object()}}},
           {"capabilities", {{"urn:ietf:params:jmap:core", json::object()}, {"urn:ietf:params:jmap:mail", json::object()}}}}
          .dump();
  // The routes must be in place before add_account, which needs the session document. The event
  // stream is answered with an empty 204, so no push data arrives.
  fake.set_routes(json::array(
      {{{"method", "GET"}, {"path", "/.well-known/jmap"}, {"responses", json::array({{{"status", 200}, {"body", session}}})}},
       {{"method", "GET"}, {"path", "/es"}, {"responses", json::array({{{"status", 204}, {"body", ""}}})}}}));

  corvane::testing::TempDir home;
  Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  // Both servers appear in one account: serverUrl is the fake one, the two DAV URLs are
  // radicale's, and the password is the one radicale expects.
  json input = {{"kind", "jmap"}, {"displayName", "Dav"}, {"email", "alice@example.test"},
                {"username", "alice"}, {"password", radicale.password()}, {"serverUrl", base},
                {"caldavUrl", radicale.calendar_url()}, {"carddavUrl", radicale.addressbook_url()}};
  json added = program.call(1, "main", "add_account", {{"input", input}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string account = added["ok"]["id"];

  // The empty id marks a new event; the program assigns one and returns it, and the resource name
  // is derived from it.
  json event = {{"id", ""}, {"accountId", account}, {"title", "Kickoff"},
                {"startUtc", "2024-07-01T08:00:00Z"}, {"endUtc", "2024-07-01T09:00:00Z"},
                {"reminderMinutes", 15}};
  json saved = program.call(2, "main", "save_event", {{"event", event}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  const std::string href = radicale.calendar_url() + id + ".ics";
  EXPECT_EQ(saved["ok"]["remoteHref"], href);
  // The answer says the server has it.
  EXPECT_EQ(saved["ok"]["syncPending"], false);
  EXPECT_TRUE(saved["ok"]["syncError"].is_null());

  // An attendee and an alarm of the server's own survive a local edit.
  std::string text;
  ASSERT_EQ(radicale.curl("GET", href, "", &text), 200);
  // Inserting before END:VEVENT puts the lines inside the event but after any alarm it already
  // has. iCalendar lines end in CRLF.
  text.insert(text.find("END:VEVENT"), "ATTENDEE;CN=Bob:mailto:bob@example.org\r\n"
                                       "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:"
                                       "20240701T070000Z\r\nEND:VALARM\r\n");
  // From here on the server's copy is newer than the one the program returned from call 2.
  const int put = radicale.curl("PUT", href, text, nullptr, {"Content-Type: text/calendar"});
  ASSERT_TRUE(put == 201 || put == 204) << put;
  // The edit starts from the earlier answer, taken before the attendee was added, so the attendee
  // can only survive if the save keeps what the server has.
  json edit = saved["ok"];
  edit["title"] = "Kickoff (moved)";
  json again = program.call(3, "main", "save_event", {{"event", edit}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  // An unchanged href shows that the existing resource was updated and no second one created.
  EXPECT_EQ(again["ok"]["remoteHref"], href);
  std::string after;
  ASSERT_EQ(radicale.curl("GET", href, "", &after), 200);
  EXPECT_NE(after.find("SUMMARY:Kickoff (moved)"), std::string::npos) << after;
  EXPECT_NE(after.find("ATTENDEE;CN=Bob:mailto:bob@example.org"), std::string::npos) << after;
  EXPECT_NE(after.find("TRIGGER;VALUE=DATE-TIME:20240701T070000Z"), std::string::npos) << after;
  // The program's own reminder of 15 minutes, 07:45 for the 08:00 start, stands beside the
  // server's alarm at 07:00. One trigger is relative and the other absolute, so the two searches
  // cannot match the same alarm.
  EXPECT_NE(after.find("TRIGGER:-PT15M"), std::string::npos) << after;

  json deleted = program.call(4, "main", "delete_event", {{"id", id}});
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_EQ(radicale.curl("GET", href, "", nullptr), 404);

  // The lists travel as strings holding JSON. Their first entries repeat the single email and
  // phone, so only the second ones, home and cell, prove that the lists themselves reach the card.
  json contact = {{"id", ""}, {"accountId", account}, {"displayName", "Grace Hopper"},
                  {"email", "grace@navy.example"},
                  {"emailsJson", R"([{"type":"work","value":"grace@navy.example"},{"type":"home","value":"g@home.example"}])"},
                  {"phone", "+1 1"},
                  {"phonesJson", R"([{"type":"work","value":"+1 1"},{"type":"cell","value":"+1 2"}])"},
                  {"photoDataUrl", "data:image/png;base64,iVBORw0KGgo="}};
  json card = program.call(5, "main", "save_contact", {{"contact", contact}});
  ASSERT_TRUE(card.contains("ok")) << card.dump();
  const std::string card_href = card["ok"]["remoteHref"];
  EXPECT_EQ(card_href, radicale.addressbook_url() + card["ok"]["id"].get<std::string>() + ".vcf");
  std::string vcf;
  ASSERT_EQ(radicale.curl("GET", card_href, "", &vcf), 200);
  // The display name is split at the space into family and given name; the other three parts of N
  // stay empty.
  EXPECT_NE(vcf.find("N:Hopper;Grace;;;"), std::string::npos) << vcf;
  EXPECT_NE(vcf.find("EMAIL;TYPE=INTERNET,HOME:g@home.example"), std::string::npos) << vcf;
  EXPECT_NE(vcf.find("TEL;TYPE=CELL,VOICE:+1 2"), std::string::npos) << vcf;
  // The data URL is taken apart: image/png becomes TYPE=PNG, and the base64 text after the comma
  // is passed on unchanged.
  EXPECT_NE(vcf.find("PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgo="), std::string::npos) << vcf;
}

}  // namespace
}  // namespace corvane::app
