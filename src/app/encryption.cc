#include "app/encryption.h"

#include <mutex>
#include <utility>

#include "app/setup.h"
#include "app/windows.h"
#include "core/log.h"
#include "storage/local_encryption.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "net/imap/pool.h"
#include "net/http/session_pool.h"

namespace corvane::app {

namespace {

struct LockHook {
  std::string name;
  std::function<void()> fn;
};

std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<LockHook>& hooks() {
  static std::vector<LockHook> list;
  return list;
}

}  // namespace

void emit_encryption_changed(App& app, const storage::EncryptionStatus& status) {
  try {
    app.emit(kEncryptionChangedEvent, storage::encryption_status_to_json(status));
  } catch (...) {
    spdlog::warn("encryption:changed could not be sent");
  }
}

void register_lock_hook(std::string name, std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex());
  hooks().push_back({std::move(name), std::move(hook)});
}

Result<storage::EncryptionStatus> lock_vault_holding(App& app, AppState& state) {
  storage::DbState& db = *state.db;
  if (!db.encryption_enabled.load()) return storage::current_encryption_status(db);
  close_secondary_windows(app);
  if (state.sessions) net::http::clear_http_sessions(*state.sessions);
  if (state.imap_pool) state.imap_pool->clear_imap_pool();
  std::vector<LockHook> copy;
  {
    std::lock_guard lock(hooks_mutex());
    copy = hooks();
  }
  for (const LockHook& hook : copy) {
    try {
      hook.fn();
    } catch (...) {
      spdlog::warn("lock hook {} failed", hook.name);
    }
  }
  if (state.window_contexts) state.window_contexts->clear();
  CV_RETURN_IF_ERROR(storage::close_database(db));
  if (state.vault) {
    CV_RETURN_IF_ERROR(storage::lock_credential_vault(*state.vault));
  }
  storage::EncryptionStatus status = storage::current_encryption_status(db);
  emit_encryption_changed(app, status);
  // The badge goes and the tray tells that the store is locked.
  app.apply_badge_count(0, true);
  return status;
}

Result<storage::EncryptionStatus> lock_vault(App& app, AppState& state, std::stop_token stop) {
  bool german = storage::is_german_ui(*state.db);
  std::optional<runtime::Permit> permit = state.vault_sync_lock->acquire(stop);
  if (!permit) {
    return Error::message(Error::localized("Tresor-Synchronisationssperre fehlgeschlagen.",
                                           "Vault synchronization lock failed.")
                              .text(german));
  }
  return lock_vault_holding(app, state);
}

bool auto_lock_due(std::uint64_t now_secs, std::uint64_t last_activity, std::uint32_t minutes) {
  if (minutes == 0) return false;
  std::uint64_t idle = now_secs > last_activity ? now_secs - last_activity : 0;
  return idle >= static_cast<std::uint64_t>(minutes) * 60;
}

AutoLockTimer::AutoLockTimer(App& app, AppState& state, runtime::Clock& clock)
    : app_(app), state_(state), clock_(clock) {
  thread_ = std::jthread([this](std::stop_token stop) {
    runtime::set_current_thread_name("auto-lock");
    run(stop);
  });
}

AutoLockTimer::~AutoLockTimer() {
  thread_.request_stop();
  // The last holder of the state may let go of it on this very thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void AutoLockTimer::run(std::stop_token stop) {
  storage::DbState& db = *state_.db;
  while (!stop.stop_requested()) {
    runtime::Notifier::Ticket ticket = state_.unlock_notifier->ticket();
    if (!db.encryption_enabled.load() || db.locked.load()) {
      if (!state_.unlock_notifier->wait(ticket, stop)) return;
      continue;
    }
    if (clock_.sleep_for(kTick, stop)) return;
    if (db.encryption_enabled.load() && !db.locked.load() &&
        auto_lock_due(runtime::wall_seconds(clock_), state_.last_user_activity->load(),
                      db.auto_lock_minutes.load())) {
      Result<storage::EncryptionStatus> locked = lock_vault(app_, state_, stop);
      if (!locked.ok()) spdlog::warn("auto-lock failed: {}", locked.error().text());
    }
  }
}

}  // namespace corvane::app
