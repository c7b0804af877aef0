#include "sync/push_state.h"

#include <utility>

namespace corvane::sync {

nlohmann::ordered_json push_status_json(std::uint64_t live) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connected"] = live > 0;
  out["activeAccounts"] = live;
  out["label"] = live > 0 ? "JMAP Push \u00b7 Live" : "Auto-Sync aktiv";
  return out;
}

bool PushState::is_connected(std::string_view account_id) const {
  MutexLock lock(mu_);
  return connected_.find(account_id) != connected_.end();
}

void PushState::emit_status(runtime::DesktopServices& desktop) {
  MutexLock lock(emit_mu_);
  const std::uint64_t n = live_.load();
  if (last_emitted_ == n) return;
  last_emitted_ = n;
  desktop.emit("jmap:push-status", push_status_json(n));
}

void PushState::clear(runtime::DesktopServices& desktop) {
  {
    MutexLock lock(mu_);
    connected_.clear();
  }
  live_.store(0);
  emit_status(desktop);
}

void PushState::add(const std::string& account_id) {
  {
    MutexLock lock(mu_);
    connected_.insert(account_id);
  }
  live_.fetch_add(1);
}

void PushState::remove(const std::string& account_id) {
  {
    MutexLock lock(mu_);
    connected_.erase(account_id);
  }
  std::uint64_t n = live_.load();
  while (n > 0 && !live_.compare_exchange_weak(n, n - 1)) {
  }
}

PushRegistration::PushRegistration(PushState& state, runtime::DesktopServices& desktop,
                                   std::string account_id)
    : state_(state), desktop_(desktop), account_id_(std::move(account_id)) {
  state_.add(account_id_);
  state_.emit_status(desktop_);
}

PushRegistration::~PushRegistration() {
  state_.remove(account_id_);
  state_.emit_status(desktop_);
}

}  // namespace corvane::sync
