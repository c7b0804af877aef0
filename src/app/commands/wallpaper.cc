#include "app/commands/wallpaper.h"

#include <optional>
#include <string>

#include "app/wallpaper.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

ojson url_or_null(const std::optional<std::string>& url) {
  return url ? ojson(*url) : ojson(nullptr);
}

}  // namespace

Result<ojson> pick_custom_wallpaper_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  App& app = ctx.app;
  const std::filesystem::path dir = ctx.state.data_dir;
  CV_ASSIGN_OR_RETURN(std::optional<std::string> url,
                      runtime::run_blocking([&app, dir, german] {
                        return pick_custom_wallpaper(app, dir, german);
                      }));
  return url_or_null(url);
}

Result<ojson> get_custom_wallpaper_body(CommandContext& ctx) {
  if (ctx.state.db->locked.load()) return ojson(nullptr);
  const std::filesystem::path dir = ctx.state.data_dir;
  CV_ASSIGN_OR_RETURN(std::optional<std::string> url,
                      runtime::run_blocking([dir] { return get_custom_wallpaper(dir); }));
  return url_or_null(url);
}

Result<ojson> clear_custom_wallpaper_body(CommandContext& ctx) {
  const std::filesystem::path dir = ctx.state.data_dir;
  CV_RETURN_IF_ERROR(runtime::run_blocking([dir] { return clear_custom_wallpaper(dir); }));
  return ojson(nullptr);
}

}  // namespace corvane::app
