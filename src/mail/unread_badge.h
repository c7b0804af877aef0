// The unread count behind the badge: unread inbox mail plus unread team chat.
//
// Each count takes the database slot for one statement; call them on the blocking pool,
// never while holding the slot. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::mail {

// Unread messages in inbox folders: special use 'inbox', or a folder without a parent
// whose trimmed name is Inbox or Posteingang in any letter case.
Result<std::int64_t> count_unread_messages(storage::DbState& db);

// The sum of the channels' unread counts; 0 when the chat cache has no table (yet).
Result<std::int64_t> count_unread_chat(storage::DbState& db);

// Both counts added with saturation, a failing one counting 0; nothing while locked.
std::optional<std::int64_t> unread_badge_total(storage::DbState& db);

// The one road from the store to the badge, whoever asks (a command, a write-back, the
// push listener, the scheduler's pass): a total shows as a count, no total (the store is
// locked, or the count could not be made at all) as the locked badge. So a failing count
// never shows as "0 unread" on one road and as the old count on another.
void show_badge_total(runtime::DesktopServices& desktop, std::optional<std::int64_t> total);

// Counts and shows at once, on the calling thread (which must not hold the slot).
void show_unread_badge(runtime::DesktopServices& desktop, storage::DbState& db);

// Starts the task that runs a job; the road does not care which pool or group it is.
using SpawnTask = std::function<void(std::string name, std::function<void()> task)>;

// Counts in the background and shows the result; returns at once. While the store is
// locked the locked badge shows at once; a count that ends abnormally also shows it.
void refresh_unread_badge(runtime::DesktopServices& desktop,
                          std::shared_ptr<storage::DbState> db, const SpawnTask& spawn);

}  // namespace corvane::mail
