// Installing a verified package on Linux. The program runs from an install root, the tree
// that `cmake --install` lays out ("<root>/bin/corvane-desktop"), which may be shared with
// other programs and hold the user's data (a prefix such as ~/.local). Installing verifies
// first and winds down last:
//   1. the package is unpacked beside it in its version folder and checked with
//      verify_extracted_package;
//   2. plan_swap (updater/swap.h) decides which files of the root are the installation's;
//      when it cannot tell, the folder holding the verified package is shown to the user
//      and the result is "installer_launched" (only when the opener says it showed it);
//   3. otherwise the package is staged in an update folder inside the root, the files are
//      swapped one by one (the replaced ones kept in that folder), the app is wound down
//      and the fixed swap script starts as a process of its own: it waits for this
//      process to end, starts "<root>/bin/corvane-desktop --http" and, when that program
//      ends without having confirmed its start (confirm_started_install), puts the
//      previous version back and starts it; it writes "installed" or "rolled-back" to the
//      marker "updates/last-install-result" and removes the package after a good start.
//      The result is "restarting".
// A failure of the swap puts back what it changed; a failure after the wind-down asks the
// caller to run the complete lock procedure.
//
// Thread-safety: one installation at a time (the caller holds the update download lock).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/file_system.h"
#include "runtime/desktop_services.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace corvane::updater {

inline constexpr const char* kInstallResultMarker = "last-install-result";

struct UpdateInstallResult {
  std::string status;  // "restarting" or "installer_launched"
  std::optional<std::string> file_path;
  std::string message;
};

// Keys status, filePath, message.
nlohmann::ordered_json install_result_to_json(const UpdateInstallResult& result);

struct InstallHooks {
  // Releases secondary windows, server sessions, the database and the vault; runs right
  // before the swap script starts.
  std::function<void()> wind_down;
  // The complete lock procedure, for a failure after the wind-down.
  std::function<void()> lock_after_failure;
  // Shows a folder to the user; ok only when it was really shown.
  std::function<Status(const std::filesystem::path&)> show_folder;
};

struct InstallContext {
  const UpdaterConfig& config;
  std::filesystem::path data_dir;
  runtime::DesktopServices& desktop;
  // The file system the swap goes through; null: the real one. Tests make it fail.
  platform::FileSystem* files = nullptr;
};

// The install root of this process: the config's when set, else the parent of the "bin"
// folder holding the running executable; nothing when the program does not run from one.
std::optional<std::filesystem::path> find_install_root(const UpdaterConfig& config);

// Whether a file can be created in `dir`: ".cv-upd-probe-<pid>" made with
// O_CREAT|O_EXCL|O_NOFOLLOW (0600), then unlinked.
bool probe_writable(const std::filesystem::path& dir);

// The fixed text of the swap script (positional arguments: pid, install root, update
// folder, package, result marker).
const std::string& swap_script_text();

[[nodiscard]] Result<UpdateInstallResult> install_update(const InstallContext& ctx,
                                                         const UpdateInfo& info,
                                                         const std::filesystem::path& package,
                                                         const InstallHooks& hooks);

// Logs and removes the marker an earlier swap left in "<data dir>/updates".
void log_last_install_result(const std::filesystem::path& data_dir);

}  // namespace corvane::updater
