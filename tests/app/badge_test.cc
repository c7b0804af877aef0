// Applying the unread count to the tray and the dock: nothing when nothing changed, the
// tooltip alone for a language change, the locked state, the background recount, and the
// re-application of the dock badge on focus.
#include "app/badge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/badge_image.h"
#include "app/dock_image.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

class BadgeTest : public ::testing::Test {
 protected:
  void SetUp() override { storage::cache_ui_language("en"); }
  void TearDown() override { storage::reset_ui_language_cache_for_testing(); }

  shell::TrayRecord tray() {
    std::optional<shell::TrayRecord> t = fx_.shell().tray(kTrayId);
    EXPECT_TRUE(t.has_value());
    return t.value_or(shell::TrayRecord{});
  }
  shell::DockRecord dock() {
    fx_.shell().drain();
    return fx_.shell().dock().value_or(shell::DockRecord{});
  }
  void wait_for_count(std::int64_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fx_.app().badge_state().last_count.load() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fx_.app().badge_state().last_count.load(), want);
  }

  testing::AppFixture fx_{false};
};

shell::RgbaImage badged_icon(std::int64_t count) {
  shell::RgbaImage icon = default_window_image();
  draw_tray_badge(icon, count);
  return icon;
}

TEST_F(BadgeTest, AppliesChangesOnlyAndTheLanguageAloneRewritesTheTooltip) {
  // Start-up applied the empty store's 0.
  EXPECT_EQ(fx_.app().badge_state().last_count.load(), 0);
  EXPECT_EQ(tray().tooltip, "corvane Desktop");
  EXPECT_EQ(tray().icon, default_window_image());
  EXPECT_EQ(dock().count, 0);
  EXPECT_FALSE(dock().png.has_value());

  fx_.app().apply_badge_count(3, false);
  shell::TrayRecord t = tray();
  EXPECT_EQ(t.tooltip, "corvane Desktop (3 unread)");
  EXPECT_EQ(t.icon, badged_icon(3));
  shell::DockRecord d = dock();
  EXPECT_EQ(d.count, 3);
  ASSERT_TRUE(d.png.has_value());
  EXPECT_EQ(*d.png, *encode_png(*draw_badge(dock_base_image(), 3)));

  // The same count in the same language touches nothing.
  fx_.app().apply_badge_count(3, false);
  EXPECT_EQ(tray().tooltip_sets, t.tooltip_sets);
  EXPECT_EQ(tray().icon_sets, t.icon_sets);
  EXPECT_EQ(dock().sets, d.sets);

  // The same count in German: the tooltip only.
  storage::cache_ui_language("de");
  fx_.app().apply_badge_count(3, false);
  EXPECT_EQ(tray().tooltip, "corvane Desktop (3 ungelesen)");
  EXPECT_EQ(tray().tooltip_sets, t.tooltip_sets + 1);
  EXPECT_EQ(tray().icon_sets, t.icon_sets);
  EXPECT_EQ(dock().sets, d.sets);

  // A negative count after a positive one: plain icon, plain tooltip, plain dock tile.
  fx_.app().apply_badge_count(-4, false);
  EXPECT_EQ(fx_.app().badge_state().last_count.load(), 0);
  EXPECT_EQ(tray().tooltip, "corvane Desktop");
  EXPECT_EQ(tray().icon, default_window_image());
  EXPECT_EQ(dock().count, 0);
  EXPECT_FALSE(dock().png.has_value());
}

TEST_F(BadgeTest, LockedShowsTheLockedTooltipAndPlainIcons) {
  fx_.app().apply_badge_count(12, false);
  EXPECT_EQ(tray().icon, badged_icon(12));  // narrow: "9+"
  fx_.app().apply_badge_count(12, true);
  EXPECT_EQ(fx_.app().badge_state().last_count.load(), -1);
  EXPECT_EQ(tray().tooltip, "corvane Desktop (Locked)");
  EXPECT_EQ(tray().icon, default_window_image());
  EXPECT_EQ(dock().count, 0);
  EXPECT_FALSE(dock().png.has_value());
}

TEST_F(BadgeTest, RefreshCountsInTheBackgroundAndLockedAppliesTheLockedState) {
  fx_.exec("INSERT INTO accounts (id, kind, display_name, email) VALUES ('a', 'imap_smtp', 'n', 'e@x')");
  fx_.exec("INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'a', 'INBOX', 'INBOX')");
  fx_.exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, is_read) "
           "VALUES ('m1', 'a', 'f', '1', '2026-01-01T00:00:00Z', 0), "
           "('m2', 'a', 'f', '2', '2026-01-01T00:00:00Z', 0)");
  refresh_badge(fx_.app(), fx_.state().db);
  wait_for_count(2);
  // The count is stored before the tray and dock are redrawn: wait for the dock too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dock().count != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tray().tooltip, "corvane Desktop (2 unread)");
  EXPECT_EQ(dock().count, 2);

  fx_.state().db->locked.store(true);
  refresh_badge(fx_.app(), fx_.state().db);  // applied at once, not counted
  EXPECT_EQ(fx_.app().badge_state().last_count.load(), -1);
  EXPECT_EQ(tray().tooltip, "corvane Desktop (Locked)");
  fx_.state().db->locked.store(false);
}

TEST_F(BadgeTest, FocusingTheMainWindowReappliesTheDockBadge) {
  fx_.app().apply_badge_count(5, false);
  const int sets = dock().sets;
  shell::WindowInfo main;
  main.label = "main";
  shell::WindowEvent focused{shell::WindowEventKind::kFocused};
  handle_window_event(fx_.app(), main, focused);
  EXPECT_EQ(dock().sets, sets + 1);
  EXPECT_EQ(dock().count, 5);
  // Another window's focus does nothing.
  shell::WindowInfo reader;
  reader.label = "reader-0123";
  handle_window_event(fx_.app(), reader, focused);
  EXPECT_EQ(dock().sets, sets + 1);
  // After a lock stored -1, focus clears the tile again.
  fx_.app().apply_badge_count(0, true);
  handle_window_event(fx_.app(), main, focused);
  EXPECT_EQ(dock().count, 0);
  EXPECT_FALSE(dock().png.has_value());
}

// Records each sleep and lets it pass at once (or ends it as stopped).
class StepClock final : public runtime::Clock {
 public:
  TimePoint now() const override { return TimePoint(); }
  WallTime wall_now() const override { return WallTime(); }
  bool sleep_until(TimePoint deadline, std::stop_token) override {
    std::lock_guard lock(mu_);
    sleeps.push_back(deadline - TimePoint());
    return stop_at_sleep == static_cast<int>(sleeps.size());
  }
  std::mutex mu_;
  std::vector<Duration> sleeps;
  int stop_at_sleep = 0;  // 1-based; 0 never
};

TEST_F(BadgeTest, StartUpTasksWaitThenReapplyAndAsk) {
  using namespace std::chrono_literals;
  fx_.app().apply_badge_count(6, false);
  const int sets = dock().sets;
  StepClock clock;
  reapply_badge_after_start(fx_.app(), fx_.state().db, clock, {});
  EXPECT_EQ(clock.sleeps, (std::vector<runtime::Clock::Duration>{1500ms, 2500ms}));
  // Twice re-applied from the last count; the recount in between finds 0 and applies it.
  wait_for_count(0);
  EXPECT_GE(dock().sets, sets + 2);

  StepClock stopped;
  stopped.stop_at_sleep = 1;
  const int before = dock().sets;
  reapply_badge_after_start(fx_.app(), fx_.state().db, stopped, {});
  EXPECT_EQ(dock().sets, before);

  EXPECT_FALSE(fx_.shell().notification_permission_requested());
  StepClock ask;
  request_notification_permission(fx_.app(), ask, {});
  EXPECT_EQ(ask.sleeps, (std::vector<runtime::Clock::Duration>{2000ms}));
  EXPECT_TRUE(fx_.shell().notification_permission_requested());
}

TEST(BadgeStart, NothingAppliedYetMeansFocusLeavesTheDockAlone) {
  shell::HeadlessShell shell;
  App app(shell, "test.app", default_spawner());
  shell::WindowInfo main;
  main.label = "main";
  shell::WindowEvent focused{shell::WindowEventKind::kFocused};
  handle_window_event(app, main, focused);
  reapply_dock_badge(app);
  shell.drain();
  EXPECT_FALSE(shell.dock().has_value());
}

}  // namespace
}  // namespace corvane::app
