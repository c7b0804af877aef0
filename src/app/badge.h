// The unread badge of the application: counting in the background, applying a count to the
// tray (tooltip and badge image) and to the dock tile, and the two start-up tasks that
// re-apply the dock badge and ask for leave to notify.
//
// Thread-safety: every function may be called from any thread; the dock tile is changed on
// the shell's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "app/app.h"
#include "runtime/clock.h"
#include "storage/db_state.h"

namespace corvane::app {

// Applies a count: the locked state (-1) when `locked`, else the count raised to 0. When
// neither the value nor the UI language changed since the last application, nothing is
// touched; a change of language alone rewrites only the tray tooltip. A changed value
// redraws the tray icon (the plain icon for 0 and locked) and the dock tile.
void apply_badge_count(App& app, std::int64_t count, bool locked);

// Recounts unread inbox mail plus unread chat in the background and applies the total;
// while locked (or when counting ends abnormally) applies the locked state. Returns at once.
void refresh_badge(App& app, const std::shared_ptr<storage::DbState>& db);

// Hands the dock tile for `count` to the main thread: the base icon with the badge drawn
// in, or the plain icon for a count of 0 or less (or when no badge can be drawn).
void apply_dock_badge(App& app, std::int64_t count);

// Re-applies the dock badge from the last applied count, unless nothing was applied yet.
void reapply_dock_badge(App& app);

// Start-up task: after 1.5 s re-applies the dock badge and recounts; 2.5 s later
// re-applies it once more. Ends early when `stop` is requested.
void reapply_badge_after_start(App& app, std::shared_ptr<storage::DbState> db,
                               runtime::Clock& clock, std::stop_token stop);

// Start-up task: after 2 s asks the desktop once for leave to show notifications.
void request_notification_permission(App& app, runtime::Clock& clock, std::stop_token stop);

}  // namespace corvane::app
