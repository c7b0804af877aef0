#include "diagnostics/crash_hook.h"

#include <fcntl.h>
#include <link.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "support/temp_dir.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;

struct ChildEnd {
  int status = 0;
  std::string stderr_text;
};

// Runs `crash` in a forked child that installed the hook on `folder` with a clock that
// reads 2024-01-01T00:00:00Z; the child's standard error goes to a file that is read back.
ChildEnd run_child(const fs::path& folder, const std::function<void()>& crash) {
  fs::path err = folder.parent_path() / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    runtime::ManualClock clock;  // lives until the child ends
    install_crash_hook(folder, clock);
    // Nothing of the test runner may catch what the child throws.
    [&]() noexcept { crash(); }();
    ::_exit(0);
  }
  ChildEnd end;
  ::waitpid(pid, &end.status, 0);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  end.stderr_text = text.str();
  return end;
}

CrashReportEntry only_report(const fs::path& folder) {
  std::vector<CrashReportEntry> reports = read_pending_crash_reports(folder);
  EXPECT_EQ(reports.size(), 1u);
  return reports.empty() ? CrashReportEntry{} : reports.front();
}

TEST(CrashHook, UncaughtExceptionsOnEveryKindOfThread) {
  struct Row {
    const char* name;
    std::function<void()> crash;
    std::string thread;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"main thread", [] { throw std::runtime_error("boom in /home/anna/x"); }, "main",
       "boom in /home/<USER>/x"},
      {"named thread",
       [] {
         std::thread t([] {
           pthread_setname_np(pthread_self(), "sync-worker");
           throw std::logic_error("password=hunter2");
         });
         t.join();
       },
       "sync-worker", "password=[REDACTED]"},
      {"unnamed thread",
       [] {
         std::thread t([] { throw std::out_of_range("index"); });
         t.join();
       },
       "unnamed", "index"},
      {"payload that is no text", [] { throw 42; }, "main", std::string(kNonTextPayloadMessage)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    fs::path folder = dir.path() / "crash-reports";
    ChildEnd end = run_child(folder, row.crash);
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
    // The handler that was there before still speaks.
    EXPECT_NE(end.stderr_text.find("terminate called"), std::string::npos) << end.stderr_text;
    CrashReportEntry report = only_report(folder);
    EXPECT_EQ(report.thread, row.thread);
    EXPECT_EQ(report.message, row.message);
    EXPECT_EQ(report.location, "unknown");
    EXPECT_EQ(report.app_version, "1.2.17");
    EXPECT_EQ(report.id.size(), 21u);
    EXPECT_NE(report.backtrace.find("#0 "), std::string::npos);
  }
}

TEST(CrashHook, FatalErrorAndSignals) {
  {
    testing::TempDir dir;
    fs::path folder = dir.path() / "crash-reports";
    ChildEnd end = run_child(folder, [] { fatal_error("invariant broken"); });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_NE(end.stderr_text.find("invariant broken"), std::string::npos);
    CrashReportEntry report = only_report(folder);
    EXPECT_EQ(report.message, "invariant broken");
    // The report's time is the hook's clock's.
    EXPECT_EQ(report.timestamp_utc, "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(report.id, "crash-20240101-000000");
    EXPECT_NE(report.location.find("crash_hook_test.cc:"), std::string::npos) << report.location;
  }
  {
    testing::TempDir dir;
    fs::path folder = dir.path() / "crash-reports";
    ChildEnd end = run_child(folder, [] { std::raise(SIGSEGV); });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
    CrashReportEntry report = only_report(folder);
    EXPECT_EQ(report.message, "Signal SIGSEGV");
    EXPECT_EQ(report.timestamp_utc, "2024-01-01T00:00:00+00:00");
    // The frames come with what maps them: the objects' load bases and build ids.
    EXPECT_TRUE(report.backtrace.starts_with("module ")) << report.backtrace;
    EXPECT_NE(report.backtrace.find(" build-id "), std::string::npos) << report.backtrace;
  }
}

TEST(CrashHook, ContainedTaskFailureWritesAReportAndGoesOn) {
  testing::TempDir dir;
  fs::path folder = dir.path() / "crash-reports";
  ChildEnd end = run_child(folder, [] {
    runtime::Executor pool(runtime::Executor::Options{});
    auto handle = pool.spawn("failing", []() -> int { throw std::runtime_error("contained"); });
    handle.wait();
  });
  ASSERT_TRUE(WIFEXITED(end.status));
  EXPECT_EQ(WEXITSTATUS(end.status), 0);
  EXPECT_EQ(only_report(folder).message, "contained");
}

int first_object(dl_phdr_info* info, std::size_t, void* data) {
  *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
  return 1;
}

// The trace names each object with its load base and the build id that readelf finds in
// the file, then the frames as offsets into those objects, with symbol names where the
// dynamic symbol table has them.
TEST(CrashBacktrace, NamesEachObjectsBaseAndBuildId) {
  std::string trace = capture_backtrace();
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  platform::ProcessOptions readelf;
  readelf.argv = {"readelf", "-n", exe.string()};
  Result<platform::ProcessResult> notes = platform::run_process(readelf);
  ASSERT_TRUE(notes.ok() && notes->success());
  std::smatch id;
  ASSERT_TRUE(std::regex_search(notes->stdout_data, id, std::regex("Build ID: ([0-9a-f]+)")))
      << notes->stdout_data;
  std::uintptr_t bias = 0;
  ::dl_iterate_phdr(first_object, &bias);
  std::string name = exe.filename().string();
  std::string module_line = "module " + name + " base 0x" + fmt::format("{:x}", bias) +
                            " build-id " + id[1].str() + "\n";
  EXPECT_TRUE(trace.starts_with(module_line)) << trace;

  std::istringstream lines(trace);
  std::string line;
  int frames = 0;
  int named = 0;
  bool own_frame = false;
  const std::regex frame("#([0-9]+) ([^ +]+)\\+0x[0-9a-f]+( .+\\+0x[0-9a-f]+)?");
  while (std::getline(lines, line)) {
    if (line.starts_with("module ")) {
      EXPECT_EQ(frames, 0) << "objects come before the frames";
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, frame)) << line;
    EXPECT_EQ(m[1].str(), std::to_string(frames));
    own_frame = own_frame || m[2].str() == name;
    if (m[3].matched) ++named;
    ++frames;
  }
  EXPECT_GT(frames, 2);
  EXPECT_TRUE(own_frame) << trace;
  EXPECT_GT(named, 0) << trace;  // at least the C library's exported entry points
}

TEST(CrashEntry, CleansAndCutsTheFields) {
  std::string message(600, 'm');
  std::string backtrace;
  for (int i = 0; i < 2500; ++i) backtrace += "ä";
  std::source_location where = std::source_location::current();
  CrashReportEntry e = make_crash_entry(message, nullptr, "worker /home/anna", backtrace,
                                        std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                                            std::chrono::hours{9} + std::chrono::milliseconds{250});
  EXPECT_EQ(e.id, "crash-20261216-090000");
  EXPECT_EQ(e.timestamp_utc, "2026-12-16T09:00:00.250+00:00");
  EXPECT_EQ(e.message.size(), 500u);
  EXPECT_EQ(e.backtrace, std::string(backtrace, 0, 2200 * 2));
  EXPECT_EQ(e.thread, "worker /home/anna");  // the thread name is kept as it is
  EXPECT_EQ(e.location, "unknown");

  CrashReportEntry at = make_crash_entry("x /Users/bob/y", &where, "main", "", std::chrono::system_clock::now());
  EXPECT_EQ(at.message, "x /Users/<USER>/y");
  EXPECT_EQ(at.location, std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                             std::to_string(where.column()));
}

}  // namespace
}  // namespace corvane::diagnostics
