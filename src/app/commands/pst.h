// The PST archive commands: open from a dialog, list, close, list a folder's items, one
// item's detail and saving one attachment. Each body reads its checked arguments, runs
// the archive code (src/pst/) as one job on the blocking pool and returns its JSON; none
// emits an event. Failures are the texts the user reads (German for the archive's own).
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// Argument checks of the table rows: a NID within 32 bits, a count that is not negative.
Status check_u32_arg(const nlohmann::json& value);
Status check_unsigned_arg(const nlohmann::json& value);

Result<nlohmann::ordered_json> pst_pick_and_open_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_list_archives_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_close_archive_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_list_items_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_get_item_detail_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_pick_and_save_attachment_body(CommandContext& ctx);

}  // namespace corvane::app
