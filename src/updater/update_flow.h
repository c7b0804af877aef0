// The whole of one "download and install" request: the offline and busy refusals, a fresh
// check of the signed feed (the cache is neither read nor written), the download and its
// verification, then the installation.
//
// Thread-safety: any thread; a second request while one runs fails at once with the busy
// text (the update download lock is tried, never waited for).
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "runtime/sync.h"
#include "storage/db_state.h"
#include "updater/config.h"
#include "updater/install.h"

namespace corvane::updater {

// "Offline-Modus aktiv. Update-Download erfordert eine Internetverbindung." / "Offline mode
// is active. Downloading updates requires an internet connection."
Error offline_download_error();
// "Ein Update-Download läuft bereits." / "An update download is already in progress."
Error download_busy_error();

struct UpdateRequestContext {
  const UpdaterConfig& config;
  storage::DbState& db;
  std::filesystem::path data_dir;
  runtime::OnePermitLock& download_lock;
  runtime::DesktopServices& desktop;
  runtime::Clock& clock;
  InstallHooks hooks;
};

[[nodiscard]] Result<UpdateInstallResult> download_and_install_update(const UpdateRequestContext& ctx,
                                                                      std::stop_token stop = {});

}  // namespace corvane::updater
