// Single instance over a Unix socket in a private (0700) runtime folder: a later launch
// hands its arguments and working directory to the running instance and exits.
//
// Only the same user can reach the socket: the folder is private to its owner, and the
// listener also checks the peer's user id of every connection.
//
// Thread-safety: the callback runs on the listener's thread; the destructor stops it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "core/result.h"

namespace corvane::app::shell {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

inline constexpr const char* kInstanceSocketName = "instance.sock";

// $XDG_RUNTIME_DIR/corvane-desktop when XDG_RUNTIME_DIR is absolute, else
// <data dir>/run.
std::filesystem::path instance_runtime_dir(const EnvLookup& env,
                                           const std::filesystem::path& data_dir);

class SingleInstance {
 public:
  enum class Role { kFirst, kHandedOver };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `self` to a running instance (kHandedOver: the caller exits), or becomes the
  // first instance and passes every later launch to on_launch (kFirst). Fails when the
  // folder cannot be made private or the socket cannot be bound.
  Result<Role> hand_over_or_listen(const std::filesystem::path& dir, const LaunchRequest& self,
                                   std::function<void(LaunchRequest)> on_launch);

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(LaunchRequest)> on_launch_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace corvane::app::shell
