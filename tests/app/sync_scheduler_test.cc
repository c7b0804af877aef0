// Setup starts the synchronisation scheduler as its last background task, on the clock it
// is given, and the exit stops it before the database closes.
#include "app/sync_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "app/setup.h"
#include "app/shell/headless_shell.h"
#include "event_log.h"
#include "runtime/task_group.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

TEST(SyncSchedulerTask, SetupStartsItOnItsClockAndTheExitStopsIt) {
  testing::TempDir dir;
  runtime::ManualClock clock;
  shell::HeadlessShell shell;
  testing::EventLog log;
  shell.set_observer(&log);
  App app(shell, "test.app", default_spawner());
  SetupServices services;
  services.clock = &clock;
  // The push supervisor and the badge's timed start-up tasks would be more sleepers on the
  // clock.
  services.jmap_push = false;
  services.update_checks = false;
  services.start_up_badge_tasks = false;
  ASSERT_TRUE(setup_app(app, dir.path(), services).ok());
  accounts::Account a;
  a.id = "acc-1";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.display_name = "A";
  a.email = "a@example.org";
  a.color = "#123456";
  ASSERT_TRUE(accounts::insert_account(*app.state().db, a).ok());

  // The only sleeper on the clock is the scheduler's first wait.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(clock.next_deadline() - clock.now(), 2s);
  EXPECT_TRUE(log.events().empty());
  clock.advance(2s);
  // The pass ran the real account synchronisation (without a password it ends in "error").
  EXPECT_EQ(log.wait_for(2), (std::vector<std::string>{"sync:progress", "sync:progress"}));
  clock.wait_for_sleepers(1);

  handle_run_event(app, shell::RunEvent{shell::RunEventKind::kExit});
  EXPECT_TRUE(app.state().background->stop_token().stop_requested());
  EXPECT_TRUE(app.state().background->wait_for(0ms));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SyncSchedulerTask, SetupLeavesItOffWhenAsked) {
  testing::TempDir dir;
  runtime::ManualClock clock;
  shell::HeadlessShell shell;
  App app(shell, "test.app", default_spawner());
  SetupServices services;
  services.clock = &clock;
  services.sync_scheduler = false;
  services.jmap_push = false;
  services.update_checks = false;
  services.start_up_badge_tasks = false;
  ASSERT_TRUE(setup_app(app, dir.path(), services).ok());
  // Only the first badge count may still be running; nothing waits on the clock.
  EXPECT_TRUE(app.state().background->wait_for(5000ms));
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace corvane::app
