// The PST archive commands: open from a dialog, list, close, list a folder's items, one
// item's detail and saving one attachment, and the migration of folders or items into an
// account. Each browsing body reads its checked arguments, runs the archive code
// (src/pst/) as one job on the blocking pool and returns its JSON; none emits an event.
// The migration bodies run the migration on the command's task (it reports itself with
// "pst:migration-progress" events) and return its final progress record. Failures are
// the texts the user reads (German for the archive's own).
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// Argument checks of the table rows: a NID within 32 bits, a count that is not negative.
Status check_u32_arg(const nlohmann::json& value);
Status check_unsigned_arg(const nlohmann::json& value);
// Every entry a NID within 32 bits.
Status check_u32_list_arg(const nlohmann::json& value);

Result<nlohmann::ordered_json> pst_pick_and_open_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_list_archives_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_close_archive_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_list_items_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_get_item_detail_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_pick_and_save_attachment_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_migrate_folder_tree_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_migrate_items_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pst_cancel_migration_body(CommandContext& ctx);

}  // namespace corvane::app
