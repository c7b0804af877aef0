// The whole program driven through its line transport, as tests, benchmarks and reviewers
// drive it: build/corvane-desktop --stdio as a child process with a private HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::mode_of;
using testing::Program;

TEST(Stdio, CommandsAnswersAndWindows) {
  testing::TempDir home;
  Program program(home.path(), {"--stdio"});
  json opened = program.next_line();
  EXPECT_EQ(opened["shell"], "window-opened");
  EXPECT_EQ(opened["label"], "main");

  ASSERT_TRUE(program.call(1, "main", "get_settings", json::object()).contains("ok"));
  EXPECT_EQ(nlohmann::ordered_json::parse(program.last_raw())["ok"].dump(),
            R"({"language":"de","theme":"light","accent":"corvane","blockRemoteImages":true,)"
            R"("syncIntervalSecs":20,"minimizeToTray":true,"desktopNotifications":true,)"
            R"("offlineMode":false,"autoLockMinutes":15,"autoCheckUpdates":true,"uiPrefsJson":null})");

  struct Case {
    const char* name;
    std::string window, cmd;
    json args;
    std::string want_error;
  } cases[] = {
      {"one letter short", "main", "seed_dem", json::object(), "Command seed_dem not found"},
      {"capital letter", "main", "Seed_demo", json::object(), "Command Seed_demo not found"},
      {"fractional count", "main", "sync_unread_badge", {{"count", 3.5}},
       "invalid args `count` for command `sync_unread_badge`: invalid type: floating point, expected i64"},
      {"missing key", "main", "open_reader_window", json::object(),
       "command open_reader_window missing required key messageId"},
      {"label differs in case", "Main", "get_settings", json::object(),
       "Unzulässiger Aufruf aus einem externen Fenster."},
      {"meeting window", "meeting-1", "get_settings", json::object(),
       "Command get_settings not allowed on this window"},
      {"not built yet", "main", "seed_demo", json::object(), "not implemented: seed_demo"},
      {"list without unifiedInbox", "main", "list_messages", json::object(),
       "command list_messages missing required key unifiedInbox"},
      {"list with null unifiedInbox", "main", "list_messages", {{"unifiedInbox", nullptr}},
       "invalid args `unifiedInbox` for command `list_messages`: invalid type: null, expected a "
       "boolean"},
      {"search without query", "main", "search_messages", json::object(),
       "command search_messages missing required key query"},
      {"list from a compose window", "compose-0123456789abcdef0123456789abcdef", "list_messages",
       {{"unifiedInbox", true}}, "Unzulässiger Aufruf aus einem eingeschränkten Fenster."},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = program.call(++id, c.window, c.cmd, c.args);
    EXPECT_EQ(answer["error"], c.want_error);
  }

  // An empty store lists and finds nothing.
  EXPECT_EQ(program.call(20, "main", "list_messages", {{"unifiedInbox", true}, {"limit", 50}}),
            (json{{"id", 20}, {"ok", json::array()}}));
  EXPECT_EQ(program.call(21, "main", "search_messages", {{"query", "rechnung"}}),
            (json{{"id", 21}, {"ok", json::array()}}));

  // Lines that are not one clean JSON object are refused whole: a key given twice must not
  // let either value through (arguments carry passwords), and no command runs.
  const std::pair<const char*, const char*> bad_lines[] = {
      {R"({"id": 22, "window": "main", "cmd": "sync_unread_badge", "args": {"count": 1, "count": 2}})",
       "invalid request: duplicate field `count`"},
      {R"({"id": 23, "id": 24, "window": "main", "cmd": "get_settings", "args": {}})",
       "invalid request: duplicate field `id`"},
      {"get_settings", "invalid request: invalid JSON at byte 0"},
      {"[1]", "invalid request: not a JSON object"},
  };
  for (const auto& [line, want] : bad_lines) {
    SCOPED_TRACE(line);
    program.send_raw(line);
    EXPECT_EQ(program.next_line(), (json{{"id", nullptr}, {"error", want}}));
  }

  std::vector<json> seen;
  json compose = program.call(30, "main", "open_compose_window",
                              {{"accountId", "acc 1"}, {"mode", "reply"}, {"to", "a@b"},
                               {"subject", "Hi there"}, {"replyToMessageId", "m1"}},
                              &seen);
  ASSERT_TRUE(compose.contains("ok")) << compose.dump();
  std::string label = compose["ok"];
  EXPECT_EQ(label.rfind("compose-", 0), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["shell"], "window-opened");
  EXPECT_EQ(seen[0]["label"], label);
  EXPECT_EQ(seen[0]["url"],
            "corvane://localhost/compose.html?accountId=acc%201&replyTo=m1&mode=reply&to=a%40b&"
            "subject=Hi%20there");
  EXPECT_EQ(seen[0]["title"], "Neue E-Mail - corvane Desktop");

  json reader = program.call(31, "main", "open_reader_window", {{"messageId", "m1"}});
  std::string reader_label = reader["ok"];
  // With its context the reader passes the message check; the message itself is unknown.
  json detail = program.call(32, reader_label, "get_message_detail", {{"messageId", "m1"}});
  ASSERT_TRUE(detail.contains("ok")) << detail.dump();
  EXPECT_TRUE(detail["ok"].is_null());
  program.send({{"shell", "close-window"}, {"label", reader_label}});
  json closed = program.next_line();
  EXPECT_EQ(closed, (json{{"shell", "window-closed"}, {"label", reader_label}}));
  EXPECT_EQ(program.call(33, reader_label, "get_message_detail", {{"messageId", "m1"}})["error"],
            "Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.");

  program.close_input();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  fs::path data = home / ".local/share/de.corvane.corvane-desktop";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "crash-reports"), 0700u);
  EXPECT_EQ(mode_of(data / "blobs"), 0700u);
  EXPECT_EQ(mode_of(data / "corvane-desktop.db"), 0600u);
}

TEST(Stdio, OldContainerStartsLockedAndRemovesThePlainCopy) {
  testing::TempDir home;
  fs::path data = home / ".local/share/de.corvane.corvane-desktop";
  fs::create_directories(data);
  for (const char* name : {"corvane-desktop.db", "corvane-desktop.db-wal",
                           "corvane-desktop.db-shm", "corvane-desktop.cvvfs.migrating",
                           "corvane-desktop.cvvfs.migrating-journal"}) {
    std::FILE* f = std::fopen((data / name).c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
  // The plain copy goes only beside a container whose header checks out: the magic,
  // Argon2id parameters 65536 KiB, 3 iterations, 4 lanes, and room for the tag.
  std::string container = std::string("CVENC01", 8) + std::string("\0\0\1\0\3\0\0\0\4\0\0\0", 12);
  container.resize(96, '\x42');
  std::FILE* f = std::fopen((data / "corvane-desktop.db.cvenc").c_str(), "wb");
  std::fwrite(container.data(), 1, container.size(), f);
  std::fclose(f);
  Program program(home.path(), {"--stdio"});
  program.next_line();  // the main window
  json status = program.call(1, "main", "get_encryption_status", json::object());
  EXPECT_EQ(status["ok"]["enabled"], true);
  EXPECT_EQ(status["ok"]["locked"], true);
  EXPECT_EQ(program.call(2, "main", "get_settings", json::object())["error"],
            "Vault is locked. Please unlock first.");
  for (const char* gone : {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm",
                           "corvane-desktop.cvvfs.migrating",
                           "corvane-desktop.cvvfs.migrating-journal"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(fs::exists(data / gone));
  }
  EXPECT_TRUE(fs::exists(data / "corvane-desktop.db.cvenc"));
}

TEST(Stdio, SecondLaunchHandsMailtoArgumentsToTheRunningInstance) {
  testing::TempDir home;
  Program first(home.path(), {"--stdio"});
  first.next_line();  // the main window
  ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
  {
    Program second(home.path(), {"mailto:a@b.example?subject=Hi%20there", "mailto:c%40d.example"});
    int status = -1;
    ASSERT_TRUE(second.wait_exit(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::set<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    json line = first.next_line();
    ASSERT_EQ(line["shell"], "window-opened") << line.dump();
    urls.insert(line["url"].get<std::string>());
  }
  EXPECT_EQ(urls, (std::set<std::string>{
                      "corvane://localhost/compose.html?mode=new&to=a%40b.example&subject=Hi%20there",
                      "corvane://localhost/compose.html?mode=new&to=c%40d.example"}));
}

TEST(Stdio, SecondLaunchWhileLockedOpensNothing) {
  testing::TempDir home;
  fs::path data = home / ".local/share/de.corvane.corvane-desktop";
  fs::create_directories(data);
  std::fclose(std::fopen((data / "corvane-desktop.db.cvenc").c_str(), "w"));
  Program first(home.path(), {"--stdio"});
  first.next_line();
  {
    Program second(home.path(), {"mailto:a@b.example"});
    int status = -1;
    ASSERT_TRUE(second.wait_exit(status));
  }
  // The hand-over is handled on the main thread before this later call; a window would
  // have been reported before the answer.
  std::vector<json> seen;
  json answer = first.call(1, "main", "record_user_activity", json::object(), &seen);
  EXPECT_EQ(answer["ok"], nullptr);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace corvane::app
