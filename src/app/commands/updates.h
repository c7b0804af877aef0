// The update commands: check the signed feed, read the last result, and download, verify
// and install the offered version.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

Result<nlohmann::ordered_json> check_for_update_body(CommandContext& ctx);
Result<nlohmann::ordered_json> get_cached_update_info_body(CommandContext& ctx);
Result<nlohmann::ordered_json> download_and_install_update_body(CommandContext& ctx);

}  // namespace corvane::app
