// The chat cache: the channel lists and recent message pages of our server's team chat,
// kept as the server's own JSON objects so that they show at once, offline too, and so
// that unread chat counts join the badge (mail::count_unread_chat reads chat_channels).
//
// Only a few members are copied into columns: "id" (channel or message id), "unreadCount"
// (a whole number; negative, fractional or out-of-range values count 0), the sort time
// ("lastMessageAtUtc" when present, else "updatedAtUtc"; a non-text value gives the time
// of the write) and "createdAtUtc". Elements that are not objects with a non-empty string
// "id" are skipped. Payloads are written as compact JSON with keys in ascending order.
//
// Each function blocks and holds the database slot for its whole work (a replacement or a
// batch is never seen half-done); call them on the blocking pool. Failures: the
// locked-store text while no connection is open, else the database's text (a failed write
// rolls back, leaving the tables as before).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::groupware {

// Messages kept per channel by cache_chat_messages.
inline constexpr int kChatMessagesKept = 150;

// Replaces the account's cached channels by the usable elements of `channels` (a later
// element with the same id wins); an empty list clears them. `now_rfc3339` is the time of
// the write. Adds 1 to change_counter after the commit.
[[nodiscard]] Status replace_chat_channels(storage::DbState& db, std::string_view account_id,
                                           const nlohmann::json& channels,
                                           std::string_view now_rfc3339);

// Upserts the messages into the channel (an id already cached, in any channel of the
// account, only gets its payload replaced) and prunes the channel to its
// kChatMessagesKept newest by createdAtUtc text; the pruning runs for an empty list too.
[[nodiscard]] Status cache_chat_messages(storage::DbState& db, std::string_view account_id,
                                         std::string_view channel_id,
                                         const nlohmann::json& messages);

// The account's channel payloads, newest sort time first; payloads that no longer parse
// are left out.
[[nodiscard]] Result<nlohmann::json> list_cached_chat_channels(storage::DbState& db,
                                                               std::string_view account_id);
// The channel's message payloads, oldest first.
[[nodiscard]] Result<nlohmann::json> list_cached_chat_messages(storage::DbState& db,
                                                               std::string_view account_id,
                                                               std::string_view channel_id);

}  // namespace corvane::groupware
