/*
 * Chains the steps of an update request so that the first refusal or error ends it, and each later
 * step works only on what the earlier ones returned.
 */
#include "updater/update_flow.h"

#include <fmt/format.h>

#include "storage/settings.h"
#include "updater/download.h"
#include "updater/feed.h"

namespace corvane::updater {

Error offline_download_error() {
  return Error::localized("Offline-Modus aktiv. Update-Download erfordert eine Internetverbindung.",
                          "Offline mode is active. Downloading updates requires an internet connection.");
}

Error download_busy_error() {
  return Error::localized("Ein Update-Download läuft bereits.",
                          "An update download is already in progress.");
}

Result<UpdateInstallResult> download_and_install_update(const UpdateRequestContext& ctx,
                                                        std::stop_token stop) {
  if (storage::offline_mode_on(ctx.db)) return offline_download_error();
  // The permit is held until the function returns, so the lock covers the installation as well as
  // the download. The offline check comes first, so an offline refusal does not touch the lock.
  std::optional<runtime::Permit> permit = ctx.download_lock.try_acquire();
  if (!permit) return download_busy_error();
  CV_ASSIGN_OR_RETURN(UpdateInfo info, fetch_signed_manifest(ctx.config, ctx.clock, stop));
  // Being up to date also comes back as an error, so a successful result can only come from
  // install_update.
  if (!info.update_available) {
    return Error::message(fmt::format("corvane Desktop v{} ist bereits aktuell.", info.current_version));
  }
  DownloadContext download{ctx.config, ctx.data_dir, ctx.desktop, ctx.clock};
  CV_ASSIGN_OR_RETURN(std::filesystem::path package, download_verified_package(download, info, stop));
  InstallContext install{ctx.config, ctx.data_dir, ctx.desktop};
  return install_update(install, info, package, ctx.hooks);
}

}  // namespace corvane::updater
