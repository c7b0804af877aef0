// The diagnostics commands: crash reports, the frontend error log, the diagnostics report
// (preview and export), system information and support tickets. The table adds the window
// and lock guards; the work lives in src/diagnostics/.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

Result<nlohmann::ordered_json> diag_list_pending_crashes_body(CommandContext& ctx);
Result<nlohmann::ordered_json> diag_dismiss_crashes_body(CommandContext& ctx);
Result<nlohmann::ordered_json> diag_record_frontend_error_body(CommandContext& ctx);
Result<nlohmann::ordered_json> diag_get_preview_body(CommandContext& ctx);
Result<nlohmann::ordered_json> diag_export_bundle_body(CommandContext& ctx);
Result<nlohmann::ordered_json> get_system_info_body(CommandContext& ctx);
Result<nlohmann::ordered_json> diag_submit_support_report_body(CommandContext& ctx);

}  // namespace corvane::app
