// Drives build/corvane-desktop as a child process through its line transport, with a
// private HOME: what the stdio tests, and anyone checking the program by hand, do.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace corvane::testing {

// Environment changes for the child on top of the fixed ones: a value sets the variable,
// nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/corvane-desktop";

// One program run with pipes to its standard input and output.
class Program {
 public:
  // With `stderr_file`, standard error goes there (else to /dev/null). `program` is the
  // binary to run (a link to the built one placed elsewhere, for tests of where it runs).
  Program(const std::filesystem::path& home, std::vector<std::string> args, EnvChanges env = {},
          std::optional<std::filesystem::path> stderr_file = std::nullopt,
          std::string program = kProgram) {
    // Close-on-exec: a child any other fixture starts later must not hold the write end
    // of this program's input, or the program never sees its end.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ > 0) setpgid(pid_, pid_);  // also here: no signal may reach it before the child did it
    if (pid_ == 0) {
      setpgid(0, 0);  // a group of its own, so that stop_process() reaches its helpers too
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = stderr_file ? open(stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                            : open("/dev/null", O_WRONLY);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      unsetenv("XDG_DATA_HOME");
      setenv("LANG", "en_US.UTF-8", 1);
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      // Only the synchronisations a test asks for; a test of the scheduler sets it back.
      setenv("CORVANE_SYNC_SCHEDULER", "off", 1);
      // Never the real update server.
      setenv("CORVANE_UPDATE_CHECKS", "off", 1);
      // Never the desktop of whoever runs the tests; a test of the desktop bus sets its own.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      for (const auto& [name, value] : env) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
      std::vector<char*> argv;
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Ends the program the way it ends for its users: at the end of its input. One that does
  // not end fails the test and is stopped, never waited on.
  ~Program() {
    close_input();
    if (pid_ > 0) {
      int status = 0;
      wait_exit(status);
    }
    close(out_);
  }

  void send(const nlohmann::json& line) {
    std::string text = line.dump() + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // One line exactly as given (a newline is added).
  void send_raw(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next output line, or null when none came within the time limit (a hang guard,
  // not a timing assumption).
  nlohmann::json next_line() {
    std::optional<std::string> line = next_text_line();
    if (!line) return nullptr;
    return nlohmann::json::parse(*line);
  }

  // The next output line as text, or nothing within the same limit.
  std::optional<std::string> next_text_line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        last_raw_ = line;
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines until the answer with this id; the lines before it are kept in `seen`.
  nlohmann::json answer(int id, std::vector<nlohmann::json>* seen = nullptr) {
    while (true) {
      nlohmann::json line = next_line();
      if (line.is_null()) return nullptr;
      if (line.contains("id") && line["id"] == id) return line;
      if (seen) seen->push_back(line);
    }
  }

  nlohmann::json call(int id, const std::string& window, const std::string& cmd, nlohmann::json args,
            std::vector<nlohmann::json>* seen = nullptr) {
    send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}});
    return answer(id, seen);
  }

  // The last line as written, for checks of key order.
  const std::string& last_raw() const { return last_raw_; }

  // Waits until the program ends; every run here ends by itself (end of input, or a
  // hand-over). One still running after a generous hang guard fails the test and is
  // stopped (SIGTERM, then SIGKILL); false then.
  bool wait_exit(int& status) {
    if (pid_ <= 0) return false;
    if (!wait_exit_within(status, std::chrono::seconds(120))) {
      if (!reaped_elsewhere_) ADD_FAILURE() << "the program did not end within 120 s";
      return false;
    }
    return true;
  }

  // For runs that should end by themselves but may not (the fault under test): false
  // when the program was still running after `limit`; it is then stopped (SIGTERM, then
  // SIGKILL of its group). A hang guard, not a timing assumption.
  bool wait_exit_within(int& status, std::chrono::seconds limit) {
    if (pid_ <= 0) return false;
    const pid_t pid = std::exchange(pid_, -1);
    const bool ended = wait_for_end(pid, limit);
    const Stopped stopped = stop_process(pid, "corvane-desktop", ended ? 0 : SIGTERM);
    status = stopped.status;
    // A test that reaped it itself (waitpid on pid()) has its status already.
    reaped_elsewhere_ = stopped.reaped_elsewhere;
    return ended && stopped.reaped;
  }

  // Kills the program at once (SIGKILL, as a crash or a power cut would end it) and reaps it.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    stop_process(std::exchange(pid_, -1), "corvane-desktop", 0);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_elsewhere_ = false;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::string last_raw_;
};

// A number field of /proc/<pid>/status ("Threads", "VmRSS" in KiB, "VmHWM"), -1 if absent.
inline long proc_status(pid_t pid, const std::string& field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    std::string text(line);
    if (text.rfind(field + ":", 0) == 0) {
      value = std::strtol(text.c_str() + field.size() + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// How often each needle occurs in the memory of process `pid` (a child of the caller, so
// that /proc/<pid>/mem may be read): every readable mapping of /proc/<pid>/maps, read
// through /proc/<pid>/mem; mappings that cannot be read are skipped. Each result carries
// the mapping's name of the first hit ("[heap]", "[stack]", a file, "" for anonymous
// memory), for the failure message.
struct MemoryHits {
  std::size_t count = 0;
  std::string first_mapping;
  std::uintptr_t first_address = 0;
};
inline std::vector<MemoryHits> scan_process_memory(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<MemoryHits> hits(needles.size());
  std::FILE* maps = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (maps == nullptr || mem < 0) {
    ADD_FAILURE() << "cannot read the memory of " << pid;
    if (maps != nullptr) std::fclose(maps);
    if (mem >= 0) close(mem);
    return hits;
  }
  std::size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  char line[4096];
  std::vector<char> chunk(1 << 20);
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int name_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &name_at) < 3) continue;
    std::string name = name_at > 0 ? std::string(line + name_at) : std::string();
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    // Chunks overlap by the longest needle, so that none is missed at a chunk boundary;
    // a hit wholly inside the overlap is counted by the chunk that ends later only.
    std::string carry;
    for (unsigned long at = start; at < end;) {
      const std::size_t want = std::min<unsigned long>(chunk.size(), end - at);
      const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      std::string window = carry + std::string(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        for (std::size_t pos = window.find(needles[i]); pos != std::string::npos;
             pos = window.find(needles[i], pos + 1)) {
          if (pos + needles[i].size() <= carry.size()) continue;
          if (hits[i].count++ == 0) {
            hits[i].first_mapping = name;
            hits[i].first_address = at - carry.size() + pos;
          }
        }
      }
      carry = window.substr(window.size() - std::min(window.size(), longest > 0 ? longest - 1 : 0));
      at += static_cast<unsigned long>(got);
    }
  }
  std::fclose(maps);
  close(mem);
  return hits;
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace corvane::testing
