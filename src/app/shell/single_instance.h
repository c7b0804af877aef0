// One process per data folder, and the hand-over of later launches to it.
//
// The process that runs holds an exclusive lock on the data folder's lock file
// (storage::DataDirLock) from before the store or the vault is opened until it ends, and
// listens on a Unix socket in a private (0700) runtime folder, whose path it writes into
// the lock file. A later launch on the same data folder cannot take the lock: it reads
// that path, hands its arguments and working directory over and exits. When the holder
// does not answer (stopped, or still starting), the launch keeps trying for a short while
// and then refuses to start; it never opens the store or the vault, so it never makes a
// key of its own.
//
// Only the same user can reach the socket: the folder is private to its owner, and the
// listener also checks the peer's user id of every connection. Every socket call has a
// time limit on both sides, so neither a stopped first instance nor a client trickling
// bytes can hang a later launch.
//
// Thread-safety: the callback runs on the listener's thread; stop() and the destructor
// stop it and must not run concurrently with claim().
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "core/result.h"
#include "storage/data_dir.h"

namespace corvane::app::shell {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

// The start refusal when another process holds the data folder and does not answer.
inline constexpr const char* kInstanceNotAnsweringText =
    "refusing to start: another corvane Desktop holds this data folder and does not answer; "
    "end it and start again";

// The hand-over socket of a data folder: "<dir>/<key>.sock", where <dir> is
// $XDG_RUNTIME_DIR/corvane-desktop when XDG_RUNTIME_DIR is absolute, else <data dir>/run,
// and <key> the first 16 hexadecimal digits of SHA-256 over the data folder's resolved
// path, so instances on different data folders never meet. When that path does not fit
// a socket address, "/tmp/corvane-desktop-<uid>/<key>.sock".
std::filesystem::path instance_socket_path(const EnvLookup& env,
                                           const std::filesystem::path& data_dir);

struct InstanceTimeouts {
  // Client side: connect, send and receive each (and the whole answer).
  std::chrono::milliseconds client_io{3000};
  // Server side: everything one client may take, from accept to the answer.
  std::chrono::milliseconds serve_total{2000};
  // How long a later launch keeps trying while the lock's holder does not answer.
  std::chrono::milliseconds wait_for_holder{5000};
};

class SingleInstance {
 public:
  enum class Role { kFirst, kHandedOver };

  explicit SingleInstance(InstanceTimeouts timeouts = {}) : timeouts_(timeouts) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Creates the data folder when missing, then takes its lock and listens on
  // `socket_path`, passing every later launch to on_launch (kFirst), or hands `self` over
  // to the process holding the lock (kHandedOver: the caller exits). Errors, each a
  // refusal to start: the lock file cannot be opened (a link under its name, say), or
  // the holder did not take the launch within wait_for_holder (kInstanceNotAnsweringText).
  // When the socket cannot be set up the lock is still held and kFirst returned: the data
  // folder stays protected, only hand-overs are lost (logged).
  Result<Role> claim(const std::filesystem::path& data_dir,
                     const std::filesystem::path& socket_path, const LaunchRequest& self,
                     std::function<void(LaunchRequest)> on_launch);

  // Stops listening and removes the socket file; the lock stays until destruction (or
  // the end of the process). Idempotent.
  void stop();

 private:
  Status listen_on(const std::filesystem::path& socket_path);
  void accept_loop();
  void serve(int fd);

  InstanceTimeouts timeouts_;
  std::optional<storage::DataDirLock> lock_;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(LaunchRequest)> on_launch_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace corvane::app::shell
