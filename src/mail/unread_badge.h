// The unread count behind the badge: unread inbox mail plus unread team chat.
//
// Each count takes the database slot for one statement; call them on the blocking pool,
// never while holding the slot. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::mail {

// Unread messages in inbox folders: special use 'inbox', or a folder without a parent
// whose trimmed name is Inbox or Posteingang in any letter case.
Result<std::int64_t> count_unread_messages(storage::DbState& db);

// The sum of the channels' unread counts; 0 when the chat cache has no table (yet).
Result<std::int64_t> count_unread_chat(storage::DbState& db);

// Both counts added with saturation, a failing one counting 0; nothing while locked.
std::optional<std::int64_t> unread_badge_total(storage::DbState& db);

}  // namespace corvane::mail
