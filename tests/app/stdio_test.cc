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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/corvane-desktop";

// One program run with pipes to its standard input and output.
class Program {
 public:
  Program(const fs::path& home, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(in[1]);
      close(out[0]);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      unsetenv("XDG_DATA_HOME");
      setenv("LANG", "en_US.UTF-8", 1);
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kProgram.c_str()));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    close_input();
    if (pid_ > 0) {
      int status = 0;
      wait_exit(status);
    }
    close(out_);
  }

  void send(const json& line) {
    std::string text = line.dump() + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next output line, or null when none came within the time limit (a hang guard,
  // not a timing assumption).
  json next_line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        last_raw_ = line;
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines until the answer with this id; the lines before it are kept in `seen`.
  json answer(int id, std::vector<json>* seen = nullptr) {
    while (true) {
      json line = next_line();
      if (line.is_null()) return nullptr;
      if (line.contains("id") && line["id"] == id) return line;
      if (seen) seen->push_back(line);
    }
  }

  json call(int id, const std::string& window, const std::string& cmd, json args,
            std::vector<json>* seen = nullptr) {
    send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}});
    return answer(id, seen);
  }

  // The last line as written, for checks of key order.
  const std::string& last_raw() const { return last_raw_; }

  // Blocks until the program ends; every run here ends by itself (end of input, or a
  // hand-over), and ctest's time limit catches one that does not.
  bool wait_exit(int& status) {
    if (pid_ <= 0) return false;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::string last_raw_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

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
  for (const char* name : {"corvane-desktop.db.cvenc", "corvane-desktop.db",
                           "corvane-desktop.db-wal", "corvane-desktop.db-shm",
                           "corvane-desktop.cvvfs.migrating",
                           "corvane-desktop.cvvfs.migrating-journal"}) {
    std::FILE* f = std::fopen((data / name).c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
  }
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
