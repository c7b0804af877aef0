// The sending commands: the outbox list and removal, the flush on demand, the compose
// command and the quick reply. Each body reads its arguments and hands them to the
// sending code (sync/outbox/).
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// The reader of send_or_queue_email's `req`: a send::ComposeRequest.
Result<std::any> read_compose_request_arg(const nlohmann::json& value);

Result<nlohmann::ordered_json> list_outbox_body(CommandContext& ctx);
Result<nlohmann::ordered_json> delete_outbox_item_body(CommandContext& ctx);
Result<nlohmann::ordered_json> flush_outbox_now_body(CommandContext& ctx);
Result<nlohmann::ordered_json> send_or_queue_email_body(CommandContext& ctx);
Result<nlohmann::ordered_json> send_reader_quick_reply_body(CommandContext& ctx);

}  // namespace corvane::app
