// The first synchronisation of a new account reaches the desktop only through the
// desktop services it is handed.
#include "app/first_sync.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/recording_desktop.h"

namespace corvane::app {
namespace {

TEST(FirstSync, TellsTheWindowsThroughItsDesktopAndLeavesTheBadge) {
  testing::AppFixture fx(false);
  testing::RecordingDesktop desktop;
  AppState& state = fx.state();
  fx.shell().drain();
  const int dock_sets = fx.shell().dock() ? fx.shell().dock()->sets : 0;
  sync::AccountSyncContext ctx = account_sync_context(fx.app(), state);
  run_first_sync(sync::AccountSyncContext{desktop, ctx.db, ctx.vault, ctx.sessions, {}}, "acc-1");
  const auto events = desktop.events();
  ASSERT_EQ(desktop.event_names(), (std::vector<std::string>{"mail:updated", "chat:updated"}));
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_TRUE(events[1].payload.is_null());
  EXPECT_TRUE(desktop.badges().empty());
  EXPECT_TRUE(desktop.notifications().empty());
  fx.shell().drain();
  EXPECT_EQ(fx.shell().dock() ? fx.shell().dock()->sets : 0, dock_sets);
}

}  // namespace
}  // namespace corvane::app
