// Start-up and shut-down: the data directory, setup_app, and the shell's run-event and
// window-event handlers. All of them run on the shell's main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/shell/shell.h"
#include "core/result.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "net/http/http_client.h"
#include "updater/config.h"

namespace corvane::app {

inline constexpr const char* kDataDirFallbackName = "corvane-desktop";
inline constexpr const char* kCrashDirName = "crash-reports";
inline constexpr const char* kTrayId = "main-tray";
// Set once the demo data of earlier versions has been removed.
inline constexpr const char* kLegacyDemoCleanedKey = "legacy_demo_cleaned_v1";

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The home directory: HOME when set and not empty, else the password database's entry,
// else nothing.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);

// The environment variable that switches the synchronisation scheduler off when it holds
// "off" (for test drivers of --stdio; SetupServices::sync_scheduler).
inline constexpr const char* kSyncSchedulerEnv = "CORVANE_SYNC_SCHEDULER";
// The same for the background update checks ("off": none), so that a test driver never
// reaches for the real update server.
inline constexpr const char* kUpdateChecksEnv = "CORVANE_UPDATE_CHECKS";

// The per-application data directory: $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is
// absolute, else <home>/.local/share/<identifier>; when no home directory can be found,
// ./.local/share/corvane-desktop.
std::filesystem::path resolve_data_dir(std::string_view identifier, const EnvLookup& env);

// What setup takes from outside the process: the keychain behind the credential vault,
// the clock of the HTTP session pool and the HTTP test seam.
struct SetupServices {
  // The system keychain in production (platform::open_system_keychain); null means
  // "no keychain", so secrets go to the vault's own files.
  std::shared_ptr<platform::Keychain> keychain;
  // Must outlive the App; null means runtime::system_clock().
  runtime::Clock* clock = nullptr;
  net::http::TestTransport http_test;
  // Tests only: a CA the IMAP connections trust besides the system store.
  std::string imap_extra_ca_file;
  // Whether setup starts the synchronisation scheduler (on the clock above). Off only for
  // test drivers that must see every event they cause and nothing else.
  bool sync_scheduler = true;
  // Tests only: false leaves the JMAP push supervisor out (for tests that need to be the
  // only user of the database and of the clock).
  bool jmap_push = true;
  // Tests only: false leaves out the timed start-up tasks of the badge (its re-application
  // after 1.5 s and 4 s) and the notification-permission request; the first count stays.
  bool start_up_badge_tasks = true;
  // Whether setup starts the background update checks.
  bool update_checks = true;
  // Tests only: the updater's settings (a local feed, test keys). Null: this build's.
  std::shared_ptr<const updater::UpdaterConfig> updater;
};

// The setup routine: data directory, database (plain or locked start), credential vault
// (local key at a plain start, master-password mode without a key at a locked start), the
// HTTP session pool, the AppState handed to the app, the tray icon, then the background
// tasks: the notification-permission request, the first badge count and its timed
// re-application, the JMAP push supervisor and the synchronisation scheduler (the
// auto-lock timer lives in the state). Fatal start-up errors end the process.
Status setup_app(App& app, const std::filesystem::path& data_dir,
                 const SetupServices& services = {});

void handle_run_event(App& app, const shell::RunEvent& event);
void handle_window_event(App& app, const shell::WindowInfo& window, shell::WindowEvent& event);

// The start-up tasks that need an open store: the legacy demo clean-up and putting back
// messages whose move the last run left unfinished. Run at a plain start, and after the
// first unlock of a locked start (before any command can move a message).
void run_store_start_tasks(storage::DbState& db);

}  // namespace corvane::app
