// A clock that, once armed, moves 13 s forward every time it is read: a 25 s wait that
// has begun gets one short real poll (the IMAP session polls in slices of at most 50 ms),
// and the next look at its deadline finds it passed. So a wait ends at once unless the
// peer answers right away, as a loopback connect does.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "runtime/clock.h"

namespace corvane::testing {

class JumpClock final : public runtime::Clock {
 public:
  TimePoint now() const override {
    if (armed_) ticks_ += 1;
    return TimePoint() + std::chrono::seconds(13) * ticks_.load();
  }
  WallTime wall_now() const override { return WallTime(); }
  bool sleep_until(TimePoint, std::stop_token) override { return false; }
  void arm() { armed_ = true; }

 private:
  std::atomic<bool> armed_{false};
  mutable std::atomic<long> ticks_{1};
};

}  // namespace corvane::testing
