/*
 * Connects the updater to the running application. The periodic checks run as a background task
 * with shared handles of their own, while an installation receives hooks through which it winds
 * the application down, locks it after a failure or opens a folder.
 */
#include "app/updates.h"

#include <thread>

#include "app/encryption.h"
#include "app/windows.h"
#include "core/log.h"
#include "runtime/task_group.h"
#include "storage/local_encryption.h"
#include "storage/vault.h"
#include "net/http/url.h"
#include "net/http/session_pool.h"
#include "updater/checks.h"

namespace corvane::app {

void start_update_checks(App& app, AppState& state, runtime::Clock& clock) {
  // The loop's context holds references; the captured shared pointers keep their targets alive for
  // as long as the task runs.
  auto db = state.db;
  auto cache = state.update_cache;
  auto config = state.updater_config;
  auto unlock = state.unlock_notifier;
  app.spawn("update-checks", state.background->wrap([&app, &clock, db, cache, config,
                                                     unlock](std::stop_token stop) {
    updater::UpdateCheckContext ctx{*config, *db, *cache, app, clock};
    updater::run_update_check_loop(ctx, *unlock, std::move(stop));
  }));
}

updater::InstallHooks install_hooks(App& app, AppState& state) {
  updater::InstallHooks hooks;
  // The hooks hold app and state by reference, so both must outlive the returned object. A
  // database that fails to close is logged and the vault is still locked.
  hooks.wind_down = [&app, &state] {
    close_secondary_windows(app);
    if (state.sessions) net::http::clear_http_sessions(*state.sessions);
    if (Status closed = storage::close_database(*state.db); !closed.ok()) {
      spdlog::warn("closing the database for the update: {}", closed.error().text());
    }
    if (state.vault) (void)storage::lock_credential_vault(*state.vault);  // cannot fail
  };
  hooks.lock_after_failure = [&app, &state] {
    // The wound-down store is locked the whole way, so the windows learn it too.
    Result<storage::EncryptionStatus> locked = lock_vault(app, state);
    if (!locked.ok()) spdlog::warn("lock after a failed update: {}", locked.error().text());
  };
  hooks.show_folder = [&app](const std::filesystem::path& folder) {
    std::string url = "file://";
    for (const auto& part : folder.relative_path()) url += "/" + net::http::percent_encode_component(part.string());
    return app.open_url(url);
  };
  return hooks;
}

void exit_after_install(App& app) {
  // Not wrapped in the background group, so stopping that group does not cancel the exit. The wait
  // happens in the task and does not hold up the caller.
  app.spawn("exit-after-install", [&app] {
    std::this_thread::sleep_for(kExitAfterInstall);
    app.shell().request_exit();
  });
}

}  // namespace corvane::app
