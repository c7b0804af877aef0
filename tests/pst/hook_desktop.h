// A DesktopServices for the migration tests: records the progress events and the
// "mail:updated" announcements, and lets a test act from inside the run at a given event
// (a cancel, a lock, a look at the store), on the migration's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pst/migration_state.h"
#include "runtime/desktop_services.h"

namespace corvane::pst::testing {

class HookDesktop final : public runtime::DesktopServices {
 public:
  std::function<void(const nlohmann::ordered_json& progress)> on_progress;
  std::vector<nlohmann::ordered_json> progress;
  int mail_updated = 0;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == kMigrationProgressEvent) {
      progress.push_back(payload);
      if (on_progress) on_progress(payload);
    } else if (event == "mail:updated") {
      ++mail_updated;
    }
  }
  void notify(std::string_view, std::string_view) override {}
  void set_badge(std::int64_t) override {}
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest&) override { return std::nullopt; }
  Status open_url(std::string_view) override { return ok_status(); }
};

}  // namespace corvane::pst::testing
