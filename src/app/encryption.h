// The application side of local encryption: the lock procedure shared by the lock
// command, the tray item and the auto-lock timer; the "encryption:changed" event; the
// hooks through which subsystems drop what they cache when the store locks; the
// auto-lock timer.
//
// Lock order: vault_sync_lock is the outermost lock. The encryption commands try it and
// refuse when it is busy; lock_vault waits for it. Under it, the slot mutex and the
// vault's mutex are taken one after the other, never both.
//
// Thread-safety: every function may be called from any thread but the main thread
// (they block); register_lock_hook is safe at any time.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "storage/encryption_status.h"

namespace corvane::app {

inline constexpr const char* kEncryptionChangedEvent = "encryption:changed";

// Sends "encryption:changed" with the status to every window (failures are ignored).
void emit_encryption_changed(App& app, const storage::EncryptionStatus& status);

// A subsystem's part of locking (the parsed-key caches, a server's sessions, ...): run
// by lock_vault after the IMAP pool is cleared and before the window contexts and the
// database go, in the order of registration. A hook must not block for long, must not
// take vault_sync_lock and must swallow its own failures. Hooks live for the process.
void register_lock_hook(std::string name, std::function<void()> hook);

// The lock procedure. Waits for vault_sync_lock (stopped first: "Tresor-Synchronisations-
// sperre fehlgeschlagen." / "Vault synchronization lock failed."). With encryption off it
// returns the status and changes nothing. Otherwise, in this order: secondary windows
// closed, server sessions and the IMAP pool cleared, the lock hooks run, the window
// contexts cleared, close_database, lock_credential_vault (their failure texts end the
// procedure), then "encryption:changed" and the badge and tray in their locked form.
[[nodiscard]] Result<storage::EncryptionStatus> lock_vault(App& app, AppState& state,
                                                           std::stop_token stop = {});
// The same for a caller that already holds the vault_sync_lock permit.
[[nodiscard]] Result<storage::EncryptionStatus> lock_vault_holding(App& app, AppState& state);

// The auto-lock loop: while encryption is on and unlocked it wakes every 10 seconds on
// `clock` and locks (lock_vault) once the idle time, wall-clock seconds since
// last_user_activity (0 when the clock reads earlier), reaches autoLockMinutes x 60;
// autoLockMinutes 0 never locks. Otherwise it waits on the unlock notifier. Runs on a
// thread of its own until destroyed. `app` and `state` must outlive it.
class AutoLockTimer {
 public:
  AutoLockTimer(App& app, AppState& state, runtime::Clock& clock);
  ~AutoLockTimer();
  AutoLockTimer(const AutoLockTimer&) = delete;
  AutoLockTimer& operator=(const AutoLockTimer&) = delete;

  static constexpr std::chrono::seconds kTick{10};

 private:
  void run(std::stop_token stop);

  App& app_;
  AppState& state_;
  runtime::Clock& clock_;
  std::jthread thread_;
};

// Whether the idle time since `last_activity` reaches `minutes` (never for 0).
bool auto_lock_due(std::uint64_t now_secs, std::uint64_t last_activity, std::uint32_t minutes);

}  // namespace corvane::app
