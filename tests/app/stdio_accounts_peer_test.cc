// Adding accounts through the program's line transport (build/corvane-desktop --stdio)
// against dovecot and the scripted stand-in of our server on 127.0.0.1, then reading
// what the program left in its data directory after it ended.
//
// The child trusts dovecot's test CA through OpenSSL's own SSL_CERT_FILE variable; the
// server and JMAP accounts are reached over plain http on the loopback interface, which
// the program allows there. The
// child has no session bus, so the vault keeps the passwords in its own file.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "stdio_program.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "storage/vault_file.h"
#include "support/cyrus_peer.h"
#include "support/dovecot_peer.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

bool any_file_contains(const fs::path& dir, const std::string& text) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
  }
  return false;
}

// Every row of the table accounts, each column as text.
std::vector<std::vector<std::string>> account_rows(const fs::path& db_file) {
  std::vector<std::vector<std::string>> rows;
  auto conn = storage::open_plain_database(db_file);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return rows;
  auto st = conn->prepare("SELECT * FROM accounts ORDER BY rowid");
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return rows;
  while (true) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    std::vector<std::string> cells;
    for (int i = 0; i < sqlite3_column_count(st->raw()); ++i) {
      cells.emplace_back(st->column_text(i));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Reads lines until both events of the first synchronisation have arrived.
bool saw_first_sync_events(Program& program, std::vector<json> seen) {
  std::set<std::string> events;
  for (const json& line : seen) {
    if (line.contains("event")) events.insert(line["event"].get<std::string>());
  }
  while (!(events.contains("mail:updated") && events.contains("chat:updated"))) {
    json line = program.next_line();
    if (line.is_null()) return false;
    if (line.contains("event")) events.insert(line["event"].get<std::string>());
  }
  return true;
}

TEST(StdioAccounts, AddedAccountsKeepTheirPasswordsOutOfTheDatabase) {
  testing::DovecotPeer dovecot;
  testing::FakeHttpServer server;
  testing::CyrusPeer cyrus("alice", "cyrus-pw-stdio-7d3f");
  ASSERT_TRUE(cyrus.started());
  server.set_routes(json::array(
      {{{"method", "POST"},
        {"path", "/api/auth/login"},
        {"responses", {{{"status", 200}, {"body", R"({"token":"tok-stdio"})"}}}}}}));
  testing::TempDir home;
  Program program(home.path(), {"--stdio"},
                  {{"SSL_CERT_FILE", dovecot.ca_file().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");

  const std::string imap_password = dovecot.password();
  json imap = {{"kind", "imap_smtp"},       {"displayName", "Work"},
               {"email", dovecot.user()},   {"password", imap_password},
               {"imapHost", "127.0.0.1"},   {"imapPort", dovecot.tls_port()},
               {"smtpHost", "127.0.0.1"},   {"smtpPort", 587},
               {"smtpTls", "starttls"}};
  std::vector<json> seen;
  json added = program.call(1, "main", "add_account", {{"input", imap}}, &seen);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const json& record = added["ok"];
  EXPECT_EQ(record["kind"], "imap_smtp");
  EXPECT_EQ(record["color"], "#2563EB");
  EXPECT_EQ(record["displayName"], "Work");
  EXPECT_EQ(record["imapHost"], "127.0.0.1");
  EXPECT_EQ(record["imapPort"], dovecot.tls_port());
  EXPECT_TRUE(record["imapTls"].is_null());
  EXPECT_EQ(record["smtpHost"], "127.0.0.1");
  EXPECT_EQ(record["smtpPort"], 587);
  EXPECT_EQ(record["enabled"], true);
  const std::string imap_id = record["id"];
  EXPECT_TRUE(saw_first_sync_events(program, seen));

  // A wrong password stores nothing.
  json wrong = imap;
  wrong["password"] = "wrong-password-stdio";
  json refused = program.call(2, "main", "add_account", {{"input", wrong}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"].get<std::string>().rfind("IMAP error (LOGIN): ", 0), 0u)
      << refused.dump();

  // A server account at a bare host is stored in its normalised form.
  const std::string port = std::to_string(server.http_port());
  json srv = {{"kind", "corvane"},
              {"displayName", ""},
              {"email", " me@example.test "},
              {"password", "srv-password-stdio"},
              {"serverUrl", " http://LOCALHOST:" + port + "/ "}};
  seen.clear();
  json server_added = program.call(3, "main", "add_account", {{"input", srv}}, &seen);
  ASSERT_TRUE(server_added.contains("ok")) << server_added.dump();
  EXPECT_EQ(server_added["ok"]["serverUrl"], "http://localhost:" + port);
  EXPECT_EQ(server_added["ok"]["displayName"], "me@example.test");
  EXPECT_EQ(server_added["ok"]["color"], "#059669");
  const std::string server_id = server_added["ok"]["id"];
  EXPECT_TRUE(saw_first_sync_events(program, seen));

  // A JMAP account: the typed URL is kept as it is.
  const std::string jmap_url = cyrus.http_base();
  json jmap = {{"kind", "jmap"},         {"displayName", "Cyrus"},
               {"email", "alice@example.test"}, {"username", cyrus.user()},
               {"password", cyrus.password()}, {"serverUrl", jmap_url}};
  seen.clear();
  json jmap_added = program.call(4, "main", "add_account", {{"input", jmap}}, &seen);
  ASSERT_TRUE(jmap_added.contains("ok")) << jmap_added.dump();
  EXPECT_EQ(jmap_added["ok"]["serverUrl"], jmap_url);
  EXPECT_EQ(jmap_added["ok"]["username"], cyrus.user());
  EXPECT_EQ(jmap_added["ok"]["color"], "#7C3AED");
  const std::string jmap_id = jmap_added["ok"]["id"];
  EXPECT_TRUE(saw_first_sync_events(program, seen));

  json listed = program.call(5, "main", "list_accounts", json::object());
  ASSERT_EQ(listed["ok"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["id"], imap_id);
  EXPECT_EQ(listed["ok"][1]["id"], server_id);
  EXPECT_EQ(listed["ok"][2]["id"], jmap_id);

  program.close_input();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
  EXPECT_TRUE(WIFEXITED(status));

  const fs::path data = home / ".local/share/de.corvane.corvane-desktop";
  std::vector<std::vector<std::string>> rows = account_rows(data / "corvane-desktop.db");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 18u);
    for (const std::string& cell : row) {
      for (const std::string& secret :
           {imap_password, std::string("srv-password-stdio"), cyrus.password()}) {
        EXPECT_EQ(cell.find(secret), std::string::npos);
      }
    }
  }
  for (const char* secret : {imap_password.c_str(), "srv-password-stdio", "wrong-password-stdio",
                             "tok-stdio", "cyrus-pw-stdio-7d3f"}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(any_file_contains(data, secret));
  }
  // The vault file holds exactly the added accounts' entries (encrypted).
  auto entries = storage::read_vault_file(data / "vault.enc.json");
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  std::set<std::string> names;
  for (const auto& [name, value] : *entries) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{imap_id, server_id, jmap_id}));
}

}  // namespace
}  // namespace corvane::app
