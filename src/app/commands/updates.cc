#include "app/commands/updates.h"

#include "app/updates.h"
#include "runtime/clock.h"
#include "updater/checks.h"
#include "updater/update_flow.h"

namespace corvane::app {

Result<nlohmann::ordered_json> check_for_update_body(CommandContext& ctx) {
  updater::UpdateCheckContext check{*ctx.state.updater_config, *ctx.state.db, *ctx.state.update_cache,
                                    ctx.app, ctx.state.sessions->clock()};
  CV_ASSIGN_OR_RETURN(updater::UpdateInfo info, updater::check_for_update(check));
  return updater::update_info_to_json(info);
}

Result<nlohmann::ordered_json> get_cached_update_info_body(CommandContext& ctx) {
  std::optional<updater::UpdateInfo> info = ctx.state.update_cache->get();
  if (!info) return nlohmann::ordered_json(nullptr);
  return updater::update_info_to_json(*info);
}

Result<nlohmann::ordered_json> download_and_install_update_body(CommandContext& ctx) {
  updater::UpdateRequestContext request{*ctx.state.updater_config,
                                        *ctx.state.db,
                                        ctx.state.data_dir,
                                        *ctx.state.update_download_lock,
                                        ctx.app,
                                        ctx.state.sessions->clock(),
                                        install_hooks(ctx.app, ctx.state)};
  CV_ASSIGN_OR_RETURN(updater::UpdateInstallResult result, updater::download_and_install_update(request));
  // The result reaches the window first; the exit follows 200 ms later.
  exit_after_install(ctx.app);
  return updater::install_result_to_json(result);
}

}  // namespace corvane::app
