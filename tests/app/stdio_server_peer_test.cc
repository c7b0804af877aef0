// An account on our server through the program's line transport (build/corvane-desktop
// --stdio) against the recording stand-in of its REST API, where JMAP is not offered: the
// first synchronisation stores the mapped folders and messages and counts only the new
// unread inbox mail; a second pass within 300 s fetches chat but no groupware; locking the
// store in the middle of a pass ends it cleanly. Meeting windows get no command access.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

json ok(const json& body) { return {{"status", 200}, {"body", body.dump()}}; }
json route(const std::string& path, json responses, const std::string& method = "GET") {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

std::vector<std::string> progress(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const json& l : lines) {
    if (l.value("event", "") == "sync:progress") {
      out.push_back(l["payload"]["phase"].get<std::string>() + " " + l["payload"]["message"].get<std::string>());
    }
  }
  return out;
}

// Lines until a "sync:progress" that ends a run ("done" or "error").
std::vector<std::string> until_run_ends(Program& program, std::vector<json>& seen) {
  for (int quiet = 0; quiet < 3;) {
    auto p = progress(seen);
    if (!p.empty() && (p.back().rfind("done", 0) == 0 || p.back().rfind("error", 0) == 0)) return p;
    json line = program.next_line();
    if (line.is_null()) {
      ++quiet;
      continue;
    }
    seen.push_back(line);
  }
  return progress(seen);
}

TEST(StdioServer, SyncsMailGroupwareAndChatOnItsOwnSchedule) {
  testing::FakeHttpServer fake;
  const json folders = json::array({{{"id", "in"}, {"name", "Posteingang"}, {"specialUse", "INBOX"}},
                                    {{"id", "arch"}, {"name", "Archiv"}, {"specialUse", "archive"}}});
  fake.set_routes(json::array(
      {route("/api/auth/login", {ok({{"token", "tok"}})}, "POST"),
       route("/api/mail/folders", {ok(folders)}),
       route("/api/mail/folders/in/messages",
             {ok(json::array({{{"id", "u1"}}, {{"id", "r1"}, {"seen", true}}})),
              ok(json::array({{{"id", "u1"}}, {{"id", "r1"}, {"seen", true}}})),
              // The third pass: held until the store is locked.
              {{"status", 200}, {"body", R"([{"id":"late"}])"}, {"hold_until", "go"}}}),
       route("/api/mail/folders/arch/messages", {ok(json::array({{{"id", "a1"}}}))}),
       route("/api/mail/messages/u1", {ok({{"subject", "Ungelesen"}, {"from", "x@example.org"}})}),
       route("/api/mail/messages/r1", {ok({{"subject", "Gelesen"}})}),
       route("/api/mail/messages/a1", {ok({{"subject", "Archiviert"}})}),
       route("/api/mail/calendar/events", {ok(json::array({{{"uid", "e1"}, {"title", "Termin A"}}}))}),
       route("/api/mail/contacts", {ok(json::array())}),
       route("/api/mail/tasks", {ok(json::array())}),
       route("/api/mail/notes", {ok(json::array())}),
       route("/api/mail/chat/channels", {ok({{"channels", json::array({{{"id", "c"}, {"unreadCount", 4}}})}})})}));

  testing::TempDir home;
  Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  json input = {{"kind", "corvane"}, {"displayName", "Firma"}, {"email", "me@example.org"},
                {"password", "srv-password"}, {"serverUrl", fake.http_base("127.0.0.1")}};
  std::vector<json> seen;
  json added = program.call(1, "main", "add_account", {{"input", input}}, &seen);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"];

  // The first synchronisation: JMAP is not there, REST brings the mail; one new unread
  // message in the inbox.
  std::vector<std::string> phases = until_run_ends(program, seen);
  ASSERT_FALSE(phases.empty()) << json(seen).dump();
  EXPECT_EQ(phases.back(), "done 1 neue Nachricht(en) in me@example.org");
  json folders_listed = program.call(2, "main", "list_folders", {{"accountId", id}});
  ASSERT_TRUE(folders_listed.contains("ok")) << folders_listed.dump();
  std::vector<std::string> names;
  for (const json& f : folders_listed["ok"]) names.push_back(f["name"].get<std::string>() + "/" + f["specialUse"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Posteingang/inbox", "Archiv/archive"}));
  json events = program.call(3, "main", "list_events", json::object());
  ASSERT_EQ(events["ok"].size(), 1u) << events.dump();
  EXPECT_EQ(events["ok"][0]["title"], "Termin A");
  EXPECT_EQ(program.call(4, "main", "cv_chat_total_unread", json::object())["ok"], 4);

  // A second pass within 300 s: chat again, groupware not.
  json again = program.call(5, "main", "sync_account", {{"accountId", id}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"], 0);
  EXPECT_EQ(fake.requests_to("/api/mail/chat/channels").size(), 2u);
  EXPECT_EQ(fake.requests_to("/api/mail/calendar/events").size(), 1u);
  EXPECT_EQ(fake.requests_to("/api/mail/messages/u1").size(), 1u);

  // Locking in the middle of the third pass: it ends without touching the rest.
  json enabled = program.call(6, "main", "enable_local_encryption", {{"password", "Correct-Horse-42!"}});
  ASSERT_TRUE(enabled.contains("ok")) << enabled.dump();
  program.send({{"id", 7}, {"window", "main"}, {"cmd", "sync_account"}, {"args", {{"accountId", id}}}});
  ASSERT_TRUE(fake.wait_for_requests("/api/mail/folders/in/messages", 3));
  json locked = program.call(8, "main", "lock_local_encryption", json::object());
  ASSERT_TRUE(locked.contains("ok")) << locked.dump();
  fake.release("go");
  json third = program.answer(7);
  ASSERT_TRUE(third.contains("ok")) << third.dump();
  EXPECT_EQ(third["ok"], 0);
  EXPECT_EQ(fake.requests_to("/api/mail/messages/late").size(), 0u);
  EXPECT_EQ(fake.requests_to("/api/mail/folders/arch/messages").size(), 2u);
  EXPECT_EQ(fake.requests_to("/api/mail/chat/channels").size(), 2u);

  // Nothing of a secret is on the wire log but the password in the login body.
  for (const json& r : fake.requests()) {
    if (r["path"] == "/api/auth/login") continue;
    EXPECT_EQ(r["body"].get<std::string>().find("srv-password"), std::string::npos);
  }
}

// The drag-and-drop upload through the line transport: 25 MiB of data (about 35 MB of
// Base64 in one line) reach the server; a text past the command's limit gets the
// command's own refusal under the call's id. A quit while a download only trickles ends
// that download at once, answered, and the program exits.
TEST(StdioServer, LargeUploadsFitTheLineAndAQuitEndsTransfers) {
  testing::FakeHttpServer fake;
  json drip = {{"status", 200}, {"no_content_length", true}, {"chunks", std::vector<std::string>(600, "x")},
               {"chunk_delay_ms", 500}};
  fake.set_routes(json::array({route("/api/auth/login", {ok({{"token", "tok"}})}, "POST"),
                               route("/api/files/content", {ok({{"saved", true}})}, "PUT"),
                               route("/api/files/download", {drip})}));
  testing::TempDir home;
  Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  json input = {{"kind", "corvane"}, {"displayName", "Firma"}, {"email", "me@example.org"},
                {"password", "srv-password"}, {"serverUrl", fake.http_base("127.0.0.1")}};
  json added = program.call(1, "main", "add_account", {{"input", input}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"];

  // 26,214,400 zero bytes are 34,952,536 characters of Base64.
  const std::string full(34'952'532, 'A');
  json up = program.call(2, "main", "cv_upload_bytes_base64",
                         {{"accountId", id}, {"spaceId", "s1"}, {"remotePath", "/big.bin"},
                          {"contentType", "application/octet-stream"}, {"contentBase64", full + "AA=="}});
  ASSERT_TRUE(up.contains("ok")) << up.dump().substr(0, 300);
  EXPECT_EQ(up["ok"], json({{"saved", true}}));
  auto puts = fake.requests_to("/api/files/content");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["body_size"], 26'214'400);

  json refused = program.call(3, "main", "cv_upload_bytes_base64",
                              {{"accountId", id}, {"spaceId", "s1"}, {"remotePath", "/big.bin"},
                               {"contentType", ""}, {"contentBase64", std::string(34'952'550, 'A')}});
  EXPECT_EQ(refused, (json{{"id", 3},
                           {"error", "Drag-and-Drop-Upload überschreitet 25 MB. Bitte den Datei-Auswahldialog verwenden."}}));

  program.send({{"id", 4}, {"window", "main"}, {"cmd", "cv_download_base64"},
                {"args", {{"accountId", id}, {"apiPath", "/api/files/download?id=9"}}}});
  ASSERT_TRUE(fake.wait_for_requests("/api/files/download", 1));
  program.send({{"shell", "quit"}});
  json cut = program.answer(4);
  ASSERT_TRUE(cut.contains("error")) << cut.dump();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
  EXPECT_TRUE(WIFEXITED(status));
}

TEST(StdioServer, MeetingWindowsHaveNoCommandAccess) {
  testing::TempDir home;
  Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  std::vector<json> seen;
  json opened = program.call(1, "main", "open_meeting_window",
                             {{"url", "  https://meet.example.com/room?x=1  "}, {"title", "Team"}}, &seen);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string label = opened["ok"];
  EXPECT_EQ(label.rfind("meeting-", 0), 0u);
  EXPECT_EQ(label.size(), 8u + 36u);
  auto notice = std::find_if(seen.begin(), seen.end(), [](const json& l) { return l.value("shell", "") == "window-opened"; });
  ASSERT_NE(notice, seen.end()) << json(seen).dump();
  EXPECT_EQ((*notice)["label"], label);
  EXPECT_EQ((*notice)["url"], "https://meet.example.com/room?x=1");
  EXPECT_EQ((*notice)["title"], "Team - corvane Meeting");

  for (const std::string cmd : {"get_settings", "list_accounts", "cv_chat_total_unread", "no_such_command"}) {
    SCOPED_TRACE(cmd);
    json refused = program.call(2, label, cmd, json::object());
    EXPECT_EQ(refused["error"], "Command " + cmd + " not allowed on this window") << refused.dump();
  }

  // A fresh store answers in German.
  const std::string policy = "Nur verschlüsselte HTTPS Meeting-URLs auf zulässigen Hosts sind erlaubt.";
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{{"http://meet.example.com/room", policy},
                                         {"https://192.168.1.10/room", policy},
                                         {"https://localhost/room", policy},
                                         {"https://meet.local/room", policy},
                                         {"not a url", "Ungültige Meeting-URL."}}) {
    SCOPED_TRACE(c.url);
    json refused = program.call(3, "main", "open_meeting_window", {{"url", c.url}});
    EXPECT_EQ(refused["error"], c.want) << refused.dump();
  }
  json from_reader = program.call(4, "reader-0123456789abcdef0123456789abcdef", "open_meeting_window",
                                  {{"url", "https://meet.example.com/"}});
  EXPECT_TRUE(from_reader.contains("error"));
}

}  // namespace
}  // namespace corvane::app
