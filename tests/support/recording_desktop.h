// A DesktopServices that records every call, in order, for tests of code below the app:
// events, notifications, badge counts and dialog requests are kept; dialogs take the
// answers queued with answer_next_dialog in turn, and are cancelled once none is left;
// open_url records the URL and succeeds.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/desktop_services.h"

namespace corvane::testing {

class RecordingDesktop final : public runtime::DesktopServices {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  struct Notification {
    std::string title, body;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    notifications_.push_back({std::string(title), std::string(body)});
  }
  void set_badge(std::int64_t count) override {
    std::lock_guard lock(mu_);
    badges_.push_back(count);
  }
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest& request) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back(request);
    if (answers_.empty()) return std::nullopt;
    runtime::DialogAnswer next;
    next.swap(answers_.front());
    answers_.pop_front();
    return next;
  }
  void answer_next_dialog(runtime::DialogAnswer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  Status open_url(std::string_view url) override {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
    return ok_status();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> event_names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const Event& e : events_) names.push_back(e.name);
    return names;
  }
  std::vector<Notification> notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  std::vector<std::int64_t> badges() const {
    std::lock_guard lock(mu_);
    return badges_;
  }
  std::vector<runtime::DialogRequest> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;                // GUARDED_BY(mu_)
  std::vector<Notification> notifications_;  // GUARDED_BY(mu_)
  std::vector<std::int64_t> badges_;         // GUARDED_BY(mu_)
  std::vector<runtime::DialogRequest> dialogs_;  // GUARDED_BY(mu_)
  std::vector<std::string> urls_;                // GUARDED_BY(mu_)
  std::deque<runtime::DialogAnswer> answers_;    // GUARDED_BY(mu_)
};

}  // namespace corvane::testing
