/*
 * Exercises the executor, its task handles and the shared pool behind run_blocking. A callable
 * goes in through spawn, runs on a pool thread, and its value, error or escaped exception comes
 * back as a result through the handle. Tests hold tasks at a known point with latches, notifier
 * tickets or the manual clock instead of real delays. Captured locals live on the test's stack, so
 * the tests collect the handles or a signal before they return.
 */
#include "runtime/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/sync.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// The buffer is zeroed, so a failed lookup yields an empty string. Its 32 bytes exceed the 16 that
// Linux needs for a thread name with its terminator.
std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Polls without a time limit, so a condition that never comes true hangs the test rather than
// failing it.
template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(ExecutorTest, HandleCarriesValueVoidAndError) {
  Executor ex;
  auto value = ex.spawn("value", [] { return 42; });
  // A callable that already returns a Result is not wrapped a second time: get() gives
  // Result<std::string>, and one dereference reaches the text.
  auto result = ex.spawn("result", []() -> Result<std::string> { return std::string("ok"); });
  auto failed = ex.spawn("failed", []() -> Result<int> {
    return Error::message("refused", ErrorKind::kRefused);
  });
  std::atomic<bool> ran{false};
  auto nothing = ex.spawn("void", [&] { ran = true; });

  auto v = value.get();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);
  auto r = result.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "ok");
  auto f = failed.get();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "refused");
  EXPECT_EQ(f.error().kind(), ErrorKind::kRefused);
  EXPECT_TRUE(nothing.get().ok());
  EXPECT_TRUE(ran);
}

TEST(ExecutorTest, EscapingExceptionBecomesAFailedResultAndTheExecutorGoesOn) {
  struct Case {
    const char* name;
    std::function<int()> fn;
  };
  const std::vector<Case> cases = {
      {"std exception", []() -> int { throw std::runtime_error("secret data"); }},
      {"non-std exception", []() -> int { throw 7; }},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }},
  };
  Executor ex;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ex.spawn("thrower", c.fn).get();
    ASSERT_FALSE(r.ok());
    // The text is the same for each thrown type, so what() of the exception, here "secret data",
    // does not reach the caller.
    EXPECT_EQ(r.error().text(), "job ended abnormally");
    EXPECT_EQ(r.error().kind(), ErrorKind::kLocal);
    // A further task on the same executor shows that the exception did not take the pool down with
    // it.
    auto after = ex.spawn("after", [] { return 1; }).get();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 1);
  }
}

TEST(ExecutorTest, PoolGrowsSoThatManyBlockingTasksRunAtOnce) {
  constexpr int kTasks = 24;
  Executor ex;
  std::latch all_running(kTasks);
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < kTasks; ++i) {
    // Each task waits until every task is running: this finishes only when the pool
    // has grown to kTasks threads.
    handles.push_back(ex.spawn("latch", [&] { all_running.arrive_and_wait(); }));
  }
  for (auto& h : handles) EXPECT_TRUE(h.get().ok());
  EXPECT_GE(ex.worker_count(), static_cast<std::size_t>(kTasks));
}

TEST(ExecutorTest, BoundedPoolRunsNoMoreThanItsLimit) {
  Executor ex(Executor::Options{.thread_name = "bounded", .max_workers = 2});
  Notifier gate;
  // Taken before any task starts. Two tasks wait when the signal comes; the other four begin later
  // with this older ticket and pass straight through, so one notify_all frees all six.
  auto ticket = gate.ticket();
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::vector<TaskHandle<void>> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(ex.spawn("gated", [&] {
      int now = ++running;
      int old = peak.load();
      // Atomic maximum: a failed exchange reloads old, and the loop ends once old is at least now.
      // If now is 2 and another thread has just stored 2, nothing is left to write.
      while (now > old && !peak.compare_exchange_weak(old, now)) {
      }
      gate.wait(ticket, {});
      --running;
    }));
  }
  // Both workers must be inside a task before the count is read, otherwise the pool might still be
  // growing.
  spin_until([&] { return running == 2; });
  EXPECT_EQ(ex.worker_count(), 2u);
  gate.notify_all();
  for (auto& h : handles) EXPECT_TRUE(h.get().ok());
  EXPECT_EQ(peak.load(), 2);
}

TEST(ExecutorTest, TaskThreadCarriesTheTaskName) {
  struct Case {
    const char* name;
    std::string task_name;
    std::string want;
  };
  // Linux limits a thread name to 15 characters plus the terminator, so the 19 characters of the
  // last case lose "loop", while exactly 15 stay whole.
  const std::vector<Case> cases = {
      {"short", "sync", "sync"},
      {"exactly 15", "abcdefghijklmno", "abcdefghijklmno"},
      {"cut to 15", "sync-scheduler-loop", "sync-scheduler-"},
  };
  Executor ex;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ex.spawn(c.task_name, [] { return current_thread_name(); }).get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  Executor unnamed(Executor::Options{.thread_name = "cv-test"});
  // An empty task name leaves the executor's own thread name in place. Only the prefix is
  // compared, since something follows it.
  auto r = unnamed.spawn("", [] { return current_thread_name(); }).get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rfind("cv-test-", 0), 0u) << *r;
}

TEST(ExecutorTest, ShutdownStopsLongTasksAndRefusesNewOnes) {
  ManualClock clock;
  auto ex = std::make_unique<Executor>();
  // A callable that accepts a stop token is given one. The loop counts the sleeps that ended by
  // time, because sleep_for returns true on a stop.
  auto loop = ex->spawn("loop", [&](std::stop_token stop) {
    int rounds = 0;
    while (!clock.sleep_for(10s, stop)) ++rounds;
    return rounds;
  });
  clock.wait_for_sleepers(1);
  clock.advance(10s);
  // Puts the loop into its second sleep before the shutdown, so exactly one round is complete and
  // the count is 1.
  clock.wait_for_sleepers(1);
  ex->shutdown();
  auto rounds = loop.get();
  ASSERT_TRUE(rounds.ok());
  EXPECT_EQ(*rounds, 1);

  // Spawning after shutdown still returns a usable handle; the refusal arrives as its failed
  // result.
  auto late = ex->spawn("late", [] { return 1; }).get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "runtime shut down");
  ex.reset();
}

TEST(ExecutorTest, MoveOnlyTaskReleasesWhatItOwnsBeforeItsResult) {
  Executor ex;
  OnePermitLock lock;
  auto guard = lock.try_acquire();
  ASSERT_TRUE(guard.has_value());
  auto owned = std::make_unique<int>(7);
  // The permit moves into the closure, so the lock stays held until the closure is destroyed. That
  // must happen before get() returns, or a caller who sees the result could find the lock still
  // taken.
  auto h = ex.spawn("move-only", [g = std::move(*guard), owned = std::move(owned)] {
    return *owned;
  });
  auto r = h.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  // The task's captures, the permit among them, are gone once its result is visible.
  EXPECT_FALSE(lock.is_held());
}

TEST(ExecutorTest, DetachedTaskStillRuns) {
  Executor ex;
  Notifier done;
  auto ticket = done.ticket();
  std::atomic<bool> ran{false};
  ex.spawn("detached", [&] {
    ran = true;
    done.notify_all();
  });
  ASSERT_TRUE(done.wait(ticket, {}));
  EXPECT_TRUE(ran);
}

TEST(ExecutorTest, HandleWaitEndsOnStop) {
  Executor ex;
  Notifier gate;
  auto ticket = gate.ticket();
  auto h = ex.spawn("blocked", [&] { gate.wait(ticket, {}); });
  std::stop_source stop;
  stop.request_stop();
  // The stop ends this wait and not the task: the handle stays valid, and a later wait without a
  // token sees the task finish.
  EXPECT_FALSE(h.wait(stop.get_token()));
  EXPECT_FALSE(h.ready());
  gate.notify_all();
  h.wait();
  EXPECT_TRUE(h.ready());
}

TEST(RunBlockingTest, ReturnsResultsAndCatchesExceptions) {
  auto v = run_blocking([] { return 5; });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  auto thrown = run_blocking([]() -> Result<int> { throw std::logic_error("x"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), "job ended abnormally");
  Status s = run_blocking([] {});
  EXPECT_TRUE(s.ok());
}

TEST(RunBlockingTest, RunsOnTheBlockingPoolAndInlineWhenNested) {
  auto outer = run_blocking([] {
    auto outer_id = std::this_thread::get_id();
    // The inner call must run on the thread it is already on. If it were queued, a bounded pool
    // filled with outer tasks would wait for a free thread that none of them can give up.
    auto inner = run_blocking([] { return std::this_thread::get_id(); });
    // A failed inner call yields the default id, which no running thread has, so the equality
    // check below fails.
    return std::make_pair(outer_id, inner.ok() ? *inner : std::thread::id());
  });
  ASSERT_TRUE(outer.ok());
  EXPECT_NE(outer->first, std::this_thread::get_id());
  EXPECT_EQ(outer->first, outer->second);
}

TEST(RunBlockingTest, ManyCallersShareTheBoundedPool) {
  // More concurrent callers than pool threads: they queue instead of failing.
  constexpr int kCallers = static_cast<int>(kBlockingThreads) * 2;
  std::atomic<int> sum{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto r = run_blocking([i] { return i; });
      if (r.ok()) sum += *r;
    });
  }
  for (auto& t : callers) t.join();
  // Each caller adds its own index, so the total is 0 + 1 + ... + (n - 1); with 4 callers that
  // would be 6, or 4 * 3 / 2.
  EXPECT_EQ(sum.load(), kCallers * (kCallers - 1) / 2);
  EXPECT_LE(blocking_executor().worker_count(), kBlockingThreads);
}

}  // namespace
}  // namespace corvane::runtime
