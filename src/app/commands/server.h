// The commands that reach our server for the web interface: the request proxy
// cv_api_request with the compose and reader windows' endpoint lists, the cloud file
// transfers and the meeting windows.
//
// Each body runs after its row's guards on its own command task. The account password
// that require_server_account hands out lives in the body only and is wiped when it ends.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// One request to our server: the main window may call any /api/ path that the request
// core accepts; a compose window only the fixed endpoint list; a reader window only the
// endpoints of its own account and message. Refusals come before any request.
Result<nlohmann::ordered_json> cv_api_request_body(CommandContext& ctx);

// The cloud file commands: an attachment into the personal space (its name on the
// server), a download into a file the user picks (bytes written, null when cancelled),
// files the user picks uploaded into a folder (their number), and one file down or up as
// Base64 ({"contentType", "base64"}, or the server's answer).
Result<nlohmann::ordered_json> save_attachment_to_cloud_files_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_download_space_file_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_upload_space_files_body(CommandContext& ctx);
Result<nlohmann::ordered_json> cv_download_base64_body(CommandContext& ctx);
Result<nlohmann::ordered_json> cv_upload_bytes_base64_body(CommandContext& ctx);

// A meeting page in a window without command access; answers the window's label.
Result<nlohmann::ordered_json> open_meeting_window_body(CommandContext& ctx);

}  // namespace corvane::app
