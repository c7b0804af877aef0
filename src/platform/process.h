// Child processes: run a program with an argument vector (never through a shell), feed it
// standard input, collect its output up to a limit, and kill it when it takes too long.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::platform {

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv{};
  // Bytes written to the child's standard input, which is then closed. Without it the
  // child reads end-of-file at once.
  std::string stdin_data{};
  // Output beyond these sizes is read and thrown away (the *_truncated flags say so), so
  // a chatty child never blocks on a full pipe.
  std::size_t max_stdout = 16 * 1024 * 1024;
  std::size_t max_stderr = 1024 * 1024;
  // When set, the child (and its process group) is killed with SIGKILL after this long.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::filesystem::path> working_dir{};
  // "NAME=value" entries replacing the environment; unset: the child inherits ours.
  std::optional<std::vector<std::string>> env{};
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the child
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool success() const { return exit_code == 0; }
};

// Runs the child to its end and reports how it ended; a non-zero exit, a signal or a
// timeout is a ProcessResult, not an error. Errors: an empty argv, a program that cannot
// be started ("cannot start <program>: <system text>"), pipe failures, and a stop
// requested on `stop` (the child is killed; ErrorKind::kCancelled). The child gets a
// clean signal mask and default SIGPIPE handling, its own process group, and none of our
// descriptors except its three standard ones. Blocks the calling thread; thread-safe.
[[nodiscard]] Result<ProcessResult> run_process(const ProcessOptions& options,
                                                std::stop_token stop = {});

// Starts a program that outlives this process: in a session of its own, with standard
// input, output and error on /dev/null and none of our other descriptors, not waited for.
// argv[0] must be an absolute path. Fails ("cannot start <program>: <system text>") when
// the program could not be executed; success means it is running.
[[nodiscard]] Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace corvane::platform
