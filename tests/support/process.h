// Running helper programs from tests: a program run to completion with its output captured,
// a long-running child (a scripted fake server) stopped when its owner goes away, and the
// one way every fixture ends a process it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct ProgramOutput {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// How a child ended under stop_process().
struct Stopped {
  bool ended_by_itself = false;  // it ended within the grace, before any SIGKILL
  bool reaped = false;           // false: it outlived even SIGKILL's bound and was left behind
  int status = 0;                // its waitpid() status once reaped
  bool reaped_elsewhere = false;  // it was no child of ours any more: nothing was done
};

// Ends the child `pid` as every fixture does: `signal` (SIGTERM; 0 when it was already asked
// to end some other way, such as the end of its input), up to `grace` for it to end, then
// SIGKILL to its process group (to the child alone when it leads none), and reaps it. What
// is left of its group after a clean end is killed too, so no helper of a peer outlives
// the test. A child that needed SIGKILL, or that even SIGKILL does not end within a few
// seconds, is reported on standard error under `what` and then left alone: a peer that
// hangs costs the test seconds, never its whole time limit.
Stopped stop_process(pid_t pid, std::string_view what, int signal,
                     std::chrono::milliseconds grace = std::chrono::seconds(5));

// True once the child `pid` has ended (it is left for stop_process() or waitpid() to
// reap); false when it still runs after `limit`.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit);

// Runs argv[0] (looked up in PATH) with the given arguments, no shell involved, and waits
// for it, in a process group of its own. One still running after `limit` (a hang guard) is
// stopped with stop_process() and reported with exit code -1. Throws std::runtime_error
// when the program cannot be started.
ProgramOutput run_program(const std::vector<std::string>& argv,
                          std::chrono::seconds limit = std::chrono::seconds(300));

// A child process, in a process group of its own, with its standard output readable line by
// line. The destructor stops it with stop_process(), so no child outlives its owner, even
// when a test fails.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's standard output without its line end; throws when the
  // child closes its output first.
  std::string read_line();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string what_;  // for the report of one that does not stop
  std::string buffer_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
int free_local_port();

}  // namespace corvane::testing
