// Records the events the windows receive, in order, and lets a test wait for them
// without a timer. The waits end at a generous deadline so that a missing event fails the
// test (the caller's checks then see what did arrive) instead of hanging the suite.
#pragma once

#include <chrono>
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
  // Blocks until at least `count` events have arrived, or the deadline passed; returns all
  // that arrived.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; });
    return events_;
  }
  // The same, leaving out the lines a first synchronisation sends as each folder begins
  // ("... Ordner i von n: name"): the outline of a run, whatever the account's folders.
  std::vector<std::string> wait_for_outline(std::size_t count) {
    std::unique_lock lock(mu_);
    std::vector<std::string> outline;
    cv_.wait_for(lock, kDeadline, [&] {
      outline.clear();
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (!is_folder_line(events_[i], payloads_[i])) outline.push_back(events_[i]);
      }
      return outline.size() >= count;
    });
    return outline;
  }

 private:
  static constexpr std::chrono::seconds kDeadline{120};

  static bool is_folder_line(const std::string& event, const nlohmann::ordered_json& payload) {
    if (event != "sync:progress" || !payload.is_object()) return false;
    const auto message = payload.find("message");
    return message != payload.end() && message->is_string() &&
           message->get<std::string>().find(" ... Ordner ") != std::string::npos;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<nlohmann::ordered_json> payloads_;
};

}  // namespace corvane::testing
