#include "app/app.h"

#include <cstdlib>

#include "app/app_state.h"
#include "app/badge.h"
#include "core/log.h"
#include "core/mutex.h"
#include "diagnostics/crash_hook.h"
#include "net/http/session_pool.h"
#include "runtime/executor.h"
#include "runtime/task_group.h"

namespace corvane::app {

App::App(shell::Shell& shell, std::string identifier, Spawner spawner, Spawner command_spawner,
         Spawner network_command_spawner)
    : shell_(shell),
      identifier_(std::move(identifier)),
      spawner_(std::move(spawner)),
      command_spawner_(std::move(command_spawner)),
      network_command_spawner_(std::move(network_command_spawner)) {}

App::~App() {
  // Background tasks (badge counts, loops) reach back into the app and look the state up.
  // The state leaves the app first, so such a lookup finds nothing instead of copying a
  // handle whose object is already being destroyed; then its tasks are stopped and
  // awaited while every other member of the app is still alive.
  std::shared_ptr<AppState> state;
  {
    MutexLock lock(mu_);
    state = std::move(state_);
  }
  if (state && state->background) {
    state->background->request_stop();
    state->background->wait();
  }
  // A task of the state's group that was ending when the state left may have handed
  // work to a plain task of the app (a badge count finds no state group any more).
  tasks_.request_stop();
  tasks_.wait();
  // The crash hook was pointed at the app's clock, which may end with the app.
  if (state && state->sessions) diagnostics::release_crash_hook_clock(state->sessions->clock());
}

std::shared_ptr<AppState> App::try_state() const {
  MutexLock lock(mu_);
  return state_;
}

AppState& App::state() const {
  MutexLock lock(mu_);
  if (!state_) {
    spdlog::critical("application state requested before setup handed it over");
    std::abort();
  }
  return *state_;
}

void App::manage(std::shared_ptr<AppState> state) {
  MutexLock lock(mu_);
  if (!state_) state_ = std::move(state);
}

void App::set_badge(std::int64_t count) {
  std::shared_ptr<AppState> state = try_state();
  const bool locked = state && state->db && state->db->locked.load();
  app::apply_badge_count(*this, locked ? 0 : count, locked);
}

void App::show_locked_badge() { app::apply_badge_count(*this, 0, true); }

void App::apply_badge_count(std::int64_t count, bool locked) {
  app::apply_badge_count(*this, count, locked);
}

Spawner default_spawner() {
  return [](std::string name, std::function<void()> fn) {
    // Dropping the handle detaches the task; the executor catches what escapes it.
    (void)runtime::default_executor().spawn(std::move(name), std::move(fn));
  };
}

Spawner command_spawner() {
  return [](std::string name, std::function<void()> fn) {
    (void)runtime::command_executor().spawn(std::move(name), std::move(fn));
  };
}

Spawner network_command_spawner() {
  return [](std::string name, std::function<void()> fn) {
    (void)runtime::network_command_executor().spawn(std::move(name), std::move(fn));
  };
}

}  // namespace corvane::app
