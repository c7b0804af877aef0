/*
 * Supplies real and hand-driven time behind one clock interface, and runs periodic work on top of
 * it. Both clocks build their interruptible sleep on a condition variable wait that takes the
 * caller's stop token, so a stop request ends the wait without polling. The manual clock keeps its
 * times and the list of pending deadlines under one mutex; sleepers, advancing callers and waiting
 * tests signal each other through a single condition variable. The timer thread sees time only
 * through the clock it was given.
 */
#include "runtime/clock.h"

#include <pthread.h>

#include <algorithm>

namespace corvane::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  bool sleep_until(TimePoint deadline, std::stop_token stop) override {
    // A private condition variable that only the stop callback notifies: a timed wait
    // that a stop request cuts short, without waking other sleepers.
    Mutex mu;
    std::condition_variable_any cv;
    UniqueLock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    // The wait's own result is of no use because its predicate is constantly false, so the outcome
    // is worked out from the token and the time.
    return stop.stop_requested() && now() < deadline;
  }
};

}  // namespace

Clock& system_clock() {
  static Clock* clock = new SystemClock();  // never destroyed: used by detached threads
  return *clock;
}

std::uint64_t wall_seconds(const Clock& clock) {
  const auto secs =
      std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // Half a second before 1970 floors to -1; without the clamp the cast would wrap it to a huge
  // number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::chrono::sys_time<std::chrono::nanoseconds> wall_nanos(const Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
}

void set_current_thread_name(const std::string& name) {
  // Linux refuses a longer name outright instead of shortening it.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// --- ManualClock ---

ManualClock::ManualClock()
    : now_(TimePoint(std::chrono::hours(1000))),
      wall_(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) {}

Clock::TimePoint ManualClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

Clock::WallTime ManualClock::wall_now() const {
  MutexLock lock(mu_);
  return wall_;
}

bool ManualClock::sleep_until(TimePoint deadline, std::stop_token stop) {
  UniqueLock lock(mu_);
  if (stop.stop_requested()) return true;
  if (now_ >= deadline) return false;
  deadlines_.push_back(deadline);
  cv_.notify_all();  // wait_for_sleepers may be waiting for this one
  bool reached = cv_.wait(lock, stop, [&] { mu_.assert_held(); return now_ >= deadline; });
  // Sleepers may share a deadline; erasing one equal entry leaves the others counted.
  deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
  cv_.notify_all();
  return !reached;
}

void ManualClock::advance(Duration d) {
  MutexLock lock(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

void ManualClock::set_wall(WallTime t) {
  MutexLock lock(mu_);
  // No wake-up is needed, since sleepers compare only the monotonic time.
  wall_ = t;
}

std::size_t ManualClock::future_sleepers_locked() const {
  const TimePoint now = now_;
  // A passed deadline stays listed until its thread runs again. With deadlines 5 and 10, moving
  // from 0 to 7 gives 1 at once.
  return static_cast<std::size_t>(std::count_if(
      deadlines_.begin(), deadlines_.end(), [now](TimePoint d) { return d > now; }));
}

std::size_t ManualClock::sleepers() const {
  MutexLock lock(mu_);
  return future_sleepers_locked();
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  UniqueLock lock(mu_);
  cv_.wait(lock, [&] { mu_.assert_held(); return future_sleepers_locked() >= n; });
}

Clock::TimePoint ManualClock::next_deadline() const {
  MutexLock lock(mu_);
  TimePoint best = TimePoint::max();
  for (TimePoint d : deadlines_) {
    if (d > now_) best = std::min(best, d);
  }
  return best == TimePoint::max() ? now_ : best;
}

// --- PeriodicTimer ---

PeriodicTimer::PeriodicTimer(Clock& clock, std::string name, Clock::Duration first_delay,
                             Clock::Duration period, std::function<void(std::stop_token)> fn)
    : thread_([&clock, name = std::move(name), first_delay, period,
               fn = std::move(fn)](std::stop_token stop) {
        set_current_thread_name(name);
        Clock::TimePoint next = clock.now() + first_delay;
        // The second check catches a stop that coincides with the deadline, where the sleep
        // reports false.
        while (!clock.sleep_until(next, stop) && !stop.stop_requested()) {
          fn(stop);
          next = clock.now() + period;
        }
      }) {}

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::stop() {
  // Makes a repeated call harmless, such as the destructor's after an explicit stop.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace corvane::runtime
