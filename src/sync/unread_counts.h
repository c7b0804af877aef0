// The badge for background work: unread inbox mail plus unread chat (counted by
// mail/unread_badge.h), applied through the desktop-services seam.
//
// The counts take the database slot for one statement each; call them from a task, never
// while holding the slot. Thread-safe.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/unread_badge.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::sync {

using mail::count_unread_chat;
using mail::count_unread_messages;

// Shows `count` on the badge (negative counts as 0), or the locked state.
void apply_badge_count(runtime::DesktopServices& desktop, std::int64_t count, bool locked);

// Recounts mail plus chat (saturating; a failing count contributes 0) and applies it; the
// locked state at once while locked. Blocks for the two statements.
void refresh_badge(runtime::DesktopServices& desktop, storage::DbState& db);

}  // namespace corvane::sync
