// The custom wallpaper commands (the table adds the window and lock guards); the files
// and checks live in app/wallpaper.h.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// The data URL of the picked image, or null when the dialog was cancelled.
Result<nlohmann::ordered_json> pick_custom_wallpaper_body(CommandContext& ctx);
// The stored wallpaper's data URL, or null (always null while locked).
Result<nlohmann::ordered_json> get_custom_wallpaper_body(CommandContext& ctx);
// Null; both files are gone.
Result<nlohmann::ordered_json> clear_custom_wallpaper_body(CommandContext& ctx);

}  // namespace corvane::app
