/*
 * Runs child programs in two ways. run_process connects pipes to the child's three standard
 * descriptors, starts it with posix_spawnp and moves all data in one poll loop, which also watches
 * a wake pipe for stop requests and a pidfd for the child's exit. The loop ends on end-of-file,
 * timeout or cancellation, and the child is reaped after it in each case. spawn_detached instead
 * forks twice and waits only for the short-lived middle process. Fd and Pipe own the descriptors
 * of run_process, so its early returns close them.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::platform {
namespace {

// The error number is a parameter because callers save errno first; a close() in between could
// change it. system_error("pipe", 24) ends in "(os error 24)".
Error system_error(const std::string& what, int err) {
  return Error::message(what + ": " + std::strerror(err) + " (os error " +
                        std::to_string(err) + ")");
}

// Sole owner of one descriptor, with -1 for none. Declaring the moves removes the copies, so no
// two objects close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // Moving an Fd onto itself is harmless: release() empties it before reset() looks, so nothing is
  // closed and the number is put back.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held, then takes over `fd`. It must not be the descriptor already held, which
  // would be closed and then kept.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A descriptor that cannot collide with the standard ones, so the child's dup2 onto 0..2
// never meets a descriptor that is already in place (and would keep its close-on-exec).
Result<Fd> above_stdio(int fd) {
  if (fd > 2) return Fd(fd);
  // Takes the lowest free number from 3 up. If we run with standard input closed, pipe2 may return
  // 0, and this moves it to 3 or higher.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return system_error("pipe", err);
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of the child. If it inherited the write end of its own
  // input, it would never see end-of-file there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_error("pipe", errno);
  Pipe p;
  // Both ends are converted before either result is checked, so each is owned or closed by then
  // and an early return leaks neither.
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r.ok()) return std::move(r).error();
  if (!w.ok()) return std::move(w).error();
  p.read = std::move(r).value();
  p.write = std::move(w).value();
  return p;
}

void set_nonblocking(int fd) {
  // Applies to our end only: the two ends of a pipe have separate status flags, so the child's end
  // still blocks as programs expect.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the process: the
// signal is blocked for this thread, and one it raised is taken back before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to take back, so it is left in place.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // The zero timeout makes sigtimedwait return at once even if no signal is waiting.
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The signal calls may have changed errno, and the caller decides by it whether to retry or
  // close.
  errno = err;
  return n;
}

// Appends what can be read now; false once the writer has closed its end.
bool drain(int fd, std::string& out, std::size_t cap, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With cap 10 and 8 bytes held, a read of 5 keeps 2 and sets truncated. Reading goes on
      // after that, which empties the pipe for the child.
      std::size_t room = out.size() < cap ? cap - out.size() : 0;
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      out.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // other errors end the stream
  }
}

// Ties both spawn objects to a scope, so each return from spawn_child destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

Result<pid_t> spawn_child(const ProcessOptions& o, int in_fd, int out_fd, int err_fd) {
  SpawnSetup s;
  // dup2 onto a different number clears close-on-exec on the copy, so exactly these three survive
  // the exec. The sources must lie above 2, which make_pipe ensures.
  posix_spawn_file_actions_adddup2(&s.actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
  if (o.working_dir) posix_spawn_file_actions_addchdir_np(&s.actions, o.working_dir->c_str());

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);  // ignored signals survive exec; the child starts with none
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // Group 0 means a new group whose id is the child's pid; the kill(-pid) in run_process depends
  // on it.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A set but empty list still yields the closing null, so the child gets an empty environment,
  // unlike an unset one, which inherits ours.
  if (o.env) {
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. The pointer arrays borrow strings from
  // `o`, which stays alive during the call.
  int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(),
                        o.env ? envp.data() : environ);
  if (rc != 0) return system_error("cannot start " + o.argv[0], rc);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ProcessResult> run_process(const ProcessOptions& o, std::stop_token stop) {
  if (o.argv.empty() || o.argv[0].empty()) return Error::message("no program given");
  CV_ASSIGN_OR_RETURN(Pipe in, make_pipe());
  CV_ASSIGN_OR_RETURN(Pipe out, make_pipe());
  CV_ASSIGN_OR_RETURN(Pipe err, make_pipe());
  CV_ASSIGN_OR_RETURN(Pipe wake, make_pipe());

  CV_ASSIGN_OR_RETURN(pid_t pid, spawn_child(o, in.read.get(), out.write.get(), err.write.get()));
  // Our copies of the child's ends must go now: while we hold a write end, the matching output
  // never reaches end-of-file and the loop would not finish.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // -1 on old kernels

  for (int fd : {in.write.get(), out.read.get(), err.read.get(), wake.read.get()}) {
    set_nonblocking(fd);
  }
  // Runs on the thread that requests the stop, or right here if that has already happened; the
  // byte then waits in the pipe for the poll. Being declared after `wake`, the callback is
  // destroyed first, so it never writes to a closed descriptor.
  std::stop_callback on_stop(stop, [fd = wake.write.get()] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });

  ProcessResult result;
  std::size_t written = 0;
  if (o.stdin_data.empty()) in.write.reset();
  const auto deadline = o.timeout ? std::chrono::steady_clock::now() + *o.timeout
                                  : std::chrono::steady_clock::time_point::max();
  bool exited = false;
  bool cancelled = false;
  // Until both outputs reach end-of-file and, when a pidfd tells us, the child has
  // exited: a child that closes its outputs and lingers still counts toward the timeout.
  while (out.read.open() || err.read.open() || (pidfd.open() && !exited)) {
    int wait_ms = -1;
    if (o.timeout) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        result.timed_out = true;
        break;
      }
      // Rounded up: 0.4 ms left waits 1 ms, where 0 would make the loop spin until the deadline.
      wait_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](const Fd& fd, short events) {
      if (fd.open()) fds[n++] = pollfd{fd.get(), events, 0};
    };
    add(in.write, POLLOUT);
    add(out.read, POLLIN);
    add(err.read, POLLIN);
    add(wake.read, POLLIN);
    // A pidfd stays readable after the exit. Left in the set, it would make each poll return at
    // once while a helper still holds an output open.
    if (!exited) add(pidfd, POLLIN);
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Entries are matched by number. An Fd closed earlier in this round holds -1 and so matches
      // none of them.
      int fd = fds[i].fd;
      if (fd == in.write.get()) {
        // A write may be partial: if 65536 of 100000 bytes go in, the next round continues at
        // 65536.
        ssize_t w = write_no_sigpipe(fd, o.stdin_data.data() + written,
                                     o.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // The child may stop reading early (EPIPE); its input is then simply cut short.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == o.stdin_data.size()) {
          in.write.reset();
        }
      } else if (fd == out.read.get()) {
        if (!drain(fd, result.stdout_data, o.max_stdout, result.stdout_truncated)) {
          out.read.reset();
        }
      } else if (fd == err.read.get()) {
        if (!drain(fd, result.stderr_data, o.max_stderr, result.stderr_truncated)) {
          err.read.reset();
        }
      } else if (fd == wake.read.get()) {
        cancelled = true;
      } else if (fd == pidfd.get()) {
        exited = true;
      }
    }
    if (cancelled) break;
  }
  if (result.timed_out || cancelled) {
    // The whole group: helpers the child started must not outlive it with our pipes.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Closed before the wait, so a child that is still running gets end-of-file or a write error
  // instead of blocking on us.
  in.write.reset();
  out.read.reset();
  err.read.reset();
  int status = wait_child(pid);
  // Checked only after the wait, so a cancelled child is reaped too. Output collected so far is
  // dropped.
  if (cancelled) return Error::cancelled();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error::message("cannot start a program without an absolute path");
  }
  // Built before the fork, because in a process with several threads the child may not allocate:
  // another thread could have held the heap lock.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::message(std::string("pipe: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error::message(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {
    ::setsid();
    // The middle process leads the new session and exits at once, so the grandchild is no session
    // leader and is not ours to reap.
    pid_t grandchild = ::fork();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // Everything but the standard descriptors and the report pipe (closed by exec).
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != report[1]) ::close(fd);
    }
    ::execv(args[0], args.data());
    // Reached only when execv failed, since a successful one does not return.
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Waits until the exec is decided: 0 bytes when it closed the pipe, or one int with the error.
    // Our own write end had to be closed first.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return Error::message("cannot start " + argv[0] + ": " + std::strerror(err));
  }
  // A failed second fork also reads as 0 bytes; only the middle process's exit status 1 tells it
  // from success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::message("cannot start " + argv[0] + ": fork failed");
  }
  return ok_status();
}

}  // namespace corvane::platform
