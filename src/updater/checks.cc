#include "updater/checks.h"

#include "core/log.h"
#include "core/mutex.h"
#include "storage/settings.h"
#include "updater/feed.h"

namespace corvane::updater {

void UpdateCache::put(const UpdateInfo& info) {
  MutexLock lock(mu_);
  info_ = info;
}

std::optional<UpdateInfo> UpdateCache::get() const {
  MutexLock lock(mu_);
  return info_;
}

void emit_update_available(runtime::DesktopServices& desktop, const UpdateInfo& info) {
  try {
    desktop.emit(kUpdateAvailableEvent, update_info_to_json(info));
  } catch (...) {
    // An event that cannot be sent changes nothing else.
  }
}

Error offline_check_error() {
  return Error::localized("Offline-Modus aktiv. Update-Prüfung erfordert eine Internetverbindung.",
                          "Offline mode is active. Checking for updates requires an internet connection.");
}

Result<UpdateInfo> check_for_update(const UpdateCheckContext& ctx, std::stop_token stop) {
  if (storage::offline_mode_on(ctx.db)) return offline_check_error();
  CV_ASSIGN_OR_RETURN(UpdateInfo info, fetch_signed_manifest(ctx.config, ctx.clock, std::move(stop)));
  ctx.cache.put(info);
  if (info.update_available) emit_update_available(ctx.desktop, info);
  return info;
}

void run_update_check_loop(const UpdateCheckContext& ctx, runtime::Notifier& unlock,
                           std::stop_token stop) {
  bool first_wait = true;
  while (!stop.stop_requested()) {
    // Arm the waiter before looking at the flag: an unlock in between wakes the wait.
    for (;;) {
      runtime::Notifier::Ticket ticket = unlock.ticket();
      if (!ctx.db.locked.load()) break;
      if (!unlock.wait(ticket, stop)) return;
    }
    std::chrono::seconds delay = first_wait ? kFirstCheckDelay : kCheckInterval;
    first_wait = false;
    if (ctx.clock.sleep_for(delay, stop)) return;
    if (ctx.db.locked.load()) continue;
    Result<storage::AppSettings> read = storage::load_app_settings(ctx.db);
    storage::AppSettings settings = read.ok() ? *read : storage::default_app_settings();
    if (settings.offline_mode || !settings.auto_check_updates) continue;
    Result<UpdateInfo> info = fetch_signed_manifest(ctx.config, ctx.clock, stop);
    if (!info.ok()) continue;
    ctx.cache.put(*info);
    if (info->update_available) emit_update_available(ctx.desktop, *info);
  }
}

}  // namespace corvane::updater
