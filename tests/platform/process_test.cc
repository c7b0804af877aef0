/*
 * Starts real programs and checks what comes back: exit status or signal, captured output, and
 * errors. run_process waits for the child and gives a result even when the child fails or times
 * out, while a failed start and a requested stop are errors; run_ok unwraps the results.
 * spawn_detached returns while its program is still running.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_watch.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// An error fails the test here and yields a default result, so the caller's checks go on without
// touching a missing value.
ProcessResult run_ok(ProcessOptions o) {
  auto r = run_process(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : ProcessResult{};
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    int term_signal;
  };
  // A child ended by a signal has no exit status, so it reports -1 and the signal's number; a
  // normal exit reports signal 0. $$ is the shell's own process id, so the shell kills itself.
  const std::vector<Case> cases = {
      {"success", {"true"}, 0, 0},
      {"failure", {"false"}, 1, 0},
      {"other status", {"/bin/sh", "-c", "exit 7"}, 7, 0},
      {"signal", {"/bin/sh", "-c", "kill -TERM $$"}, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_ok({.argv = c.argv});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ProcessTest, CapturesBothOutputsAndFeedsInput) {
  ProcessResult r = run_ok({.argv = {"/bin/sh", "-c", "printf out; printf err >&2"}});
  EXPECT_EQ(r.stdout_data, "out");
  EXPECT_EQ(r.stderr_data, "err");

  // Large input and output at once: neither side may block on a full pipe.
  std::string big(3 * 1024 * 1024, 'z');
  big += "end";
  ProcessResult echo = run_ok({.argv = {"cat"}, .stdin_data = big});
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.stdout_data.size(), big.size());
  // Compared as a bool so that a mismatch does not print two strings of three megabytes.
  EXPECT_EQ(echo.stdout_data == big, true);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  ProcessResult r = run_ok({.argv = {"echo", "a; echo injected", "$HOME", "*"}});
  EXPECT_EQ(r.stdout_data, "a; echo injected $HOME *\n");
}

TEST(ProcessTest, OutputBeyondTheCapIsDropped) {
  // head must still end with 0 after writing 200000 bytes: the surplus is read and thrown away, as
  // a pipe closed at the cap would end it by SIGPIPE.
  ProcessResult r = run_ok({.argv = {"head", "-c", "200000", "/dev/zero"}, .max_stdout = 1000});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(ProcessTest, TimeoutKillsTheChildAndItsHelpers) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  // The third child closes both outputs at once, so the end of the pipes must not be taken for the
  // end of the child: the time limit still applies.
  const std::vector<Case> cases = {
      {"plain", {"sleep", "60"}},
      // A grandchild holding our pipes open must not keep us waiting.
      {"with a background helper", {"/bin/sh", "-c", "sleep 60 & sleep 60"}},
      {"closes its outputs and lingers", {"/bin/sh", "-c", "exec >&- 2>&-; sleep 60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_ok({.argv = c.argv, .timeout = 100ms});
    EXPECT_TRUE(r.timed_out);
    // A timeout is a result and not an error. The signal alone could come from elsewhere, so
    // timed_out is needed to tell the two apart.
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
  }
}

TEST(ProcessTest, StopKillsTheChild) {
  std::stop_source stop;
  stop.request_stop();
  auto r = run_process({.argv = {"sleep", "60"}}, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);

  std::stop_source later;
  // This request races with the start of the child and may come before or after it; the outcome
  // must be the same.
  std::thread stopper([&] { later.request_stop(); });
  auto r2 = run_process({.argv = {"sleep", "60"}}, later.get_token());
  stopper.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), ErrorKind::kCancelled);
}

TEST(ProcessTest, StartFailuresAreErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no argv", {}, "no program given"},
      {"missing program", {"/nonexistent/prog"},
       "cannot start /nonexistent/prog: No such file or directory (os error 2)"},
      {"not in PATH", {"corvane-no-such-tool"},
       "cannot start corvane-no-such-tool: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process({.argv = c.argv});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ProcessTest, WorkingDirectoryAndEnvironment) {
  corvane::testing::TempDir dir;
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical as
  // well.
  ProcessResult pwd = run_ok({.argv = {"/bin/sh", "-c", "pwd -P"}, .working_dir = dir.path()});
  EXPECT_EQ(pwd.stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");

  // The list replaces the environment and is not added to it: HOME is unset, so nothing follows
  // the bar.
  ProcessResult env = run_ok({.argv = {"/bin/sh", "-c", "echo \"$CV_TEST|$HOME\""},
                              .env = std::vector<std::string>{"CV_TEST=value"}});
  EXPECT_EQ(env.stdout_data, "value|\n");
}

TEST(ProcessTest, ChildThatStopsReadingDoesNotKillUs) {
  // Writing to a pipe whose reader is gone raises SIGPIPE, which would end this process.
  ProcessResult r = run_ok({.argv = {"true"}, .stdin_data = std::string(4 << 20, 'x')});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessTest, IgnoredSigpipeIsNotPassedOn) {
  // The program ignores SIGPIPE for itself; a child must still die quietly of it, as
  // pipelines expect, instead of reporting write errors.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  // The exit status is that of head, the last command in the pipe, so a write error from yes would
  // show in the standard error alone.
  ProcessResult r = run_ok({.argv = {"/bin/sh", "-c", "yes | head -c 4 >/dev/null"}});
  ::signal(SIGPIPE, old);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_data, "");
}

TEST(ProcessTest, DetachedProgramOutlivesTheCallAndReportsStartFailures) {
  testing::TempDir dir;
  std::string out = (dir / "out").string();
  // It runs on its own after the call returned: the file appears later.
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "/bin/sleep 0.2; echo \"$1\" > \"$2\"", "sh", "ran", out}).ok());
  EXPECT_TRUE(testing::wait_until({dir.path()}, [&] {
    // On an error file_size returns the largest value of its type, which is above 0, so ec has to
    // be checked too. The shell creates the file before echo fills it, hence the wait for a size
    // above 0.
    std::error_code ec;
    return std::filesystem::file_size(out, ec) > 0 && !ec;
  }));

  Status missing = spawn_detached({"/no/such/program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "cannot start /no/such/program: No such file or directory");
  // A bare name is refused although sh exists: this call does not search PATH, unlike run_process.
  EXPECT_FALSE(spawn_detached({"sh", "-c", "true"}).ok());
  EXPECT_FALSE(spawn_detached({}).ok());
}

}  // namespace
}  // namespace corvane::platform
