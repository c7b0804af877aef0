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
#include <thread>
#include <algorithm>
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
      // Every row of the command table has its body now, so no call here can show the
      // not-implemented answer any more.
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
  // The answer carries the call's id when the line shows one (once, as a scalar).
  const std::tuple<const char*, json, const char*> bad_lines[] = {
      {R"({"id": 22, "window": "main", "cmd": "sync_unread_badge", "args": {"count": 1, "count": 2}})", 22,
       "invalid request: duplicate field `count`"},
      {R"({"id": 23, "id": 24, "window": "main", "cmd": "get_settings", "args": {}})", nullptr,
       "invalid request: duplicate field `id`"},
      {R"({"args": {"id": 5}, "id": "k-25", "window": "main", "cmd": "get_settings",)", "k-25",
       "invalid request: invalid JSON at byte 74"},
      {"get_settings", nullptr, "invalid request: invalid JSON at byte 0"},
      {"[1]", nullptr, "invalid request: not a JSON object"},
  };
  for (const auto& [line, id, want] : bad_lines) {
    SCOPED_TRACE(line);
    program.send_raw(line);
    EXPECT_EQ(program.next_line(), (json{{"id", id}, {"error", want}}));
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

// Lines built to crash or confuse the reader are answered with one error each, and the
// program goes on serving.
TEST(Stdio, HostileLinesAreRefusedAndTheProgramLivesOn) {
  testing::TempDir home;
  Program program(home.path(), {"--stdio"});
  program.next_line();  // the main window
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::string call_head = R"({"id":7,"window":"main","cmd":"get_settings","args":{}})";
  struct Case {
    const char* name;
    std::string line;
    json want_id;
    std::string want_error;
  } cases[] = {
      {"deep id", R"({"id":)" + nested(47600) + R"(,"window":"main","cmd":"get_settings"})", nullptr,
       "invalid request: nesting too deep"},
      {"deep args", R"({"id":1,"window":"main","cmd":"get_settings","args":{"x":)" +
                        nested(200000) + "}}",
       1, "invalid request: nesting too deep"},
      {"deep account input",
       R"({"id":2,"window":"main","cmd":"add_account","args":{"input":{"kind":)" +
           nested(100000) + "}}}",
       2, "invalid request: nesting too deep"},
      {"object id", R"({"id":{"a":1},"window":"main","cmd":"get_settings","args":{}})", nullptr,
       "invalid request: id must be a scalar"},
      {"array id", R"({"id":[1],"window":"main","cmd":"get_settings","args":{}})", nullptr,
       "invalid request: id must be a scalar"},
      // What follows a NUL byte must not be dropped unseen.
      {"NUL after a request", call_head + std::string(1, '\0') + "trailing", 7,
       "invalid request: invalid JSON at byte " + std::to_string(call_head.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program.send_raw(c.line);
    EXPECT_EQ(program.next_line(), (json{{"id", c.want_id}, {"error", c.want_error}}));
  }
  // Scalar ids of every kind still pair answers.
  for (const json& id : {json("a-7"), json(2.5), json(true), json(nullptr)}) {
    SCOPED_TRACE(id.dump());
    program.send({{"id", id}, {"window", "main"}, {"cmd", "record_user_activity"}});
    EXPECT_EQ(program.next_line(), (json{{"id", id}, {"ok", nullptr}}));
  }
  program.close_input();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every call read before the end of input is answered, and its work done, before the
// exit closes the store.
TEST(Stdio, EndOfInputAnswersEveryCallFirst) {
  testing::TempDir home;
  json settings;
  {
    Program program(home.path(), {"--stdio"});
    program.next_line();  // the main window
    settings = program.call(1, "main", "get_settings", json::object())["ok"];
    ASSERT_TRUE(settings.is_object());
    settings["theme"] = "dark";
    std::string lines;
    for (int id = 100; id < 299; ++id) {
      lines += json{{"id", id}, {"window", "main"}, {"cmd", "get_settings"}, {"args", json::object()}}
                   .dump() +
               "\n";
    }
    lines += json{{"id", 299}, {"window", "main"}, {"cmd", "save_settings"},
                  {"args", {{"settings", settings}}}}
                 .dump();
    program.send_raw(lines);
    program.close_input();
    std::set<int> answered;
    json saved;
    for (json line = program.next_line(); !line.is_null(); line = program.next_line()) {
      if (!line.contains("id")) continue;
      EXPECT_TRUE(line.contains("ok")) << line.dump();
      answered.insert(line["id"].get<int>());
      if (line["id"] == 299) saved = line;
    }
    EXPECT_EQ(answered.size(), 200u);
    EXPECT_EQ(saved, (json{{"id", 299}, {"ok", nullptr}}));
    int status = -1;
    ASSERT_TRUE(program.wait_exit(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Program again(home.path(), {"--stdio"});
  again.next_line();
  EXPECT_EQ(again.call(1, "main", "get_settings", json::object())["ok"]["theme"], "dark");
}

// Many quick calls at once: each is answered, and the program does not start a thread per
// call (the command pool is bounded; the rest wait their turn).
TEST(Stdio, ManyCallsAtOnceShareABoundedPool) {
  testing::TempDir home;
  Program program(home.path(), {"--stdio"});
  program.next_line();  // the main window
  constexpr int kCalls = 10000;
  std::string lines;
  for (int id = 0; id < kCalls; ++id) {
    lines += json{{"id", id}, {"window", "main"}, {"cmd", "get_settings"}, {"args", json::object()}}
                 .dump() +
             "\n";
  }
  std::thread writer([&] { program.send_raw(lines); });
  std::vector<bool> seen(kCalls, false);
  int answers = 0;
  long most_threads = 0;
  while (answers < kCalls) {
    json line = program.next_line();
    if (line.is_null()) break;
    if (!line.contains("id")) continue;
    ASSERT_TRUE(line.contains("ok")) << line.dump();
    int id = line["id"].get<int>();
    ASSERT_TRUE(id >= 0 && id < kCalls && !seen[id]) << id;
    seen[id] = true;
    if (++answers % 50 == 0) {
      most_threads = std::max(most_threads, testing::proc_status(program.pid(), "Threads"));
    }
  }
  writer.join();
  EXPECT_EQ(answers, kCalls);
  EXPECT_GT(most_threads, 0);
  // The command pool (32), the blocking pool (16) and a handful of threads of their own.
  EXPECT_LT(most_threads, 80);
}

// A line past the cap is skipped to its newline and answered once, under the call's id
// when the line begins with it; it costs at most the cap in memory, and the reader keeps
// no large buffer afterwards.
TEST(Stdio, OverlongLinesAndNamesAreCut) {
  testing::TempDir home;
  Program program(home.path(), {"--stdio"});
  program.next_line();  // the main window
  long before = testing::proc_status(program.pid(), "VmHWM");
  std::string huge = R"({"id":1,"window":"main","cmd":"get_settings","args":{"x":")" +
                     std::string(64 * 1024 * 1024, 'a') + R"("}})";
  std::thread writer([&] { program.send_raw(huge); });
  EXPECT_EQ(program.next_line(),
            (json{{"id", 1}, {"error", "invalid request: line longer than 41943040 bytes"}}));
  writer.join();
  EXPECT_EQ(program.call(2, "main", "record_user_activity", json::object()),
            (json{{"id", 2}, {"ok", nullptr}}));
  long peak = testing::proc_status(program.pid(), "VmHWM");
  long now = testing::proc_status(program.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 56 * 1024) << "KiB";
  EXPECT_LT(now - before, 16 * 1024) << "KiB";

  // Unknown names are echoed only in part, cut at a character boundary.
  const std::string name = "x" + std::string(46, 'n') + "\u00e9" + std::string(10000, 'y');
  EXPECT_EQ(program.call(3, "main", name, json::object())["error"],
            "Command x" + std::string(46, 'n') + "... not found");
  EXPECT_EQ(program.call(4, "meeting-1", std::string(60, 'z'), json::object())["error"],
            "Command " + std::string(48, 'z') + "... not allowed on this window");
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
  // have been reported before the answer. Other lines (a late start-up event on a busy
  // machine) may come first; only a window breaks the rule.
  std::vector<json> seen;
  json answer = first.call(1, "main", "record_user_activity", json::object(), &seen);
  EXPECT_EQ(answer["ok"], nullptr);
  for (const json& line : seen) {
    EXPECT_NE(line.value("shell", ""), "window-opened") << line.dump();
  }
}

// The start-up sweep of leftover "<name>.tmp.<uuid>" files runs only in the process that
// holds the data folder: a second launch while the first one is writing (its temporary
// files in place) hands over and removes nothing. The next instance that does hold the
// folder finds them left over and removes them.
TEST(Stdio, SecondLaunchLeavesTheRunningInstancesTemporaryFilesAlone) {
  testing::TempDir home;
  const fs::path data = home / ".local/share/de.corvane.corvane-desktop";
  const std::vector<fs::path> temporaries = {
      data / "vault.enc.json.tmp.1b4e28ba-2fa1-4d2b-883f-0016d3cca427",
      data / "blobs" / "ab" / "ab01.bin.tmp.2c5f39cb-3ab2-4e3c-994a-1127e4ddb538"};
  {
    Program first(home.path(), {"--stdio"});
    first.next_line();  // the main window
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
    fs::create_directories(data / "blobs" / "ab");
    for (const fs::path& path : temporaries) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("being written", f);
      std::fclose(f);
    }
    {
      Program second(home.path(), {});
      int status = -1;
      ASSERT_TRUE(second.wait_exit(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    for (const fs::path& path : temporaries) {
      SCOPED_TRACE(path.string());
      EXPECT_TRUE(fs::exists(path));
    }
  }
  Program next(home.path(), {"--stdio"});
  next.next_line();
  ASSERT_TRUE(next.call(1, "main", "get_settings", json::object()).contains("ok"));
  for (const fs::path& path : temporaries) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(fs::exists(path));
  }
}

}  // namespace
}  // namespace corvane::app
