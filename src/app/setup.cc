#include "app/setup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "app/commands/crypto.h"
#include "app/commands/encryption.h"
#include "app/badge.h"
#include "app/encryption.h"
#include "app/push.h"
#include "app/sync_scheduler.h"
#include "app/tray.h"
#include "app/updates.h"
#include "app/windows.h"
#include "core/files.h"
#include "core/log.h"
#include "crypto/key_caches.h"
#include "crypto/key_store.h"
#include "crypto/openpgp_keys.h"
#include "diagnostics/crash_hook.h"
#include "diagnostics/error_log.h"
#include "diagnostics/redact.h"
#include "mail/message_moves.h"
#include "pst/registry.h"
#include "runtime/sync.h"
#include "runtime/task_group.h"
#include "storage/database.h"
#include "storage/local_encryption.h"
#include "storage/schema.h"
#include "storage/settings.h"
#include "storage/temporary_files.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "sync/push_state.h"
#include "storage/vault_source.h"
#include "net/imap/pool.h"
#include "updater/checks.h"
#include "updater/install.h"
#include "updater/swap.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// How long the exit waits for background work to end after asking it to stop.
constexpr std::chrono::milliseconds kBackgroundStopWait{5000};

// A fatal start-up error: the process cannot run without what failed. Errors that already
// begin with `what` (the vault's and the pool's own) are not prefixed twice; the pool keeps
// its reason in the detail.
[[noreturn]] void fatal(std::string_view what, const Error& error) {
  std::string line = error.text();
  if (line.compare(0, what.size(), what) != 0) line = std::string(what) + ": " + line;
  if (line == what && !error.detail().empty()) line += ": " + error.detail();
  spdlog::critical("{}", line);
  spdlog::default_logger()->flush();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The data directory, its blob folder and the database (a plain start) or only the paths
// (a locked start); a plain start also loads the stored settings into the shared state.
std::shared_ptr<storage::DbState> open_database(const fs::path& data_dir) {
  Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(data_dir);
  if (!opened.ok()) fatal("Failed to open SQLite database", opened.error());
  std::shared_ptr<storage::DbState> db = *std::move(opened);
  if (!db->locked.load()) {
    Result<storage::AppSettings> read = db->with_connection(
        [](storage::Connection& conn) { return storage::read_app_settings(conn); });
    storage::copy_settings_into_db_state(*db, read.ok() ? *read : storage::default_app_settings());
  }
  return db;
}

std::shared_ptr<storage::CredentialVault> open_vault(App& app, const fs::path& data_dir,
                                                    bool locked,
                                                    std::shared_ptr<platform::Keychain> keychain) {
  Status made = create_private_dir(data_dir);
  if (!made.ok()) fatal(storage::kVaultInitFailedText, made.error());
  storage::VaultConfig config;
  config.data_dir = data_dir;
  config.keychain = keychain ? std::move(keychain) : platform::make_no_keychain();
  config.service = app.identifier();
  // With local encryption on, the vault's key comes from the data key at unlock.
  if (locked) return storage::CredentialVault::open_locked(std::move(config));
  Result<std::shared_ptr<storage::CredentialVault>> vault =
      storage::CredentialVault::open_local(std::move(config));
  if (!vault.ok()) fatal(storage::kVaultInitFailedText, vault.error());
  return *std::move(vault);
}

std::shared_ptr<net::http::HttpSessionPool> build_session_pool(const SetupServices& services) {
  runtime::Clock& clock = services.clock ? *services.clock : runtime::system_clock();
  Result<std::unique_ptr<net::http::HttpSessionPool>> pool =
      net::http::HttpSessionPool::create(clock, services.http_test);
  if (!pool.ok()) fatal("Failed to init corvane HTTP session pool", pool.error());
  return std::shared_ptr<net::http::HttpSessionPool>(*std::move(pool));
}

std::shared_ptr<net::imap::ImapSessionPool> build_imap_pool(
    const SetupServices& services, const std::shared_ptr<storage::CredentialVault>& vault) {
  net::imap::ImapSessionPool::Options options;
  options.clock = services.clock;
  options.connect.clock = services.clock;
  options.connect.extra_ca_file = services.imap_extra_ca_file;
  // The vault lives in the same AppState as the pool, and the pool goes first at exit.
  return std::make_shared<net::imap::ImapSessionPool>(storage::vault_password_source(*vault),
                                                       std::move(options));
}

// Messages whose move the last run left between the local change and the server's answer
// go back to where their UIDs are valid; the next synchronisation settles them.
void recover_interrupted_moves(storage::DbState& db) {
  Result<int> recovered = mail::recover_interrupted_moves(db);
  if (!recovered.ok()) {
    spdlog::warn("recovering interrupted moves failed: {}", recovered.error().text());
  } else if (*recovered > 0) {
    spdlog::info("{} interrupted message moves put back", *recovered);
  }
}

// Demo data written by earlier versions goes once. The marker is written even when the
// purge failed, so a broken store does not pay for a retry at every start.
void remove_legacy_demo_data(storage::DbState& db) {
  Result<std::optional<std::string>> marker = storage::get_setting(db, kLegacyDemoCleanedKey);
  if (marker.ok() && marker->has_value()) return;
  if (Status purged = accounts::purge_account_data(db, accounts::kDemoAccountId); !purged.ok()) {
    spdlog::warn("legacy demo clean-up failed: {}", purged.error().text());
  }
  (void)storage::put_setting(db, kLegacyDemoCleanedKey, "1");  // unwritten: the next start tries again
}

}  // namespace

void run_store_start_tasks(storage::DbState& db) {
  remove_legacy_demo_data(db);
  recover_interrupted_moves(db);
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (home && !home->empty()) return fs::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                   pw->pw_dir[0] != '\0') {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

fs::path resolve_data_dir(std::string_view identifier, const EnvLookup& env) {
  std::optional<std::string> xdg = env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / identifier;
  if (std::optional<fs::path> home = home_dir(env)) {
    return *home / ".local" / "share" / identifier;
  }
  return fs::path(".") / ".local" / "share" / kDataDirFallbackName;
}

Status setup_app(App& app, const fs::path& data_dir, const SetupServices& services) {
  fs::path crash_dir = data_dir / kCrashDirName;
  // Crash reports are best effort; everything else needs the directory and says so below.
  // A link planted there is refused, not followed.
  if (Status made = create_private_dir(crash_dir); !made.ok()) {
    spdlog::warn("crash folder unavailable: {}", made.error().text());
  }

  // Before anything else can fail: from here on every crash leaves a redacted report, with
  // this user's home folder among what is cleaned from it.
  if (std::optional<fs::path> home = home_dir(process_env())) {
    diagnostics::set_redaction_home(home->string());
  }
  // Stamped by the app's clock, so that a test's manual clock dates its reports too.
  diagnostics::install_crash_hook(crash_dir, services.clock ? *services.clock : runtime::system_clock());

  auto diagnostics = std::make_shared<DiagnosticsState>();
  diagnostics->data_dir = data_dir;
  diagnostics->crash_dir = crash_dir;
  {
    MutexLock lock(diagnostics->mu);
    diagnostics->error_log = std::make_shared<diagnostics::ErrorLogRing>();
  }

  // A crash between writing and renaming leaves "*.tmp.<uuid>" files that may hold plain
  // attachment bytes or vault data; nothing of this process writes there yet.
  // Only the count is dropped; what stays is tried again at the next start.
  (void)storage::remove_stale_temporary_files(data_dir);
  // What the swap of an update left for us to tell.
  updater::log_last_install_result(data_dir);
  std::shared_ptr<storage::DbState> db = open_database(data_dir);
  bool locked = db->locked.load();

  auto state = std::make_shared<AppState>();
  state->data_dir = data_dir;
  state->db = db;
  state->vault = open_vault(app, data_dir, locked, services.keychain);
  state->sessions = build_session_pool(services);
  state->imap_pool = build_imap_pool(services, state->vault);
  state->last_user_activity = std::make_shared<std::atomic<std::uint64_t>>(
      runtime::wall_seconds(state->sessions->clock()));
  state->vault_sync_lock = std::make_shared<runtime::OnePermitLock>();
  state->unlock_notifier = std::make_shared<runtime::Notifier>();
  state->update_cache = std::make_shared<updater::UpdateCache>();
  state->updater_config = services.updater ? services.updater
                                           : std::make_shared<const updater::UpdaterConfig>(
                                                 updater::default_updater_config());
  state->update_download_lock = std::make_shared<runtime::OnePermitLock>();
  state->pst = std::make_shared<pst::PstState>();
  state->diagnostics = std::move(diagnostics);
  state->window_contexts = std::make_shared<WindowContexts>();
  state->background = std::make_shared<runtime::TaskGroup>();
  state->start_tasks_pending = std::make_shared<std::atomic<bool>>(locked);
  if (!locked) run_store_start_tasks(*db);
  // The key store's part of locking and of enabling local encryption.
  crypto::route_openpgp_library_log();
  register_crypto_hooks();
  register_keychain_entry_names([weak = std::weak_ptr<storage::DbState>(db)] {
    std::shared_ptr<storage::DbState> live = weak.lock();
    return live ? crypto::own_key_vault_entries(*live) : std::vector<std::string>();
  });
  runtime::Clock& clock = services.clock ? *services.clock : runtime::system_clock();
  state->auto_lock_timer = std::make_shared<AutoLockTimer>(app, *state, clock);
  state->push_state = std::make_shared<sync::PushState>();
  if (services.update_checks) start_update_checks(app, *state, clock);
  if (services.jmap_push) state->push = start_jmap_push(app, *state, clock);
  app.manage(state);

  // Without a tray the application still runs; the badge then shows on the dock only.
  if (Status tray = create_main_tray(app, locked, storage::is_german_ui(*db)); !tray.ok()) {
    spdlog::warn("tray icon unavailable: {}", tray.error().text());
  }

  // Background tasks, in their start-up order.
  if (services.start_up_badge_tasks) {
    app.spawn("notification-permission",
              state->background->wrap([&app, &clock](std::stop_token stop) {
                request_notification_permission(app, clock, stop);
              }));
  }
  refresh_badge(app, db);
  if (services.start_up_badge_tasks) {
    app.spawn("badge-reapply", state->background->wrap([&app, db, &clock](std::stop_token stop) {
      reapply_badge_after_start(app, db, clock, stop);
    }));
  }
  // The last background task: it waits on the unlock notifier while the store is locked.
  if (services.sync_scheduler) start_sync_scheduler(app, *state, clock);
  spdlog::info("setup finished ({} start)", locked ? "locked" : "plain");
  // This program has started: an update that brought it keeps it, and its previous
  // version is no longer needed to go back to.
  updater::confirm_started_install(*state->updater_config);
  return ok_status();
}

void handle_run_event(App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::kExitRequested: {
      // File transfers have no overall limit: they end here, with their partial files,
      // rather than hold the exit. So do the network waits of commands, of the app's tasks
      // and of the background work (a stalled send, fetch or call would otherwise hold the
      // exit for the peer's time-out).
      app.request_stop();
      if (std::shared_ptr<AppState> state = app.try_state()) {
        if (state->sessions) state->sessions->cancel_transfers();
        if (state->background) state->background->request_stop();
      }
      return;
    }
    case shell::RunEventKind::kExit: {
      std::shared_ptr<AppState> state = app.try_state();
      if (!state) return;
      // Background work (the scheduler, first synchronisations) ends before the database
      // closes under it; its network waits end within a fraction of a second on the stop.
      if (state->background) {
        state->background->request_stop();
        if (!state->background->wait_for(kBackgroundStopWait)) {
          spdlog::warn("background work still running at exit");
        }
      }
      if (state->imap_pool) state->imap_pool->clear_imap_pool();
      if (state->sessions) net::http::clear_http_sessions(*state->sessions);
      crypto::clear_crypto_key_caches();
      // An encrypted store is closed as for a lock (blob sum kept, key registration and
      // data key dropped); then the slot is marked, so work still running is refused as
      // closed, never as locked.
      if (Status closed = storage::close_database(*state->db); !closed.ok()) {
        spdlog::warn("closing the database at exit: {}", closed.error().text());
      }
      state->db->close_for_exit();
      // The process ends anyway; a failed lock leaves nothing behind worth reporting.
      if (state->vault) (void)storage::lock_credential_vault(*state->vault);
      return;
    }
    case shell::RunEventKind::kReopen:
      if (!event.has_visible_windows) show_main_window(app);
      return;
    default:
      return;
  }
}

void handle_window_event(App& app, const shell::WindowInfo& window, shell::WindowEvent& event) {
  if (window.label == kMainLabel) {
    // Gaining focus shows the dock badge again (the desktop may have dropped it).
    if (event.kind == shell::WindowEventKind::kFocused) {
      reapply_dock_badge(app);
      return;
    }
    if (event.kind != shell::WindowEventKind::kCloseRequested) return;
    // A close requested before setup handed the state over simply proceeds.
    std::shared_ptr<AppState> state = app.try_state();
    if (state && !state->db->locked.load() && state->db->minimize_to_tray.load()) {
      event.prevent_close = true;
      (void)app.shell().hide_window(kMainLabel);  // a window that cannot hide stays as it is
    }
    return;
  }
  if (event.kind != shell::WindowEventKind::kDestroyed) return;
  if (std::shared_ptr<AppState> state = app.try_state()) state->window_contexts->remove(window.label);
}

}  // namespace corvane::app
