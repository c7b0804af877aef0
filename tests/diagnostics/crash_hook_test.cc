#include "diagnostics/crash_hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runtime/executor.h"
#include "support/temp_dir.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;

struct ChildEnd {
  int status = 0;
  std::string stderr_text;
};

// Runs `crash` in a forked child that installed the hook on `folder`; the child's
// standard error goes to a file that is read back.
ChildEnd run_child(const fs::path& folder, const std::function<void()>& crash) {
  fs::path err = folder.parent_path() / "stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    install_crash_hook(folder);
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
    EXPECT_NE(report.location.find("crash_hook_test.cc:"), std::string::npos) << report.location;
  }
  {
    testing::TempDir dir;
    fs::path folder = dir.path() / "crash-reports";
    ChildEnd end = run_child(folder, [] { std::raise(SIGSEGV); });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
    EXPECT_EQ(only_report(folder).message, "Signal SIGSEGV");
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
