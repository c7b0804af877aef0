// The unread counts behind the badge and the notifications: unread inbox mail and unread
// chat, and the badge that shows their sum.
//
// The counts take the database slot for one statement each; call them from a task, never
// while holding the slot. Thread-safe.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::sync {

// Unread messages in inbox folders: special use "inbox", or a top-level folder whose
// trimmed, lower-cased name is "inbox" or "posteingang".
Result<std::int64_t> count_unread_messages(storage::DbState& db);
// The sum of unread_count over chat_channels.
Result<std::int64_t> count_unread_chat(storage::DbState& db);

// Shows `count` on the badge; 0 when the count is below 1 or the store is locked.
void apply_badge_count(runtime::DesktopServices& desktop, std::int64_t count, bool locked);

// Recounts mail plus chat (saturating) and applies it; 0 at once while locked. A failed
// count leaves the badge alone.
void refresh_badge(runtime::DesktopServices& desktop, storage::DbState& db);

}  // namespace corvane::sync
