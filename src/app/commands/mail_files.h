// The mail commands that work on local files and the clipboard: attaching files from a
// dialog or the clipboard, importing an .eml or .mbox file, exporting a message as .eml.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

Result<nlohmann::ordered_json> pick_compose_attachments_body(CommandContext& ctx);
Result<nlohmann::ordered_json> read_clipboard_files_body(CommandContext& ctx);
Result<nlohmann::ordered_json> read_clipboard_image_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_import_eml_or_mbox_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_export_eml_body(CommandContext& ctx);

}  // namespace corvane::app
