// Running helper programs from tests: a program run to completion with its output captured,
// and a long-running child (a scripted fake server) stopped when its owner goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::testing {

struct ProgramOutput {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with the given arguments, no shell involved, and waits
// for it. Throws std::runtime_error when the program cannot be started.
ProgramOutput run_program(const std::vector<std::string>& argv);

// A child process with its standard output readable line by line. The destructor kills it
// (SIGKILL) and reaps it, so no child outlives its owner, even when a test fails.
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
  std::string buffer_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
int free_local_port();

}  // namespace corvane::testing
