// Update checks: the check a user asks for and the background loop that checks by itself
// (18 s after start or after an unlock, then every 7200 s, never while the store is
// locked). Both keep the newest successful result in the update cache and tell every
// window through "update:available" when the feed offers a newer version.
//
// Thread-safety: the cache is shared by the command and the loop; each holds its mutex
// only to copy a value in or out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/mutex.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "runtime/sync.h"
#include "storage/db_state.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace corvane::updater {

inline constexpr const char* kUpdateAvailableEvent = "update:available";
inline constexpr std::chrono::seconds kFirstCheckDelay{18};
inline constexpr std::chrono::seconds kCheckInterval{7200};

// At most one UpdateInfo; empty at start, replaced by every successful check.
class UpdateCache {
 public:
  void put(const UpdateInfo& info);
  std::optional<UpdateInfo> get() const;

 private:
  mutable Mutex mu_;
  std::optional<UpdateInfo> info_ GUARDED_BY(mu_);
};

// Sends "update:available" with the info as payload to every window.
void emit_update_available(runtime::DesktopServices& desktop, const UpdateInfo& info);

// Offline mode on (settings that cannot be read count as off): "Offline-Modus aktiv.
// Update-Prüfung erfordert eine Internetverbindung." / "Offline mode is active. Checking
// for updates requires an internet connection.".
Error offline_check_error();

struct UpdateCheckContext {
  const UpdaterConfig& config;
  storage::DbState& db;
  UpdateCache& cache;
  runtime::DesktopServices& desktop;
  runtime::Clock& clock;
};

// One check for the command: the offline refusal, fetch_signed_manifest, the cache, the
// event when a newer version is offered. A failure leaves the cache as it was.
[[nodiscard]] Result<UpdateInfo> check_for_update(const UpdateCheckContext& ctx,
                                                  std::stop_token stop = {});

// The background loop; returns when `stop` is requested. It reads the locked flag only
// after taking a ticket of the unlock notifier, so an unlock between the two is never
// missed. Settings that cannot be read count as the defaults.
void run_update_check_loop(const UpdateCheckContext& ctx, runtime::Notifier& unlock,
                           std::stop_token stop);

}  // namespace corvane::updater
