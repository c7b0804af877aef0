// The local-encryption commands built so far: the status and the user-activity stamp that
// the auto-lock reads.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// Bodies of the table's rows.
Result<nlohmann::ordered_json> get_encryption_status_body(CommandContext& ctx);
Result<nlohmann::ordered_json> record_user_activity_body(CommandContext& ctx);

}  // namespace corvane::app
