// A clock that runs `factor` times faster than the real one: a 25 s wait on it ends after
// 25/factor real seconds, so a test of a server that stops answering need not wait out the
// real bound, while a peer on 127.0.0.1 that does answer still answers well within it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "runtime/clock.h"

namespace corvane::testing {

class FastClock final : public runtime::Clock {
 public:
  explicit FastClock(int factor)
      : factor_(factor), start_(std::chrono::steady_clock::now()) {}

  TimePoint now() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) * factor_;
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_until(TimePoint deadline, std::stop_token stop) override {
    const auto real = start_ + (deadline - start_) / factor_;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, real, [] { return false; });
    return stop.stop_requested() && now() < deadline;
  }

 private:
  const int factor_;
  const TimePoint start_;
};

}  // namespace corvane::testing
