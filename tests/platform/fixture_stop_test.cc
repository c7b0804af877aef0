// The one way the fixtures end what they started (tests/support/process.h): SIGTERM, a
// bounded grace, SIGKILL of the whole process group, reaped; a child that ignores SIGTERM
// costs the grace and is reported, never waited on.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// True once `pid` (no child of ours) has ended; false when it still runs after a hang
// guard. Its pidfd tells when it ends.
bool ends(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, 30000) == 1;
  close(fd);
  return ended;
}

TEST(StopProcess, EndsAChildAndWhatItStartedAndReportsOneThatIgnoresSigterm) {
  struct Case {
    const char* name;
    std::string script;  // prints the pid of a helper it leaves running, then waits
    bool ends_by_itself;
    int end_signal;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "sleep 60 & echo $!; exec sleep 60", true, SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; sleep 60 & echo $!; while :; do sleep 1; done", false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child({"sh", "-c", c.script});
    const pid_t helper = std::stoi(child.read_line());
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const Stopped stopped = stop_process(child.pid(), "the test child", SIGTERM, milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stopped.ended_by_itself, c.ends_by_itself);
    ASSERT_TRUE(stopped.reaped);
    ASSERT_TRUE(WIFSIGNALED(stopped.status));
    EXPECT_EQ(WTERMSIG(stopped.status), c.end_signal);
    // The helper in its group went with it, whichever way it ended.
    EXPECT_TRUE(ends(helper));
    EXPECT_EQ(report.find("the test child") != std::string::npos, !c.ends_by_itself) << report;
    // One that ignores SIGTERM costs the grace and the kill, not a hang.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST(StopProcess, LeavesANumberThatIsNoChildAnyMoreAlone) {
  ChildProcess child({"true"});
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
  const Stopped stopped = stop_process(child.pid(), "a reaped child", SIGTERM, milliseconds(100));
  EXPECT_FALSE(stopped.reaped);
}

TEST(RunProgram, StopsAProgramThatRunsPastItsLimit) {
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const ProgramOutput out = run_program({"sh", "-c", "echo started; sleep 60"}, std::chrono::seconds(1));
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_EQ(out.out, "started\n");
  EXPECT_NE(report.find("ran longer than 1 s"), std::string::npos) << report;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace corvane::testing
