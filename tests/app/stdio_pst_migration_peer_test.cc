// PST migration through the program's line transport into dovecot: the folder tree and
// every message with its flags and Message-ID, a second run that skips everything, a
// synchronisation without duplicates; a second migration refused while one runs, cancel
// and resume, locking mid-run; and SIGKILL during a migration, several times, each time
// resumed, with every message ending on the server exactly once; also SIGKILL while
// groups of messages are on the server but their answers have not come back; and quitting
// during a migration, which ends it as a cancel.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pst/pst_tree_builder.h"
#include "stdio_program.h"
#include "stdio_pst.h"
#include "storage/database.h"
#include "support/dovecot_peer.h"
#include "support/file_watch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;
using namespace corvane::pst::testing;
namespace fs = std::filesystem;

// A mail with these header values, everything else as the builder's defaults.
TestMail mail(std::string subject, std::string body, bool read, bool flagged, std::string message_id) {
  TestMail m;
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.read = read;
  m.flagged = flagged;
  m.message_id = std::move(message_id);
  return m;
}

struct Place {
  std::string mailbox;
  std::string flags;  // "S" seen, "F" flagged
  bool operator==(const Place&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Place& p) { return os << p.mailbox << " " << p.flags; }

// Message-ID -> mailbox and flags on the server; `twice` collects ids found more than once.
std::map<std::string, Place> server_places(const testing::DovecotPeer& peer,
                                           std::vector<std::string>* twice = nullptr) {
  std::map<std::string, Place> out;
  std::istringstream in(peer.doveadm({"fetch", "-u", peer.user(), "mailbox flags hdr.message-id", "ALL"}));
  Place current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("mailbox: ", 0) == 0) {
      current = Place{line.substr(9), ""};
    } else if (line.rfind("flags: ", 0) == 0) {
      current.flags = std::string(line.find("\\Seen") != std::string::npos ? "S" : "") +
                      (line.find("\\Flagged") != std::string::npos ? "F" : "");
    } else if (line.rfind("hdr.message-id: ", 0) == 0) {
      std::string id = line.substr(16);
      while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
      if (out.count(id) && twice) twice->push_back(id);
      out[id] = current;
    }
  }
  return out;
}

class StdioPstMigration : public ::testing::Test {
 protected:
  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(
        home_.path(), std::vector<std::string>{"--stdio"},
        testing::EnvChanges{{"SSL_CERT_FILE", dovecot_.ca_file().string()},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    EXPECT_EQ(program->next_line()["shell"], "window-opened");
    return program;
  }

  // The account on dovecot, or on `port` (a relay in front of it).
  void add_account(Program& program, int port = 0) {
    json input = {{"kind", "imap_smtp"}, {"displayName", "Work"}, {"email", "me@example.org"},
                  {"username", dovecot_.user()}, {"password", dovecot_.password()},
                  {"imapHost", "127.0.0.1"}, {"imapPort", port ? port : dovecot_.tls_port()}};
    json added = program.call(next_id_++, "main", "add_account", {{"input", input}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    account_ = added["ok"]["id"];
    json synced = program.call(next_id_++, "main", "sync_account", {{"accountId", account_}});
    ASSERT_TRUE(synced.contains("ok")) << synced.dump();
  }

  std::string open_archive(Program& program, const fs::path& path) {
    return testing::open_pst_through_dialog(program, next_id_, path);
  }
  int send_migration(Program& program, const std::string& archive) {
    return testing::send_pst_migration(program, next_id_, archive, account_);
  }
  // Lines until a progress event with at least `done` items; false at the answer.
  bool wait_progress(Program& program, std::uint64_t done, int answer_id, json* answer = nullptr) {
    for (;;) {
      json line = program.next_line();
      if (line.is_null()) return false;
      if (line.contains("id") && line["id"] == answer_id) {
        if (answer) *answer = line;
        return false;
      }
      if (line.value("event", "") == "pst:migration-progress" &&
          line["payload"]["phase"] == "migrating" && line["payload"]["doneItems"] >= done) {
        return true;
      }
    }
  }

  // The server goes on with what a killed program had sent (pipelined APPENDs in its
  // socket) until it sees the connection end. A restart that looks for those messages
  // before then does not find them yet and sends them again; a user's restart comes
  // later than that, so the test waits for it too.
  void wait_until_server_closed_every_session() {
    ASSERT_TRUE(dovecot_.wait_for_disconnects(dovecot_.login_count())) << dovecot_.log();
    ASSERT_GE(dovecot_.disconnect_count(), dovecot_.login_count()) << dovecot_.log();
  }

  // Every Message-ID the program lists, with how often.
  std::map<std::string, int> local_counts(Program& program) {
    std::map<std::string, int> out;
    json folders = program.call(next_id_++, "main", "list_folders", {{"accountId", account_}});
    for (const json& f : folders["ok"]) {
      json list = program.call(next_id_++, "main", "list_messages",
                               {{"folderId", f["id"]}, {"unifiedInbox", false}, {"limit", 1000}});
      for (const json& m : list["ok"]) ++out[m["messageIdHeader"].get<std::string>()];
    }
    return out;
  }

  // A fresh start that runs the interrupted migration to its end: every one of `items`
  // messages on the server once and in the program once, also after a synchronisation.
  void resume_to_the_end(const std::string& archive, std::uint32_t items) {
    std::unique_ptr<Program> program = start();
    ASSERT_TRUE(program->call(next_id_++, "main", "pst_list_archives", json::object()).contains("ok"));
    json done = program->answer(send_migration(*program, archive));
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["phase"], "done");
    EXPECT_EQ(done["ok"]["errors"], 0) << done.dump();
    std::vector<std::string> twice;
    EXPECT_EQ(server_places(dovecot_, &twice).size(), items);
    EXPECT_TRUE(twice.empty()) << twice.size() << " messages twice, the first " << twice.front();
    ASSERT_TRUE(program->call(next_id_++, "main", "sync_account", {{"accountId", account_}}).contains("ok"));
    std::map<std::string, int> local = local_counts(*program);
    EXPECT_EQ(local.size(), items);
    for (const auto& [id, n] : local) EXPECT_EQ(n, 1) << id;
  }

  // The hold relay in front of dovecot (tests/peers/imap_hold_proxy.py), told what to hold
  // through files in `state`; its first line is its port.
  std::unique_ptr<testing::ChildProcess> start_relay(const testing::TempDir& state) {
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(CORVANE_TEST_PEERS_DIR) + "/imap_hold_proxy.py",
        state.path().string(), std::to_string(dovecot_.tls_port()),
        (dovecot_.dir() / "server.crt").string(), (dovecot_.dir() / "server.key").string(),
        dovecot_.ca_file().string()});
  }

  testing::DovecotPeer dovecot_;
  testing::TempDir home_;
  std::string account_;
  int next_id_ = 1;
};

TEST_F(StdioPstMigration, TreeSkipsSyncRefusalCancelAndLock) {
  const fs::path pst = home_.path() / "tree.pst";
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  std::map<std::string, Place> want;
  const std::vector<TestFolder> folders = {{folder_nid(1), kIpmSubtree, "Posteingang"},
                                           {folder_nid(2), folder_nid(1), "Kunden"},
                                           {folder_nid(3), kIpmSubtree, "Ablage"},
                                           {folder_nid(4), folder_nid(3), "2024"}};
  const std::map<std::uint32_t, std::string> mailbox = {{folder_nid(1), "INBOX"},
                                                        {folder_nid(2), "INBOX.Kunden"},
                                                        {folder_nid(3), "Ablage"},
                                                        {folder_nid(4), "Ablage.2024"}};
  for (std::uint32_t i = 0; i < 120; ++i) {
    const std::uint32_t folder = folder_nid(1 + i % 4);
    const std::string id = "<t" + std::to_string(i) + "@example.org>";
    items.push_back({folder, test_mail(message_nid(i), mail("Mail " + std::to_string(i), "Text",
                                                        i % 3 == 0, i % 5 == 0, id))});
    want[id] = Place{mailbox.at(folder), std::string(i % 3 == 0 ? "S" : "") + (i % 5 == 0 ? "F" : "")};
  }
  write_tree_archive(pst, folders, items);

  std::unique_ptr<Program> program = start();
  add_account(*program);
  const std::string archive = open_archive(*program, pst);

  // A second migration while the first runs is refused; a cancel ends the first.
  const int first = send_migration(*program, archive);
  ASSERT_TRUE(wait_progress(*program, 10, first));
  json refused = program->call(next_id_++, "main", "pst_migrate_items",
                               {{"archiveId", archive}, {"targetAccountId", account_},
                                {"itemNids", {message_nid(0)}}});
  EXPECT_EQ(refused["error"], "Es läuft bereits eine PST-Migration. Bitte warten oder zuerst abbrechen.");
  EXPECT_TRUE(program->call(next_id_++, "main", "pst_cancel_migration", json::object()).contains("ok"));
  json cancelled = program->answer(first);
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
  EXPECT_EQ(cancelled["ok"]["phase"], "cancelled");
  const std::uint64_t done_before = cancelled["ok"]["doneItems"];
  EXPECT_LT(done_before, 120u);
  EXPECT_EQ(server_places(dovecot_).size(), done_before);

  // The next run resumes where it stopped; everything is on the server once.
  json resumed = program->answer(send_migration(*program, archive));
  ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
  EXPECT_EQ(resumed["ok"]["phase"], "done");
  EXPECT_EQ(resumed["ok"]["skipped"], done_before);
  EXPECT_EQ(resumed["ok"]["errors"], 0) << resumed.dump();
  std::vector<std::string> twice;
  EXPECT_EQ(server_places(dovecot_, &twice), want);
  EXPECT_TRUE(twice.empty());

  // Again: everything skipped, no folder made.
  const std::size_t folder_count =
      program->call(next_id_++, "main", "list_folders", {{"accountId", account_}})["ok"].size();
  json again = program->answer(send_migration(*program, archive));
  EXPECT_EQ(again["ok"]["skipped"], 120);
  EXPECT_EQ(program->call(next_id_++, "main", "list_folders", {{"accountId", account_}})["ok"].size(),
            folder_count);
  // The synchronisation adds no second row of any message.
  ASSERT_TRUE(program->call(next_id_++, "main", "sync_account", {{"accountId", account_}}).contains("ok"));
  std::map<std::string, int> local = local_counts(*program);
  EXPECT_EQ(local.size(), 120u);
  for (const auto& [id, n] : local) EXPECT_EQ(n, 1) << id;

  // Locking the store mid-run stops the migration with the lock text.
  json enabled = program->call(next_id_++, "main", "enable_local_encryption",
                               {{"password", "ein langes Passwort 1"}});
  ASSERT_TRUE(enabled.contains("ok")) << enabled.dump();
  const fs::path pst2 = home_.path() / "more.pst";
  std::vector<std::pair<std::uint32_t, TestMessage>> more;
  for (std::uint32_t i = 0; i < 120; ++i) {
    more.push_back({folder_nid(3), test_mail(message_nid(i), mail("Mehr " + std::to_string(i), "T",
                                                              false, false,
                                                              "<more" + std::to_string(i) + "@example.org>"))});
  }
  write_tree_archive(pst2, {{folder_nid(3), kIpmSubtree, "Ablage"}}, more);
  const std::string archive2 = open_archive(*program, pst2);
  const int third = send_migration(*program, archive2);
  ASSERT_TRUE(wait_progress(*program, 10, third));
  program->send({{"id", next_id_++}, {"window", "main"}, {"cmd", "lock_local_encryption"}, {"args", json::object()}});
  json locked = program->answer(third);
  ASSERT_TRUE(locked.contains("ok")) << locked.dump();
  EXPECT_EQ(locked["ok"]["phase"], "cancelled");
  EXPECT_EQ(locked["ok"]["lastError"], "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
  const std::size_t on_server = server_places(dovecot_).size() - 120;
  EXPECT_LT(on_server, 120u);
  // Nothing more reaches the server after the lock: once the program has ended and the
  // server has closed its sessions, the server holds all it was ever sent.
  program.reset();
  wait_until_server_closed_every_session();
  EXPECT_EQ(server_places(dovecot_).size() - 120, on_server);
}

// Quitting while a migration runs ends it as a cancel would: the answer still comes,
// "cancelled", with what was copied stored and remembered, and the next start resumes.
TEST_F(StdioPstMigration, QuittingEndsTheMigrationAsACancelAndTheNextStartResumes) {
  // The account goes through a relay that holds the first APPEND into the second folder,
  // so the user quits while the run is half-way, however fast the program is: the first
  // folder is answered and stored, the second cannot get further until the quit is seen.
  testing::TempDir relay_state;
  std::unique_ptr<testing::ChildProcess> relay = start_relay(relay_state);
  const int relay_port = std::stoi(relay->read_line());

  const fs::path pst = home_.path() / "quit.pst";
  constexpr std::uint32_t kItems = 120;
  constexpr std::uint32_t kFirstFolder = 10;
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items.push_back({folder_nid(i < kFirstFolder ? 1 : 2),
                     test_mail(message_nid(i), mail("Q " + std::to_string(i), "Text", false, false,
                                                    "<q" + std::to_string(i) + "@example.org>"))});
  }
  write_tree_archive(pst, {{folder_nid(1), kIpmSubtree, "Alt"}, {folder_nid(2), kIpmSubtree, "Neu"}}, items);
  std::string archive;
  {
    std::unique_ptr<Program> program = start();
    add_account(*program, relay_port);
    archive = open_archive(*program, pst);
    std::ofstream(relay_state.path() / "mode") << "pause APPEND \"Neu\"";
    const int id = send_migration(*program, archive);
    ASSERT_TRUE(testing::wait_until({relay_state.path()},
                                    [&] { return fs::exists(relay_state.path() / "paused"); }));
    program->close_input();  // the user quits
    std::vector<json> seen;
    json answer = program->answer(id, &seen);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["phase"], "cancelled");
    EXPECT_TRUE(answer["ok"]["lastError"].is_null()) << answer.dump();
    EXPECT_EQ(answer["ok"]["doneItems"], kFirstFolder) << answer.dump();
    bool told = false;
    for (const json& line : seen) {
      told = told || (line.value("event", "") == "pst:migration-progress" &&
                      line["payload"]["phase"] == "cancelled");
    }
    EXPECT_TRUE(told) << "no \"cancelled\" progress event before the answer";
    int status = 0;
    ASSERT_TRUE(program->wait_exit(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(server_places(dovecot_).size(), kFirstFolder);
  // The held command goes on to the server now, with what the program had sent after it;
  // the next start finds those on the server or sends them again, each once.
  fs::remove(relay_state.path() / "mode");
  wait_until_server_closed_every_session();
  resume_to_the_end(archive, kItems);
}

TEST_F(StdioPstMigration, KilledAndResumedEachMessageOnce) {
  const fs::path pst = home_.path() / "kill.pst";
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  const std::vector<TestFolder> folders = {{folder_nid(1), kIpmSubtree, "Alt"},
                                           {folder_nid(2), folder_nid(1), "Unter"}};
  // Five batches, so kills fall into the first, middle and last ones.
  constexpr std::uint32_t kItems = 240;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items.push_back({folder_nid(1 + i % 2),
                     test_mail(message_nid(i), mail("K " + std::to_string(i), "Text", false, false,
                                                "<k" + std::to_string(i) + "@example.org>"))});
  }
  write_tree_archive(pst, folders, items);
  std::string archive;
  {
    std::unique_ptr<Program> program = start();
    add_account(*program);
    archive = open_archive(*program, pst);
  }
  // Killed at different points of the run; every restart opens the store again.
  for (std::uint64_t at : {17u, 54u, 71u, 103u, 162u, 221u}) {
    SCOPED_TRACE("killed after " + std::to_string(at) + " items of the whole");
    std::unique_ptr<Program> program = start();
    // The remembered archive opens again when the archives are listed, as the UI does.
    ASSERT_TRUE(program->call(next_id_++, "main", "pst_list_archives", json::object()).contains("ok"));
    const int id = send_migration(*program, archive);
    json answer;
    if (wait_progress(*program, at, id, &answer)) {
      program->kill_now();
      wait_until_server_closed_every_session();
    } else {
      ADD_FAILURE() << "the run ended before it was killed: " << answer.dump();
    }
  }
  resume_to_the_end(archive, kItems);
}

// The migration's sent record as the killed program left it in its store.
json sent_record(const fs::path& home, const std::string& archive) {
  auto conn = storage::open_plain_database(home / ".local/share/de.corvane.corvane-desktop/corvane-desktop.db");
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return nullptr;
  auto st = conn->prepare("SELECT value FROM kv_settings WHERE key = ?1");
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return nullptr;
  st->bind_text(1, "pst_mig_sent:" + archive);
  auto row = st->step();
  if (!row.ok() || !*row) return nullptr;
  return json::parse(std::string(st->column_text(0)));
}

TEST_F(StdioPstMigration, KilledWithMessagesOnTheServerUnansweredResumesEachOnce) {
  // A relay that lets the APPENDs through to dovecot but none of its answers back.
  testing::TempDir relay_state;
  std::unique_ptr<testing::ChildProcess> relay = start_relay(relay_state);
  const int relay_port = std::stoi(relay->read_line());

  const fs::path pst = home_.path() / "flight.pst";
  constexpr std::uint32_t kItems = 150;
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items.push_back({folder_nid(1), test_mail(message_nid(i), mail("F " + std::to_string(i), "Text", false, false,
                                                               "<f" + std::to_string(i) + "@example.org>"))});
  }
  write_tree_archive(pst, {{folder_nid(1), kIpmSubtree, "Flug"}}, items);
  std::string archive;
  {
    std::unique_ptr<Program> program = start();
    add_account(*program, relay_port);
    archive = open_archive(*program, pst);
    std::ofstream(relay_state.path() / "mode") << "appends";
    send_migration(*program, archive);
    // The program sends what it may keep in flight and then waits for answers that do not
    // come; the server stores all of it.
    std::uint64_t stored = 0;
    for (int i = 0; i < 400 && stored < 2; ++i) {  // a hang guard, not a timing assumption
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string out;
      try {
        out = dovecot_.doveadm({"mailbox", "status", "-u", dovecot_.user(), "messages", "Flug"});
      } catch (const std::runtime_error&) {
        continue;  // the program has not made the mailbox yet
      }
      if (out.find("messages=") != std::string::npos) stored = std::stoull(out.substr(out.find("messages=") + 9));
    }
    ASSERT_GE(stored, 2u);
    program->kill_now();
  }
  // Every message on the server was noted as on its way before it went out, and none has
  // an answer.
  const json record = sent_record(home_.path(), archive);
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["sent"].size(), 0u);
  std::set<std::uint32_t> noted, on_server;
  for (const json& e : record["pending"]) noted.insert(e[0].get<std::uint32_t>());
  for (const auto& [id, place] : server_places(dovecot_)) {
    on_server.insert(message_nid(static_cast<std::uint32_t>(std::stoul(id.substr(2)))));
  }
  EXPECT_GE(on_server.size(), 2u);
  for (std::uint32_t nid : on_server) EXPECT_EQ(noted.count(nid), 1u) << nid;

  fs::remove(relay_state.path() / "mode");
  resume_to_the_end(archive, kItems);
}

}  // namespace
}  // namespace corvane::app
