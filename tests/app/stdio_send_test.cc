// Sending through the line transport: a compose window sends, a reader window's quick reply
// is held to its own message, and the reply's size limit.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "mail/folders.h"
#include "mail/store.h"
#include "storage/database.h"
#include "storage/db_state.h"
#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

// Runs the send commands against a database that the test fills itself. Each test first starts the
// program once and lets it exit, then seed writes an account, folders and two messages straight
// into the database file, and a second run works on that data. This order matters: the first run
// has to be gone before the file is opened here, and the second must start after the rows are in.
// request supplies a complete send request that the tests then change field by field.
struct Seeded {
  std::string first, second;  // two inbox messages
};

// A demo-kind account (it sends without a network) with Inbox and Sent, and two messages.
Seeded seed(const fs::path& data) {
  // Opens the file directly through the storage code, so no program may be running on this
  // directory at the time.
  auto conn = storage::open_plain_database(data / "corvane-desktop.db");
  EXPECT_TRUE(conn.ok());
  auto db = storage::DbState::create_plain(storage::DbPaths::in(data), std::move(conn).value(), 0);
  accounts::Account a;
  a.id = "demo-1";
  a.kind = accounts::AccountKind::kDemo;
  a.display_name = "Erika";
  a.email = "erika@example.org";
  a.color = "#000";
  EXPECT_TRUE(accounts::insert_account(*db, a).ok());
  auto inbox = mail::upsert_folder(*db, a.id, "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  EXPECT_TRUE(mail::upsert_folder(*db, a.id, "Sent", "Gesendet", "sent", 3, std::nullopt).ok());
  Seeded out;
  // Looping over pointers to the two members lets the end of the body write each new id straight
  // into `out`.
  for (std::string* id : {&out.first, &out.second}) {
    mail::StoredMessage m;
    m.account_id = a.id;
    m.folder_id = *inbox;
    // The comparison yields 1 for the first message and 0 for the second, giving "uid-1" and
    // "uid-0". It is the only field that differs between the two.
    m.remote_uid = "uid-" + std::to_string(id == &out.first);
    m.message_id_header = "<m@example.net>";
    m.subject = "Frage";
    m.from_name = "Bob";
    m.from_addr = "bob@example.net";
    m.to_addrs = "erika@example.org";
    m.text_body = "body";
    m.auth_badges = mail::default_auth_badges();
    m.received_at_utc = "2024-01-01T00:00:00+00:00";
    m.size_bytes = 4;
    auto stored = mail::build_and_store_message(*db, m);
    EXPECT_TRUE(stored.ok());
    *id = stored->message_id;
  }
  return out;
}

// One string in braces becomes a JSON array with one element. The empty lists are spelled
// json::array() because empty braces would not give an array.
json request(const std::string& account) {
  return {{"accountId", account}, {"to", {"bob@example.net"}}, {"cc", json::array()},
          {"bcc", json::array()}, {"subject", "Hallo"}, {"htmlBody", "<p>x</p>"},
          {"textBody", "x"}, {"attachments", json::array()}, {"saveAsDraft", false}};
}

// The main window opens once setup has finished; calls before it find no state.
void wait_until_ready(Program& program) {
  // Consumes the first output line, so call it once, before any command. ASSERT_EQ returns from
  // the function it stands in, which is why this helper returns void; after a failure the calling
  // test still goes on.
  json opened = program.next_line();
  ASSERT_EQ(opened["shell"], "window-opened") << opened.dump();
}

TEST(StdioSend, ComposeWindowSendsAndReaderQuickReplyIsHeldToItsMessage) {
  corvane::testing::TempDir home;
  // Must be the directory the program itself uses below the home directory, or the seeded rows
  // would land in a database it does not read.
  const fs::path data = home.path() / ".local/share/de.corvane.corvane-desktop";
  {
    Program first(home.path(), {"--stdio"});
    wait_until_ready(first);
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
    // The end of its input is what makes the program exit; the wait below keeps the seeding from
    // overlapping with it.
    first.close_input();
    int status = -1;
    ASSERT_TRUE(first.wait_exit(status));
  }
  const Seeded seeded = seed(data);

  Program program(home.path(), {"--stdio"});
  wait_until_ready(program);
  json compose = program.call(1, "main", "open_compose_window", {{"accountId", "demo-1"}});
  const std::string compose_label = compose["ok"];
  std::vector<json> seen;
  json sent = program.call(2, compose_label, "send_or_queue_email", {{"req", request("demo-1")}}, &seen);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  // rfind with position 0 can only match at the very start, so this is a prefix test: 0 if the
  // text begins with "sent:", npos otherwise.
  EXPECT_EQ(sent["ok"].get<std::string>().rfind("sent:", 0), 0u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), json{{"event", "outbox:updated"}, {"payload", 1}}),
            seen.end());

  // A valid request with one field taken out, so the error can only be about that field.
  json bad = request("demo-1");
  bad.erase("saveAsDraft");
  EXPECT_EQ(program.call(3, compose_label, "send_or_queue_email", {{"req", bad}})["error"],
            "invalid args `req` for command `send_or_queue_email`: missing field `saveAsDraft`");

  json reader = program.call(4, "main", "open_reader_window", {{"messageId", seeded.first}});
  const std::string reader_label = reader["ok"];
  // The second message exists in the store, so the refusal comes from the window being bound to
  // the first one and not from an unknown id.
  EXPECT_EQ(program.call(5, reader_label, "send_reader_quick_reply",
                         {{"messageId", seeded.second}, {"textBody", "Danke"}})["error"],
            "Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.");
  // Neither the mail sent above nor the refused reply may leave an entry behind.
  EXPECT_EQ(program.call(6, "main", "list_outbox", json::object())["ok"], json::array());

  // 64 KB means 65,536 bytes and the limit itself is allowed: 65,537 letters are refused here, and
  // 65,536 pass in the next call.
  EXPECT_EQ(program.call(7, reader_label, "send_reader_quick_reply",
                         {{"messageId", seeded.first}, {"textBody", std::string(65537, 'a')}})["error"],
            "Schnellantwort darf maximal 64 KB groß sein.");
  json replied = program.call(8, reader_label, "send_reader_quick_reply",
                              {{"messageId", seeded.first}, {"textBody", std::string(65536, 'a')}});
  ASSERT_TRUE(replied.contains("ok")) << replied.dump();
  EXPECT_EQ(replied["ok"].get<std::string>().rfind("sent:", 0), 0u);
  EXPECT_EQ(program.call(9, "main", "flush_outbox_now", json::object())["ok"], json::array({0, 0}));

  program.close_input();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
  // The wait status is an encoded value, so the exit code has to be extracted; on Linux an exit
  // code of 1 arrives as 256.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A draft's detail brings what its message row cannot hold, so a compose window that
// continues it shows the Bcc, the protection and the sender alias; other messages have none.
TEST(StdioSend, ADraftsDetailCarriesItsBccProtectionAndAlias) {
  corvane::testing::TempDir home;
  const fs::path data = home.path() / ".local/share/de.corvane.corvane-desktop";
  {
    Program first(home.path(), {"--stdio"});
    wait_until_ready(first);
    first.close_input();
    int status = -1;
    ASSERT_TRUE(first.wait_exit(status));
  }
  const Seeded seeded = seed(data);
  Program program(home.path(), {"--stdio"});
  wait_until_ready(program);
  json req = request("demo-1");
  req["saveAsDraft"] = true;
  req["bcc"] = {"old-boss@example.net"};
  // Leaves out "method" on purpose of the comparison below, where the detail reports it as null.
  req["crypto"] = {{"sign", false}, {"encrypt", true}};
  req["fromAlias"] = "info@example.org";
  json saved = program.call(1, "main", "send_or_queue_email", {{"req", req}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // Drops the six-character prefix in front of the id; a prefix of another length would break the
  // lookup that follows.
  const std::string id = saved["ok"].get<std::string>().substr(6);
  json detail = program.call(2, "main", "get_message_detail", {{"messageId", id}});
  ASSERT_TRUE(detail.contains("ok")) << detail.dump();
  // Compares the whole object, so an additional key in the draft would fail as well as a missing
  // one.
  EXPECT_EQ(detail["ok"]["draft"],
            (json{{"bcc", {"old-boss@example.net"}},
                  {"crypto", {{"sign", false}, {"encrypt", true}, {"method", nullptr}}},
                  {"fromAlias", "info@example.org"}}));
  json inbox = program.call(3, "main", "get_message_detail", {{"messageId", seeded.first}});
  // contains() is also true for a key whose value is null, so an ordinary message must not carry
  // the key at all.
  EXPECT_FALSE(inbox["ok"].contains("draft")) << inbox.dump();
  program.close_input();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
}

}  // namespace
}  // namespace corvane::app
