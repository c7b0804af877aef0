#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // A group of its own, so that stopping it reaches whatever it starts in turn.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

enum class ChildState { kRunning, kEnded, kNotOurs };

// Whether `pid` still runs or has ended (a zombie waiting to be reaped: it is not reaped
// here), or is no child of ours (any more): already reaped by someone else.
ChildState child_state(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == EINTR ? ChildState::kRunning : ChildState::kNotOurs;
  }
  return info.si_pid == pid ? ChildState::kEnded : ChildState::kRunning;
}

bool has_ended(pid_t pid) { return child_state(pid) != ChildState::kRunning; }

// Kills the group `pid` leads, or `pid` alone when it leads none. Called only while `pid`
// is not yet reaped, so that the number cannot stand for another process or group.
void kill_group(pid_t pid) {
  if (getpgid(pid) == pid) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The kernel tells a pidfd's reader when the process ends: no polling needed.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    for (;;) {
      if (has_ended(pid)) break;
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, poll_timeout(deadline));
      if (r > 0) break;
      if (r == 0) break;  // the deadline; has_ended() below decides
      if (errno != EINTR) break;
    }
    close(fd);
    return has_ended(pid);
  }
  // Kernels without pidfds: look again in short steps until the deadline.
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Stopped stop_process(pid_t pid, std::string_view what, int signal, std::chrono::milliseconds grace) {
  Stopped result;
  // A number that is no child of ours may already stand for another process: left alone.
  if (pid <= 0 || child_state(pid) == ChildState::kNotOurs) {
    result.reaped_elsewhere = pid > 0;
    return result;
  }
  if (signal != 0) kill(pid, signal);
  result.ended_by_itself = wait_for_end(pid, grace);
  if (!result.ended_by_itself) {
    std::fprintf(stderr, "[stop] %.*s (pid %d) still ran %lld ms after being asked to end: killed\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(pid),
                 static_cast<long long>(grace.count()));
  }
  // Also after a clean end: helpers the child left in its group go with it.
  kill_group(pid);
  if (!result.ended_by_itself && !wait_for_end(pid, std::chrono::seconds(5))) {
    std::fprintf(stderr, "[stop] %.*s (pid %d) did not end even after SIGKILL: left behind\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(pid));
    return result;
  }
  result.status = reap(pid);
  result.reaped = true;
  return result;
}

ProgramOutput run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  int out[2], err[2];
  make_pipe(out);
  make_pipe(err);
  pid_t pid = spawn(argv, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  ProgramOutput result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (open_fds > 0) {
    const int ready = poll(fds, 2, poll_timeout(deadline));
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (timed_out || !wait_for_end(pid, std::chrono::milliseconds(poll_timeout(deadline)))) {
    std::fprintf(stderr, "[stop] %s ran longer than %lld s\n", argv[0].c_str(),
                 static_cast<long long>(limit.count()));
    stop_process(pid, argv[0], SIGTERM);
    result.exit_code = -1;
    return result;
  }
  // Reaped only: a start script's daemon stays in the script's group and must live on.
  result.exit_code = exit_code_of(reap(pid));
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2];
  make_pipe(out);
  pid_ = spawn(argv, out[1], -1);
  close(out[1]);
  out_fd_ = out[0];
  what_ = argv.size() > 1 && argv[0].find("python") != std::string::npos ? argv[1] : argv[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop_process(pid_, what_, SIGTERM);
  if (out_fd_ >= 0) close(out_fd_);
}

std::string ChildProcess::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("child closed its output");
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

int free_local_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind to 127.0.0.1:0 failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace corvane::testing
