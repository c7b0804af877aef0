// The data folder as seen from outside: build/corvane-desktop --stdio started as one or
// two processes over planted files, other runtime folders and a stopped first instance.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::EnvChanges;
using testing::mode_of;
using testing::Program;
using std::chrono::seconds;

fs::path data_of(const testing::TempDir& home) {
  return home / ".local/share/de.corvane.corvane-desktop";
}

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text_of(const fs::path& path) { return read_all(path).value_or(""); }

// The first instance, up and answering.
void start_first(Program& first) {
  ASSERT_EQ(first.next_line()["shell"], "window-opened");
  ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
}

// A later launch with a mailto argument ends by itself, and the first instance opens
// the compose window it asked for.
void expect_handed_over(Program& first, Program& second) {
  int status = -1;
  ASSERT_TRUE(second.wait_exit_within(status, seconds(30))) << "the later launch kept running";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  json opened = first.next_line();
  EXPECT_EQ(opened["shell"], "window-opened") << opened.dump();
  EXPECT_EQ(opened["url"], "corvane://localhost/compose.html?mode=new&to=a%40b.example");
}

// Two processes on one data folder overwrote each other's vault entries; one with its
// own runtime folder never found the first one's socket.
TEST(StdioDataDir, ALaunchWithAnotherRuntimeFolderStillHandsOver) {
  testing::TempDir home;
  Program first(home.path(), {"--stdio"});
  start_first(first);
  Program second(home.path(), {"mailto:a@b.example"},
                 {{"XDG_RUNTIME_DIR", (home / "other-run").string()}});
  expect_handed_over(first, second);
}

// A runtime folder too long for a socket address left the first instance without a
// socket, and every later launch ran beside it.
TEST(StdioDataDir, ARuntimeFolderTooLongForASocketStillHandsOver) {
  testing::TempDir home;
  const EnvChanges env = {{"XDG_RUNTIME_DIR", (home / std::string(110, 'r')).string()}};
  Program first(home.path(), {"--stdio"}, env);
  start_first(first);
  Program second(home.path(), {"mailto:a@b.example"}, env);
  expect_handed_over(first, second);
}

TEST(StdioDataDir, AnotherDataFolderNeverHandsOver) {
  // A second program that wrongly hands over has gone when it is called: the write must
  // fail the test, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir home;
  Program first(home.path(), {"--stdio"});
  start_first(first);
  Program second(home.path(), {"--stdio"}, {{"XDG_DATA_HOME", (home / "other-data").string()}});
  EXPECT_EQ(second.next_line()["shell"], "window-opened");
  EXPECT_TRUE(second.call(1, "main", "get_settings", json::object()).contains("ok"));
  EXPECT_TRUE(fs::exists(home / "other-data/de.corvane.corvane-desktop/corvane-desktop.db"));
}

// Launched at the same moment, one runs and the other hands over to it; neither dies at
// start, and neither makes a key of its own.
TEST(StdioDataDir, LaunchesAtTheSameMomentLeaveExactlyOneInstance) {
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    testing::TempDir home;
    Program a(home.path(), {"--stdio"}, {{"XDG_RUNTIME_DIR", (home / "run-a").string()}});
    Program b(home.path(), {"--stdio"}, {{"XDG_RUNTIME_DIR", (home / "run-b").string()}});
    Program* programs[] = {&a, &b};
    // The one that hands over ends by itself; the other keeps running.
    int ended = -1;
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (ended < 0 && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 2 && ended < 0; ++i) {
        if (waitpid(programs[i]->pid(), &status, WNOHANG) == programs[i]->pid()) ended = i;
      }
      usleep(20 * 1000);
    }
    ASSERT_GE(ended, 0) << "both launches kept running";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Program& running = *programs[1 - ended];
    EXPECT_EQ(running.next_line()["shell"], "window-opened");
    json answer = running.call(1, "main", "get_settings", json::object());
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
}

// A stopped first instance must not hang later launches: they give up after a short
// while with a clear text, without touching the store or the vault.
TEST(StdioDataDir, AStoppedFirstInstanceIsRefusedNotWaitedForForEver) {
  testing::TempDir home;
  Program first(home.path(), {"--stdio"});
  start_first(first);
  const std::optional<std::string> key_before = read_all(data_of(home) / ".vault.key");
  ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
  int status = -1;
  bool ended;
  {
    Program second(home.path(), {"mailto:a@b.example"}, {}, home / "second.err");
    ended = second.wait_exit_within(status, seconds(40));
  }
  ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(ended) << "the later launch hung";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(text_of(home / "second.err")
                .find("refusing to start: another corvane Desktop holds this data folder and "
                      "does not answer; end it and start again"),
            std::string::npos)
      << text_of(home / "second.err");
  EXPECT_EQ(read_all(data_of(home) / ".vault.key"), key_before);
  EXPECT_TRUE(first.call(2, "main", "get_settings", json::object()).contains("ok"));
}

TEST(StdioDataDir, TheSocketFileGoesAtExit) {
  testing::TempDir home;
  fs::path socket;
  {
    Program first(home.path(), {"--stdio"});
    start_first(first);
    std::string note = text_of(data_of(home) / "corvane-desktop.lock");
    ASSERT_FALSE(note.empty());
    socket = note.substr(0, note.find('\n'));
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
    first.close_input();
    int status = -1;
    ASSERT_TRUE(first.wait_exit_within(status, seconds(30)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// An empty container file planted beside a working plain database made the next start
// delete that database.
TEST(StdioDataDir, AStrayContainerFileNeverCostsThePlainDatabase) {
  testing::TempDir home;
  {
    Program first(home.path(), {"--stdio"});
    first.next_line();
    json settings = first.call(1, "main", "get_settings", json::object())["ok"];
    settings["theme"] = "dark";
    ASSERT_TRUE(first.call(2, "main", "save_settings", {{"settings", settings}}).contains("ok"));
  }
  const fs::path data = data_of(home);
  { std::ofstream(data / "corvane-desktop.cvvfs"); }
  {
    Program refused(home.path(), {"--stdio"}, {}, home / "refused.err");
    int status = -1;
    ASSERT_TRUE(refused.wait_exit_within(status, seconds(30)));
    EXPECT_EQ(WEXITSTATUS(status), 101);
  }
  EXPECT_NE(text_of(home / "refused.err")
                .find("Failed to open SQLite database: refusing to start: "
                      "\"corvane-desktop.cvvfs\" is not a usable encrypted database (empty "
                      "file), and the plain database \"corvane-desktop.db\" beside it was left "
                      "untouched; move one of the two away and start again"),
            std::string::npos)
      << text_of(home / "refused.err");
  ASSERT_TRUE(fs::exists(data / "corvane-desktop.db"));
  EXPECT_TRUE(fs::exists(data / "corvane-desktop.cvvfs"));

  fs::remove(data / "corvane-desktop.cvvfs");
  Program again(home.path(), {"--stdio"});
  again.next_line();
  EXPECT_EQ(again.call(1, "main", "get_settings", json::object())["ok"]["theme"], "dark");
}

// A link planted where the database or the key file will be: the start is refused and
// nothing is created or read through it.
TEST(StdioDataDir, ALinkedStoreFileRefusesTheStart) {
  for (const char* name : {"corvane-desktop.db", ".vault.key", "vault.enc.json"}) {
    SCOPED_TRACE(name);
    testing::TempDir home;
    fs::create_directories(data_of(home));
    fs::create_symlink(home / "target", data_of(home) / name);
    Program program(home.path(), {"--stdio"}, {}, home / "err");
    int status = -1;
    ASSERT_TRUE(program.wait_exit_within(status, seconds(30)));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(text_of(home / "err").find(std::string("refusing to start: \"") + name +
                                         "\" in the data folder is a symbolic link"),
              std::string::npos)
        << text_of(home / "err");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "target")));
  }
}

// With umask 000 the missing parents of the data folder were made world-writable; lax
// modes of restored files stayed as they were.
TEST(StdioDataDir, ModesArePrivateWhateverTheUmaskAndRestoredFilesAreTightened) {
  testing::TempDir home;
  const mode_t old_umask = ::umask(0);
  {
    Program first(home.path(), {"--stdio"});
    first.next_line();
    first.call(1, "main", "get_settings", json::object());
  }
  ::umask(old_umask);
  EXPECT_EQ(mode_of(home / ".local"), 0700u);
  EXPECT_EQ(mode_of(home / ".local/share"), 0700u);
  EXPECT_EQ(mode_of(data_of(home)), 0700u);

  const fs::path data = data_of(home);
  { std::ofstream(data / "vault.enc.json") << "{}"; }
  std::vector<fs::path> lax = {data / "vault.enc.json", data / "corvane-desktop.db"};
  if (fs::exists(data / ".vault.key")) lax.push_back(data / ".vault.key");
  for (const fs::path& p : lax) ::chmod(p.c_str(), 0644);
  {
    Program again(home.path(), {"--stdio"});
    again.next_line();
    again.call(1, "main", "get_settings", json::object());
  }
  for (const fs::path& p : lax) {
    SCOPED_TRACE(p.filename().string());
    EXPECT_EQ(mode_of(p), 0600u);
  }
}

}  // namespace
}  // namespace corvane::app
