/*
 * Checks the blocking primitives: the notifier, the fair mutex and semaphores, and the mutex per
 * key. The notifier works with tickets: a waiter takes one, checks its condition, then waits, and
 * any signal later than the ticket ends the wait. The locks give out movable permits whose
 * destruction releases them, passing the lock to the longest waiter first. Tests put a thread into
 * a known waiting state, by polling a queue length or counting clock sleepers, and then signal,
 * release or stop.
 */
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// --- Notifier ---

TEST(NotifierTest, SignalBetweenCheckAndWaitIsNotLost) {
  Notifier notifier;
  std::atomic<bool> locked{true};
  // The waiter takes its ticket and sees "locked"; the signal arrives before it waits.
  auto ticket = notifier.ticket();
  ASSERT_TRUE(locked);
  locked = false;
  notifier.notify_all();
  std::stop_source stop;
  // No further signal follows, so a wait that ignored the ticket's age would block for good here.
  EXPECT_TRUE(notifier.wait(ticket, stop.get_token()));
}

TEST(NotifierTest, WakesEveryWaiter) {
  Notifier notifier;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  std::atomic<int> ready{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto t = notifier.ticket();
      // The ticket is taken before the count goes up. Once ready is 4, each ticket is older than
      // the signal, so a thread that has not yet reached wait() is released as well.
      ++ready;
      if (notifier.wait(t, {})) ++woken;
    });
  }
  spin_until([&] { return ready == 4; });
  notifier.notify_all();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(NotifierTest, TicketTakenAfterASignalWaitsForTheNextOne) {
  Notifier notifier;
  notifier.notify_all();
  auto ticket = notifier.ticket();
  std::stop_source stop;
  bool notified = true;
  // The only signal came before the ticket, so it does not count, and the stop is what ends this
  // wait whichever thread gets there first.
  std::thread waiter([&] { notified = notifier.wait(ticket, stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(notified);
}

TEST(NotifierTest, TimedWaitEndsByTimeSignalOrStop) {
  enum Ending { kTime, kSignal, kStop };
  struct Case {
    const char* name;
    Ending ending;
    Notifier::WaitResult want;
  };
  const std::vector<Case> cases = {
      {"deadline", kTime, Notifier::WaitResult::kTimedOut},
      {"signal", kSignal, Notifier::WaitResult::kNotified},
      {"stop", kStop, Notifier::WaitResult::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Notifier notifier;
    std::stop_source stop;
    Notifier::WaitResult got{};
    std::thread waiter([&] {
      // The ticket is evaluated before the call begins to sleep. When the clock reports a sleeper,
      // the ticket is therefore already older than the signal sent below.
      got = notifier.wait_until(notifier.ticket(), clock, clock.now() + 20s, stop.get_token());
    });
    clock.wait_for_sleepers(1);
    switch (c.ending) {
      case kTime: clock.advance(20s); break;
      case kSignal: notifier.notify_all(); break;
      case kStop: stop.request_stop(); break;
    }
    waiter.join();
    EXPECT_EQ(got, c.want);
  }
}

TEST(NotifierTest, WaitAnyEndsOnEitherSignal) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    ManualClock clock;
    Notifier reset, unlock;
    Notifier::WaitResult got{};
    std::thread waiter([&] {
      // Each notifier is paired with its own ticket. The clock is not advanced, so the 20 s
      // deadline cannot be what ends the wait.
      got = Notifier::wait_any_until({{&reset, reset.ticket()}, {&unlock, unlock.ticket()}},
                                     clock, clock.now() + 20s, {});
    });
    clock.wait_for_sleepers(1);
    (which == 0 ? reset : unlock).notify_all();
    waiter.join();
    EXPECT_EQ(got, Notifier::WaitResult::kNotified);
  }
}

TEST(NotifierTest, TimedWaitWithAnOldTicketReturnsAtOnce) {
  ManualClock clock;
  Notifier notifier;
  auto ticket = notifier.ticket();
  notifier.notify_all();
  // The clock stands still and the deadline is an hour away, so returning at all shows that the
  // ticket is compared before any sleep.
  EXPECT_EQ(notifier.wait_until(ticket, clock, clock.now() + 1h, {}),
            Notifier::WaitResult::kNotified);
}

// --- FIFO mutex and semaphores ---

TEST(FifoMutexTest, ServesWaitersInArrivalOrder) {
  constexpr int kWaiters = 8;
  FifoMutex mutex;
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> threads;
  {
    // Held while the threads are created, so that they all queue. The end of this scope releases
    // the permit and starts the chain.
    Permit held = mutex.lock();
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        Permit p = mutex.lock();
        // Declared after the permit and so destroyed before it: order_mu is free again by the time
        // the next waiter gets the mutex.
        std::lock_guard lock(order_mu);
        order.push_back(i);
      });
      // The next waiter starts only once this one is queued, which fixes the arrival order.
      spin_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); });
    }
  }
  for (auto& t : threads) t.join();
  std::vector<int> want(kWaiters);
  for (int i = 0; i < kWaiters; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

TEST(FifoMutexTest, ReleaseHandsTheLockToTheQueuedWaiterNotToABarger) {
  FifoMutex mutex;
  std::optional<Permit> held = mutex.lock();
  std::atomic<bool> got{false};
  Notifier done;
  auto done_ticket = done.ticket();
  std::thread waiter([&] {
    Permit p = mutex.lock();
    got = true;
    // Keeps the waiter holding its permit until the test has tried to barge in. Since done_ticket
    // was taken before the thread started, the later signal is not lost even if the waiter arrives
    // here after it.
    done.wait(done_ticket, {});
  });
  spin_until([&] { return mutex.waiting() == 1; });
  held.reset();
  // The permit already belongs to the waiter, whether or not it has woken yet.
  EXPECT_FALSE(mutex.try_lock().has_value());
  done.notify_all();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(FifoMutexTest, StoppedWaiterLeavesTheQueue) {
  FifoMutex mutex;
  std::optional<Permit> held = mutex.lock();
  std::stop_source stop;
  // Preset to true, so the final check proves that lock() came back without a permit. The main
  // thread holds the mutex throughout, which leaves the stop as the way out.
  bool got = true;
  std::thread waiter([&] { got = mutex.lock(stop.get_token()).has_value(); });
  spin_until([&] { return mutex.waiting() == 1; });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(mutex.waiting(), 0u);
  held.reset();
  // The released permit was not handed to the departed waiter.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(OnePermitLockTest, TryAcquireFailsWhileHeldAndSucceedsAfterRelease) {
  OnePermitLock lock;
  std::optional<Permit> first = lock.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(lock.is_held());
  EXPECT_FALSE(lock.try_acquire().has_value());

  // Moving the guard (into another task, say) keeps the lock held.
  Permit moved = std::move(*first);
  // Destroys the permit that was moved from. It no longer owns anything, so this must not release
  // the lock a second time.
  first.reset();
  EXPECT_FALSE(lock.try_acquire().has_value());

  moved.release();
  EXPECT_FALSE(moved.holds());
  EXPECT_FALSE(lock.is_held());
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(OnePermitLockTest, AcquireWaitsForTheHolderOrAStop) {
  OnePermitLock lock;
  std::optional<Permit> held = lock.try_acquire();
  std::stop_source stop;
  std::optional<Permit> got;
  std::thread waiter([&] { got = lock.acquire(stop.get_token()); });
  spin_until([&] { return lock.waiting() == 1; });
  held.reset();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->holds());

  std::stop_source stop2;
  stop2.request_stop();
  // The permit in got still holds the lock, so this call could not succeed; the stop requested
  // beforehand makes it return empty instead of waiting.
  EXPECT_FALSE(lock.acquire(stop2.get_token()).has_value());
}

TEST(OnePermitLockTest, GuardOutlivesTheLock) {
  std::optional<Permit> guard;
  {
    OnePermitLock lock;
    guard = lock.try_acquire();
  }
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->holds());
  guard->release();  // the shared state is still alive: no use after free under ASan
  EXPECT_FALSE(guard->holds());
}

TEST(CountingSemaphoreTest, FourPermitsAndAQueuedFifth) {
  CountingSemaphore sem(4);
  std::vector<Permit> held;
  for (int i = 0; i < 4; ++i) {
    auto p = sem.try_acquire();
    ASSERT_TRUE(p.has_value()) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire().has_value());

  std::atomic<bool> fifth{false};
  std::thread waiter([&] {
    auto p = sem.acquire();
    fifth = p.has_value();
  });
  spin_until([&] { return sem.waiting() == 1; });
  EXPECT_FALSE(fifth);
  // The freed permit goes to the queued fifth caller, which gives it back when its lambda ends.
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(fifth);
  // Returns the remaining three permits. With the one the fifth caller gave back, all 4 are
  // available again.
  held.clear();
  EXPECT_EQ(sem.available(), 4u);
}

// --- KeyedMutex ---

TEST(KeyedMutexTest, KeysLockIndependentlyAndEntriesGoAway) {
  KeyedMutex<std::string> locks;
  auto a = locks.try_lock("acct-a");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(locks.try_lock("acct-a").has_value());
  auto b = locks.try_lock("acct-b");
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(locks.size(), 2u);
  a.reset();
  EXPECT_EQ(locks.size(), 1u);
  // The temporary permit is destroyed at the end of this statement, which removes the entry for
  // "acct-a" again. That is why dropping b brings the size to 0.
  EXPECT_TRUE(locks.try_lock("acct-a").has_value());
  b.reset();
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutexTest, LockWaitsForTheHolder) {
  KeyedMutex<std::string> locks;
  auto held = locks.try_lock("acct");
  std::atomic<bool> got{false};
  // The waiter may ask for the key before or after the release below. Either order must end with
  // it owning the lock, so the test does not fix one.
  std::thread waiter([&] {
    auto g = locks.lock("acct");
    got = g.has_value();
  });
  // Neither sleep nor signal: hand over and see the waiter finish.
  EXPECT_FALSE(got);
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutexTest, StoppedWaiterCleansUp) {
  KeyedMutex<std::string> locks;
  auto held = locks.try_lock("acct");
  std::stop_source stop;
  bool got = true;
  std::thread waiter([&] { got = locks.lock("acct", stop.get_token()).has_value(); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
  // The key was still held after the waiter gave up, so its entry could go away only now. A count
  // left behind by the stopped waiter would keep the size at 1.
  held.reset();
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace corvane::runtime
