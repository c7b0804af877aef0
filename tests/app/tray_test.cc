// The tray icon "main-tray": menu and tooltip texts, the rebuild after a language change,
// and what its menu items and icon clicks do.
#include "app/tray.h"

#include <gtest/gtest.h>

#include "app/badge.h"
#include "app/dock_image.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "runtime/task_group.h"
#include "storage/settings.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using Items = std::vector<shell::TrayMenuItem>;

// The ids are the same in both languages, only the texts differ, so a handler can go by the id
// ("show", "lock") whatever language the menu was built in.
TEST(Tray, MenuAndTooltipTexts) {
  EXPECT_EQ(build_tray_menu(false), (Items{{"show", "Open corvane Desktop"},
                                           {"compose", "Compose New Email"},
                                           {"lock", "Lock Vault"},
                                           {"quit", "Quit"}}));
  EXPECT_EQ(build_tray_menu(true), (Items{{"show", "corvane Desktop öffnen"},
                                          {"compose", "Neue E-Mail schreiben"},
                                          {"lock", "Tresor sperren"},
                                          {"quit", "Beenden"}}));
  // The lock state outranks the count: 1234 unread while locked gives only "(Locked)". A count of
  // zero or below adds nothing, so -1 reads like 0.
  struct Case {
    std::int64_t count;
    bool locked, german;
    std::string want;
  } cases[] = {
      {0, false, false, "corvane Desktop"},
      {-1, false, true, "corvane Desktop"},
      {1, false, false, "corvane Desktop (1 unread)"},
      {1234, false, false, "corvane Desktop (1234 unread)"},
      {1234, false, true, "corvane Desktop (1234 ungelesen)"},
      {1234, true, false, "corvane Desktop (Locked)"},
      {0, true, true, "corvane Desktop (Gesperrt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tray_tooltip_text(c.count, c.locked, c.german), c.want);
  }
}

class TrayTest : public ::testing::Test {
 protected:
  // gtest constructs fx_ before it calls SetUp, so the tray already exists when English is cached.
  // Texts made at start therefore follow the settings' default, not this value.
  void SetUp() override { storage::cache_ui_language("en"); }
  void TearDown() override { storage::reset_ui_language_cache_for_testing(); }

  // Returns a snapshot, so a record taken earlier can be compared with a later one. A missing tray
  // gives an empty record, which fails the comparison instead of dereferencing nothing.
  shell::TrayRecord tray() { return fx_.shell().tray(kTrayId).value_or(shell::TrayRecord{}); }
  // Plays the user's choice of an item by its id and drains the shell before the test looks. Work
  // handed to the background group is not covered; tests that need it wait for that group
  // themselves.
  void menu(const char* item) {
    fx_.shell().user_tray_menu(kTrayId, item);
    fx_.shell().drain();
  }
  void icon(shell::TrayIconEvent e) {
    fx_.shell().user_tray_icon(kTrayId, e);
    fx_.shell().drain();
  }
  bool main_visible() { return fx_.shell().window("main")->visible; }

  // false starts with an open store; TrayLocked passes true to start locked.
  testing::AppFixture fx_{false};
};

TEST_F(TrayTest, CreatedAtStartWithTheMenuTooltipAndIcon) {
  shell::TrayRecord t = tray();
  EXPECT_EQ(t.id, "main-tray");
  // The settings' default language is German.
  EXPECT_EQ(t.menu, build_tray_menu(true));
  EXPECT_EQ(t.tooltip, "corvane Desktop");
  EXPECT_EQ(t.icon, default_window_image());
}

TEST_F(TrayTest, SavingAnotherLanguageSwitchesMenuAndTooltipButNotTheImage) {
  // Applied before the snapshot, so an image set for the count of 4 is already in
  // before.icon_sets, and a later difference could come only from saving the language. The new
  // tooltip must also still carry the 4.
  fx_.app().apply_badge_count(4, false);
  const shell::TrayRecord before = tray();
  storage::AppSettings s = storage::default_app_settings();
  s.language = "de";
  CommandAnswer saved = fx_.call("main", "save_settings", {{"settings", storage::app_settings_to_json(s)}});
  ASSERT_TRUE(saved.ok) << saved.error;
  shell::TrayRecord after = tray();
  EXPECT_EQ(after.menu, build_tray_menu(true));
  EXPECT_EQ(after.tooltip, "corvane Desktop (4 ungelesen)");
  EXPECT_EQ(after.icon_sets, before.icon_sets);
  // The next application of the same count finds nothing to change.
  fx_.app().apply_badge_count(4, false);
  // Compared with the record taken after the save, because the language change itself had to set
  // the tooltip. Only the repeated count must cost no further set.
  EXPECT_EQ(tray().tooltip_sets, after.tooltip_sets);
}

TEST_F(TrayTest, ShowItemAndLeftClickBringTheMainWindowBack) {
  // The last member of the event tells a release (true) from a press (false). Of the icon events
  // only a released left click shows the window, so one click does not act twice, on press and on
  // release.
  struct Case {
    const char* name;
    std::optional<shell::TrayIconEvent> event;  // none: the "show" item
    bool shows;
  } cases[] = {
      {"show item", std::nullopt, true},
      {"left click released", shell::TrayIconEvent{shell::TrayIconEventKind::kClick,
                                                   shell::TrayButton::kLeft, true}, true},
      {"left press", shell::TrayIconEvent{shell::TrayIconEventKind::kClick,
                                          shell::TrayButton::kLeft, false}, false},
      {"right click", shell::TrayIconEvent{shell::TrayIconEventKind::kClick,
                                           shell::TrayButton::kRight, true}, false},
      {"double click", shell::TrayIconEvent{shell::TrayIconEventKind::kDoubleClick,
                                            shell::TrayButton::kLeft, true}, false},
      {"pointer moving", shell::TrayIconEvent{shell::TrayIconEventKind::kMove,
                                              shell::TrayButton::kLeft, true}, false},
  };
  fx_.app().apply_badge_count(2, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hidden again for each case, or a window shown by an earlier case would make a later one look
    // successful.
    ASSERT_TRUE(fx_.shell().hide_window("main").ok());
    fx_.shell().drain();
    // Read after hiding has been drained, so the difference below belongs to this event alone: one
    // more set if the window shows, none otherwise.
    const int sets = fx_.shell().dock()->sets;
    if (c.event) {
      icon(*c.event);
    } else {
      menu("show");
    }
    EXPECT_EQ(main_visible(), c.shows);
    // Showing re-applies the dock badge.
    EXPECT_EQ(fx_.shell().dock()->sets, sets + (c.shows ? 1 : 0));
  }
}

TEST_F(TrayTest, LockWithEncryptionOffChangesNothingAndUnknownItemsDoNothing) {
  menu("lock");
  menu("nonsense");
  // The lock task runs in the background; with encryption off it only reports the status.
  fx_.state().background->wait_for(std::chrono::milliseconds(5000));
  EXPECT_FALSE(fx_.state().db->locked.load());
  EXPECT_EQ(tray().tooltip, "corvane Desktop");
  EXPECT_TRUE(main_visible());
}

TEST(TrayLocked, ComposeWhileLockedOpensNoWindowAndTheTooltipIsLocked) {
  // Cached before the fixture is built, because the tooltip is made during setup and a locked
  // store cannot supply the language.
  storage::cache_ui_language("de");
  testing::AppFixture fx(true);
  EXPECT_EQ(fx.shell().tray(kTrayId)->tooltip, "corvane Desktop (Gesperrt)");
  fx.shell().user_tray_menu(kTrayId, "compose");
  fx.shell().drain();
  // Waits for background work first, so that a compose window opened late would still appear in
  // the labels.
  fx.state().background->wait_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(fx.shell().window_labels(), std::vector<std::string>{"main"});
  storage::reset_ui_language_cache_for_testing();
}

}  // namespace
}  // namespace corvane::app
