// The application handle: the shell, the managed AppState, and the task starter. It is
// the desktop-services seam of everything below the app, over the shell.
//
// Thread-safety: every member function may be called from any thread. The managed state
// is set once by setup and never replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/shell/shell.h"
#include "core/mutex.h"
#include "runtime/desktop_services.h"
#include "runtime/task_group.h"

namespace corvane::app {

// Starts fn as a detached task named `name`.
using Spawner = std::function<void(std::string name, std::function<void()> fn)>;

// The spawner that runs commands on the bounded command pool: at most a few dozen run at
// once, the others wait in order.
Spawner command_spawner();
// The same for the commands that may wait on a peer, on a bounded pool of their own.
Spawner network_command_spawner();

// Which of the two command pools a command runs on: kNetwork for a body that may wait on
// a server (it may hold its thread for a peer's whole time-out), kLocal for one that
// only works on the local store, files and windows.
enum class CommandLane { kLocal, kNetwork };

// What the badge showed last (app/badge.h): the count (-2 before the first application,
// -1 while locked) and the UI language (0 none yet, 1 German, 2 English).
struct BadgeState {
  std::atomic<std::int64_t> last_count{-2};
  std::atomic<std::uint8_t> last_language{0};
};

class App final : public runtime::DesktopServices {
 public:
  using Spawner = app::Spawner;

  // `spawner` starts background tasks; `command_spawner` and `network_command_spawner`
  // the commands of the dispatcher, by their lane.
  App(shell::Shell& shell, std::string identifier, Spawner spawner,
      Spawner command_spawner = app::command_spawner(),
      Spawner network_command_spawner = app::network_command_spawner());
  // Ends the state's background work before the state goes (see app.cc).
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() { return shell_; }
  // The application identifier of the built-in configuration.
  const std::string& identifier() const { return identifier_; }

  // Tolerant lookup: null before setup handed the state over.
  std::shared_ptr<AppState> try_state() const;
  // Strict lookup: a missing state is a broken invariant and ends the process.
  AppState& state() const;
  // Hands the state over; later calls are ignored.
  void manage(std::shared_ptr<AppState> state);

  // DesktopServices, each the shell's own call.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    shell_.emit(event, payload);
  }
  void notify(std::string_view title, std::string_view body) override {
    shell_.notify(title, body);
  }
  // app::apply_badge_count (app/badge.h) of the count, in the locked form while the
  // managed store is locked: what code below the app shows as 0 then is the locked state.
  void set_badge(std::int64_t count) override;
  void show_locked_badge() override;
  void apply_badge_count(std::int64_t count, bool locked);
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest& request) override {
    return shell_.ask_dialog(request);
  }
  Status open_url(std::string_view url) override { return shell_.open_url(url); }

  BadgeState& badge_state() { return badge_; }

  // Every such task may reach back into the app, so the app counts it and its
  // destructor waits for it: a task that outlives the app would use freed memory. The
  // task gets the app's stop token (stop_token()), which the exit raises.
  void spawn(std::string name, std::function<void(std::stop_token)> fn) {
    spawner_(std::move(name), tasks_.wrap(std::move(fn)));
  }
  // For a task that carries its own stop token (one wrapped by a task group).
  void spawn(std::string name, std::function<void()> fn) {
    spawn(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
  }
  // Raised when the program is about to exit (request_stop, the shell's exit request):
  // every network wait of a command or task that holds it ends then, so none holds the
  // exit until a peer's time-out.
  std::stop_token stop_token() const { return tasks_.stop_token(); }
  void request_stop() { tasks_.request_stop(); }
  void spawn_command(CommandLane lane, std::string name, std::function<void()> fn) {
    const Spawner& spawner =
        lane == CommandLane::kNetwork ? network_command_spawner_ : command_spawner_;
    spawner(std::move(name), std::move(fn));
  }

 private:
  shell::Shell& shell_;
  const std::string identifier_;
  const Spawner spawner_;
  const Spawner command_spawner_;
  const Spawner network_command_spawner_;
  BadgeState badge_;
  mutable Mutex mu_;
  std::shared_ptr<AppState> state_ GUARDED_BY(mu_);
  // Last, so it is gone before any member its tasks use.
  runtime::TaskGroup tasks_;
};

// The spawner that runs every task on the process-wide executor.
Spawner default_spawner();

}  // namespace corvane::app
