#include "app/badge.h"

#include <chrono>
#include <optional>

#include "app/badge_image.h"
#include "app/dock_image.h"
#include "app/setup.h"
#include "app/tray.h"
#include "core/log.h"
#include "mail/unread_badge.h"
#include "runtime/executor.h"
#include "runtime/task_group.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

bool german_now(App& app) {
  std::shared_ptr<AppState> state = app.try_state();
  return storage::app_ui_is_german(state ? state->db.get() : nullptr);
}

}  // namespace

void apply_badge_count(App& app, std::int64_t count, bool locked) {
  const bool german = german_now(app);
  const std::uint8_t code = german ? 1 : 2;
  const std::int64_t value = locked ? -1 : std::max<std::int64_t>(count, 0);
  BadgeState& badge = app.badge_state();
  const std::int64_t old_count = badge.last_count.exchange(value);
  const std::uint8_t old_code = badge.last_language.exchange(code);
  if (value == old_count && code == old_code) return;

  shell::Shell& shell = app.shell();
  if (shell.has_tray(kTrayId)) {
    // The tray is a hint: one it refuses is drawn again at the next count.
    (void)shell.set_tray_tooltip(kTrayId, tray_tooltip_text(value, locked, german));
    const shell::RgbaImage& plain = default_window_image();
    if (value != old_count && plain.usable()) {
      if (value <= 0) {
        (void)shell.set_tray_icon(kTrayId, plain);
      } else {
        shell::RgbaImage badged = plain;
        draw_tray_badge(badged, value);
        (void)shell.set_tray_icon(kTrayId, badged);
      }
    }
  }
  if (value != old_count) apply_dock_badge(app, value);
}

void refresh_badge(App& app, const std::shared_ptr<storage::DbState>& db) {
  mail::refresh_unread_badge(app, db, [&app](std::string name, std::function<void()> job) {
    // Within the state's task group, so no count outlives the app it reports to.
    std::shared_ptr<AppState> state = app.try_state();
    if (state && state->background) {
      app.spawn(std::move(name),
                state->background->wrap([job = std::move(job)](std::stop_token) { job(); }));
    } else {
      app.spawn(std::move(name), std::move(job));
    }
  });
}

void apply_dock_badge(App& app, std::int64_t count) {
  shell::Shell& shell = app.shell();
  shell.post([&shell, count] {
    auto clear = [&shell] { shell.set_dock_tile(0, std::nullopt); };
    if (count <= 0) return clear();
    const shell::RgbaImage& base = dock_base_image();
    std::optional<shell::RgbaImage> image = draw_badge(base, count);
    if (!image || !image->usable()) return clear();
    Result<std::vector<std::uint8_t>> png = encode_png(*image);
    if (!png.ok()) return clear();
    shell.set_dock_tile(count, *png);
  });
}

void reapply_dock_badge(App& app) {
  const std::int64_t last = app.badge_state().last_count.load();
  if (last >= -1) apply_dock_badge(app, last);
}

void reapply_badge_after_start(App& app, std::shared_ptr<storage::DbState> db,
                               runtime::Clock& clock, std::stop_token stop) {
  if (clock.sleep_for(1500ms, stop)) return;
  reapply_dock_badge(app);
  refresh_badge(app, db);
  if (clock.sleep_for(2500ms, stop)) return;
  reapply_dock_badge(app);
}

void request_notification_permission(App& app, runtime::Clock& clock, std::stop_token stop) {
  if (clock.sleep_for(2s, stop)) return;
  app.shell().request_notification_permission();
}

}  // namespace corvane::app
