// The chat cache commands: the unread chat total, the cached channel list and message
// pages of an account's team chat, and the frontend's writes into that cache.
//
// Each body runs after its row's guards; the database work is one job on the blocking
// pool. None emits an event; caching channels recounts the badge.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// The sum of unread_count over every account's cached channels; 0 at once while locked.
Result<nlohmann::ordered_json> cv_chat_total_unread_body(CommandContext& ctx);
Result<nlohmann::ordered_json> cv_chat_list_cached_channels_body(CommandContext& ctx);
Result<nlohmann::ordered_json> cv_chat_list_cached_messages_body(CommandContext& ctx);
// null; replaces the account's channels, then recounts the badge.
Result<nlohmann::ordered_json> cv_chat_cache_channels_body(CommandContext& ctx);
// null; upserts the messages and keeps the channel's newest 150.
Result<nlohmann::ordered_json> cv_chat_cache_messages_body(CommandContext& ctx);

// The check of an argument that must be a JSON array ("channels", "messages").
Status check_json_array_arg(const nlohmann::json& value);

}  // namespace corvane::app
