/*
 * Makes the first process on a data folder the owner of its lock and lets later launches pass it
 * their arguments over a Unix socket. claim() loops between two roles: with the lock it starts
 * listening and then writes the socket path into the lock note; without it, it reads that note and
 * sends one JSON line, which counts as delivered when "ok" comes back. The listener thread serves
 * one connection at a time and runs on_launch_ itself, so the callback and the socket fields are
 * set before the thread starts.
 */
#include "app/shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "storage/crypto_base.h"

namespace corvane::app::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

Error os_error(std::string_view what) {
  return Error::message(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Strictly less, to leave a byte for the terminating null: with Linux's 108-byte sun_path the
// longest path that fits has 107 bytes.
bool fits_socket_address(const fs::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (!fits_socket_address(path)) return Error::message("instance socket path too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The folder must belong to us and be reachable by nobody else.
Status make_private_dir(const fs::path& dir) {
  CV_RETURN_IF_ERROR(create_private_dir(dir));
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test.
  // A group or other permission bit fails as well: 0750 & 077 is 050, while 0700 gives 0.
  if (::lstat(dir.c_str(), &st) != 0) return os_error("instance folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error::message("instance folder is not a private folder of this user");
  }
  return ok_status();
}

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, since poll() takes a negative time-out as "wait forever". Less than a
  // millisecond counts as 0, which makes poll() check once and return.
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each turn, so signals cannot stretch the wait. A
    // hang-up or socket error also counts as ready; the send or recv that follows reports it.
    int n = ::poll(&p, 1, millis_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_DONTWAIT leaves all waiting to wait_ready() and its deadline. MSG_NOSIGNAL turns a
    // closed peer into an error return, where SIGPIPE would by default end the process. After a
    // short send the rest goes out on the next turn.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line, or what came before the deadline, the end of the stream or the size limit.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string buffer;
  char chunk[4096];
  while (buffer.size() < kMaxRequestBytes) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::string();
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.find('\n') != std::string::npos) break;
  }
  std::size_t nl = buffer.find('\n');
  // Without a newline the result is empty, so a cut-off request is not taken for a whole one.
  // Bytes after the first newline are dropped.
  return nl == std::string::npos ? std::string() : buffer.substr(0, nl);
}

void set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  // On a Unix socket the send time-out also bounds a blocking connect.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// True when a running instance took the request within the time limits.
bool try_hand_over(const fs::path& socket_path, const LaunchRequest& self,
                   std::chrono::milliseconds limit) {
  Result<sockaddr_un> addr = socket_address(socket_path);
  if (!addr.ok()) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_socket_timeouts(fd, limit);
  bool done = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
    nlohmann::json request{{"args", self.args}, {"cwd", self.cwd}};
    // dump() escapes line breaks inside the arguments, so the newline added here is the only one
    // and ends the request. Bytes that are not UTF-8 are replaced; the default handler would
    // throw.
    std::string line =
        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    done = write_all(fd, line, Clock::now() + limit) &&
           read_line(fd, Clock::now() + limit) == "ok";
  }
  ::close(fd);
  return done;
}

std::string hex_prefix(const std::array<std::uint8_t, 32>& digest, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

fs::path instance_socket_path(const EnvLookup& env, const fs::path& data_dir) {
  std::error_code ec;
  // weakly_canonical also takes a folder that does not exist yet, and resolves links and ".." so
  // that different spellings of one folder give the same key.
  fs::path resolved = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) resolved = data_dir.lexically_normal();
  const std::string key = hex_prefix(storage::sha256({storage::as_bytes(resolved.native())}), 8);
  const std::string name = key + ".sock";

  fs::path dir = data_dir / "run";
  std::optional<std::string> runtime = env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    dir = fs::path(*runtime) / "corvane-desktop";
  }
  fs::path path = dir / name;
  if (fits_socket_address(path)) return path;
  // A short path of our own, never no socket at all: without one every later launch
  // would wait for an answer that cannot come.
  return fs::path(fmt::format("/tmp/corvane-desktop-{}", ::getuid())) / name;
}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() {
  if (listen_fd_ < 0) return;
  // The shutdown below wakes the blocked accept4(), and the descriptor is closed only after the
  // join, so the thread cannot accept on a reused number. Must not be called from on_launch_: the
  // listener would be joining itself.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // Still under the data folder's lock: nobody else can have bound this path meanwhile.
  ::unlink(socket_path_.c_str());
}

Result<SingleInstance::Role> SingleInstance::claim(const fs::path& data_dir,
                                                   const fs::path& socket_path,
                                                   const LaunchRequest& self,
                                                   std::function<void(LaunchRequest)> on_launch) {
  CV_RETURN_IF_ERROR(create_private_dir(data_dir));
  const Clock::time_point give_up = Clock::now() + timeouts_.wait_for_holder;
  for (;;) {
    CV_ASSIGN_OR_RETURN(std::optional<storage::DataDirLock> lock,
                        storage::DataDirLock::try_acquire(data_dir));
    if (lock) {
      lock_ = std::move(lock);
      on_launch_ = std::move(on_launch);
      Status listening = listen_on(socket_path);
      if (!listening.ok()) {
        spdlog::warn("launch hand-over unavailable: {}", listening.error().text());
      }
      // Published once listening has begun, so a launch that reads the path can connect at once.
      // After a failure the note is empty, and later launches retry until their time is up.
      Status published = lock_->publish(listening.ok() ? socket_path.native() : std::string());
      if (!published.ok()) {
        spdlog::warn("launch hand-over unavailable: {}", published.error().text());
      }
      return Role::kFirst;
    }
    // The holder says where it listens; an empty or missing note means it has not got
    // that far yet (or has no socket).
    std::optional<std::string> note = storage::read_lock_note(data_dir);
    if (note && !note->empty() && try_hand_over(*note, self, timeouts_.client_io)) {
      return Role::kHandedOver;
    }
    // Checked only after a try, so the last one may overrun. With the defaults, a holder that lets
    // clients connect but stays silent costs 3 s, a 0.1 s pause and 3 s again: the refusal comes
    // after about 6.1 s, not 5.
    if (Clock::now() >= give_up) return Error::message(kInstanceNotAnsweringText);
    std::this_thread::sleep_for(kRetryPause);
  }
}

Status SingleInstance::listen_on(const fs::path& socket_path) {
  CV_RETURN_IF_ERROR(make_private_dir(socket_path.parent_path()));
  CV_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path));
  // We hold the data folder's lock, so a socket file here is a leftover of an instance
  // that ended.
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("instance socket");
  // Nobody can connect between bind and listen, so the file has mode 0600 before the first client
  // arrives.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    Error error = os_error("instance socket");
    ::close(fd);
    return error;
  }
  socket_path_ = socket_path;
  listen_fd_ = fd;
  listener_ = std::thread([this] { accept_loop(); });
  return ok_status();
}

void SingleInstance::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left early keeps the loop going; any other error ends
      // the thread, including the one that follows the shutdown in stop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    serve(fd);
    ::close(fd);
  }
}

void SingleInstance::serve(int fd) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    spdlog::warn("refused a launch hand-over from another user");
    return;
  }
  // One deadline for the whole exchange: a client sending a byte now and then must not
  // keep the next launches waiting.
  const Clock::time_point deadline = Clock::now() + timeouts_.serve_total;
  Result<nlohmann::json> parsed = json::parse_strict(read_line(fd, deadline));
  if (!parsed.ok()) return;
  nlohmann::json request = *std::move(parsed);
  if (!request.is_object() || !request.contains("args") || !request["args"].is_array()) return;
  LaunchRequest launch;
  for (const auto& arg : request["args"]) {
    if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
  }
  if (request.contains("cwd") && request["cwd"].is_string()) launch.cwd = request["cwd"];
  // Answered before the callback runs, so the client does not wait for it. If the answer cannot be
  // sent the launch is dropped: the client counts the try as failed and may send it again, and
  // running it here could do it twice.
  if (!write_all(fd, "ok\n", deadline)) return;
  if (on_launch_) on_launch_(std::move(launch));
}

}  // namespace corvane::app::shell
