#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"

namespace corvane::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequestBytes = 1 << 20;

Error os_error(std::string_view what) {
  return Error::message(fmt::format("{}: {}", what, std::strerror(errno)));
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return Error::message("instance socket path too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The folder must belong to us and be reachable by nobody else.
Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return os_error("instance folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Error::message("instance folder is not a private folder of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return os_error("instance folder");
  }
  return ok_status();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_line(int fd) {
  std::string buffer;
  char chunk[4096];
  while (buffer.size() < kMaxRequestBytes) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.find('\n') != std::string::npos) break;
  }
  return buffer.substr(0, buffer.find('\n'));
}

// True when a running instance took the request.
bool try_hand_over(const sockaddr_un& addr, const LaunchRequest& self) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    nlohmann::json request{{"args", self.args}, {"cwd", self.cwd}};
    std::string line =
        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    done = write_all(fd, line) && read_line(fd) == "ok";
  }
  ::close(fd);
  return done;
}

}  // namespace

fs::path instance_runtime_dir(const EnvLookup& env, const fs::path& data_dir) {
  std::optional<std::string> runtime = env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    return fs::path(*runtime) / "corvane-desktop";
  }
  return data_dir / "run";
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (listener_.joinable()) listener_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
}

Result<SingleInstance::Role> SingleInstance::hand_over_or_listen(
    const fs::path& dir, const LaunchRequest& self, std::function<void(LaunchRequest)> on_launch) {
  CV_RETURN_IF_ERROR(make_private_dir(dir));
  socket_path_ = dir / kInstanceSocketName;
  CV_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path_));
  if (try_hand_over(addr, self)) return Role::kHandedOver;
  // Nobody answered: a socket file left by an instance that ended is stale.
  ::unlink(socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("instance socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    Error error = os_error("instance socket");
    ::close(fd);
    return error;
  }
  listen_fd_ = fd;
  on_launch_ = std::move(on_launch);
  listener_ = std::thread([this] { accept_loop(); });
  return Role::kFirst;
}

void SingleInstance::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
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
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  Result<nlohmann::json> parsed = json::parse_strict(read_line(fd));
  if (!parsed.ok()) return;
  nlohmann::json request = *std::move(parsed);
  if (!request.is_object() || !request.contains("args") || !request["args"].is_array()) return;
  LaunchRequest launch;
  for (const auto& arg : request["args"]) {
    if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
  }
  if (request.contains("cwd") && request["cwd"].is_string()) launch.cwd = request["cwd"];
  write_all(fd, "ok\n");
  if (on_launch_) on_launch_(std::move(launch));
}

}  // namespace corvane::app::shell
