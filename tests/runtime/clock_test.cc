/*
 * Checks two clocks and the periodic timer built on them. The manual clock's time moves just when
 * a test advances it, so sleeps of hours end at once and results do not depend on machine speed.
 * Tests with a second thread follow one pattern: start the sleeper, wait until the clock reports
 * it asleep, then advance time or request a stop, then join before reading plain variables. A
 * sleep returns true when a stop ended it and false when its deadline was reached.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, SleepEndsOnlyWhenTimeReachesTheDeadline) {
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<bool> done{false};
  // Starts as the opposite of the expected value, so the final check fails unless sleep_until
  // really returned false. It is a plain bool, read only after join.
  bool stopped = true;
  std::thread sleeper([&] {
    stopped = clock.sleep_until(start + 10s, {});
    done = true;
  });
  // Without this wait the clock could move before the sleeper computes anything. Afterwards the
  // steps are exact: 9 s leaves it asleep, and 1 s more reaches the 10 s deadline.
  clock.wait_for_sleepers(1);
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(done);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(clock.now() - start, 10s);
}

TEST(ManualClockTest, AdvanceMovesTheWallClockToo) {
  ManualClock clock;
  const auto wall = clock.wall_now();
  clock.advance(90s);
  EXPECT_EQ(clock.wall_now() - wall, 90s);
}

TEST(ManualClockTest, PastDeadlineAndEarlierStopReturnAtOnce) {
  ManualClock clock;
  EXPECT_FALSE(clock.sleep_until(clock.now(), {}));
  EXPECT_FALSE(clock.sleep_until(clock.now() - 1s, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(clock.sleep_until(clock.now() + 1h, stop.get_token()));
}

TEST(ManualClockTest, StopEndsASleep) {
  ManualClock clock;
  std::stop_source stop;
  bool stopped = false;
  std::thread sleeper([&] { stopped = clock.sleep_until(clock.now() + 1h, stop.get_token()); });
  clock.wait_for_sleepers(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SystemClockTest, StopEndsASleep) {
  std::stop_source stop;
  bool stopped = false;
  std::thread sleeper([&] {
    stopped = system_clock().sleep_until(system_clock().now() + 1h, stop.get_token());
  });
  // No wait for the sleeper is needed here: a stop requested before the sleep begins must end it
  // just as one requested during it.
  stop.request_stop();
  sleeper.join();
  EXPECT_TRUE(stopped);
}

TEST(SystemClockTest, ElapsedDeadlineIsNotAStop) {
  EXPECT_FALSE(system_clock().sleep_until(system_clock().now() - 1ms, {}));
  EXPECT_FALSE(system_clock().sleep_for(0s, {}));
}

// Advances the clock step by step and records after each step how often the timer ran.
std::vector<int> drive_timer(Clock::Duration first, Clock::Duration period,
                             const std::vector<Clock::Duration>& steps) {
  ManualClock clock;
  std::atomic<int> runs{0};
  PeriodicTimer timer(clock, "test-timer", first, period,
                      [&](std::stop_token) { ++runs; });
  std::vector<int> seen;
  for (auto step : steps) {
    // The timer is asleep (its earlier run, if any, has finished) before time moves.
    clock.wait_for_sleepers(1);
    clock.advance(step);
    // The run started by this step must finish and the timer go back to sleep before the count is
    // read.
    clock.wait_for_sleepers(1);
    seen.push_back(runs.load());
  }
  return seen;
}

TEST(PeriodicTimerTest, RunsOnScheduleUnderTheManualClock) {
  struct Case {
    const char* name;
    Clock::Duration first, period;
    std::vector<Clock::Duration> steps;
    std::vector<int> want;
  };
  // In the first case the steps bring the time to 9, 10, 20, 25 and 30 s, so runs at 10, 20 and 30
  // give 0, 1, 2, 2, 3. In the last, the run at 100 s puts the next one at 110 s.
  const std::vector<Case> cases = {
      {"every 10 s", 10s, 10s, {9s, 1s, 10s, 5s, 5s}, {0, 1, 2, 2, 3}},
      {"after 18 s, then every 7200 s", 18s, 7200s, {17s, 1s, 7199s, 1s}, {0, 1, 1, 2}},
      // One large step wakes the timer once; the next run is a period after that run.
      {"no burst after a long gap", 10s, 10s, {100s, 9s, 1s}, {1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive_timer(c.first, c.period, c.steps), c.want);
  }
}

TEST(PeriodicTimerTest, StopEndsTheTimerWhileItWaits) {
  ManualClock clock;
  std::atomic<int> runs{0};
  PeriodicTimer timer(clock, "test-timer", 10s, 10s, [&](std::stop_token) { ++runs; });
  clock.wait_for_sleepers(1);
  timer.stop();
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.advance(60s);
  EXPECT_EQ(runs.load(), 0);
}

TEST(PeriodicTimerTest, RunSeesTheStopRequest) {
  ManualClock clock;
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_stop{false};
  auto timer = std::make_unique<PeriodicTimer>(
      clock, "test-timer", 1s, 1s, [&](std::stop_token stop) {
        entered = true;
        // A long run that ends when asked to.
        saw_stop = clock.sleep_until(clock.now() + 1h, stop);
      });
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  clock.wait_for_sleepers(1);  // now inside the run's own long sleep
  EXPECT_TRUE(entered);
  // Destroying the timer must request the stop and also wait for the run to end, because saw_stop
  // is read on the very next line.
  timer.reset();
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace corvane::runtime
