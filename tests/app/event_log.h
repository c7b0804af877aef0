// Records the events the windows receive, in order, and lets a test wait for them
// without a timer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/headless_shell.h"

namespace corvane::testing {

class EventLog : public app::shell::ShellObserver {
 public:
  void on_event(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event);
    payloads_.push_back(payload);
    cv_.notify_all();
  }
  void on_window_opened(const app::shell::WindowInfo&) override {}
  void on_window_closed(std::string_view) override {}

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The payloads of the events named `event`, in order.
  std::vector<nlohmann::ordered_json> payloads_of(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) out.push_back(payloads_[i]);
    }
    return out;
  }
  // Blocks until at least `count` events have arrived; returns all of them.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<nlohmann::ordered_json> payloads_;
};

}  // namespace corvane::testing
