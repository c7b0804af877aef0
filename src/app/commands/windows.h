// The window commands: compose and reader windows, the main window, the unread badge.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// Bodies of the table's rows.
Result<nlohmann::ordered_json> open_compose_window_command(CommandContext& ctx);
Result<nlohmann::ordered_json> open_reader_window_command(CommandContext& ctx);
Result<nlohmann::ordered_json> focus_main_window_body(CommandContext& ctx);
// The badge shows the count when at least 1, nothing otherwise and while locked.
Result<nlohmann::ordered_json> sync_unread_badge_body(CommandContext& ctx);

}  // namespace corvane::app
