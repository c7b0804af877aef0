// Time as the rest of the program sees it: a monotonic clock for deadlines and ages, the
// wall clock for timestamps, and an interruptible sleep. Production code receives a Clock
// at construction (usually system_clock()); tests hand in a ManualClock and move time
// themselves, so timers, backoff and expiry run without real waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>
#include "core/mutex.h"

namespace corvane::runtime {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time: never goes back; use it for deadlines and ages.
  virtual TimePoint now() const = 0;
  // Wall-clock time: what timestamps shown to people or servers are made of.
  virtual WallTime wall_now() const = 0;

  // Blocks until now() has reached `deadline` or a stop is requested on `stop`. Returns
  // true when the sleep was ended by the stop (the deadline may not have been reached),
  // false when the deadline passed. A deadline in the past returns false at once, unless
  // a stop was already requested. Thread-safe.
  virtual bool sleep_until(TimePoint deadline, std::stop_token stop) = 0;

  bool sleep_for(Duration d, std::stop_token stop) {
    return sleep_until(now() + d, std::move(stop));
  }
};

// The real clocks (steady_clock and system_clock). One process-wide instance, never
// destroyed; thread-safe. The only place that reads the system's wall clock: everything
// else takes wall time from a Clock it is handed, or from this one where none is.
Clock& system_clock();

// The clock's wall time as whole seconds since 1970 (0 for an earlier time).
std::uint64_t wall_seconds(const Clock& clock);
// The clock's wall time at nanosecond resolution.
std::chrono::sys_time<std::chrono::nanoseconds> wall_nanos(const Clock& clock);

// A clock that moves only when a test says so. now() starts at an arbitrary fixed point
// and wall_now() at 2024-01-01T00:00:00Z unless set. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();

  TimePoint now() const override;
  WallTime wall_now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token stop) override;

  // Moves both clocks forward by `d` and wakes every sleeper whose deadline has passed.
  void advance(Duration d);
  // Sets the wall clock (the monotonic clock stays where it is).
  void set_wall(WallTime t);

  // The number of threads blocked in sleep_until with a deadline still in the future.
  std::size_t sleepers() const;
  // Blocks (without timing out) until at least `n` threads sleep with a deadline in the
  // future. After advance(), a woken sleeper no longer counts, so a test can wait for a
  // periodic task to have finished its run and gone back to sleep.
  void wait_for_sleepers(std::size_t n) const;
  // The earliest deadline of the current future sleepers; now() when there is none.
  TimePoint next_deadline() const;

 private:
  std::size_t future_sleepers_locked() const REQUIRES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_ GUARDED_BY(mu_);
  WallTime wall_ GUARDED_BY(mu_);
  std::vector<TimePoint> deadlines_ GUARDED_BY(mu_);  // one entry per sleeping thread
};

// Runs `fn` on a thread of its own, first after `first_delay`, then `period` after the end
// of each run (a slow run pushes the next one back instead of causing a burst), until
// stop() or destruction. `fn` receives the timer's stop token so that a long run can end
// early. The thread carries `name` (cut to 15 bytes). The clock must outlive the timer.
// stop() and the destructor wait for a running `fn` to return; calling them from inside
// `fn` is not allowed.
class PeriodicTimer {
 public:
  PeriodicTimer(Clock& clock, std::string name, Clock::Duration first_delay,
                Clock::Duration period, std::function<void(std::stop_token)> fn);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void stop();

 private:
  std::jthread thread_;
};

// Names the calling thread (Linux keeps at most 15 bytes; longer names are cut).
void set_current_thread_name(const std::string& name);

}  // namespace corvane::runtime
