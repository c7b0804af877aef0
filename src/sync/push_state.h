// Which accounts have a live JMAP push connection, and the "jmap:push-status" event that
// tells the windows how many there are. The push listeners write it; the synchronisation
// scheduler reads is_connected() to space out its own passes for those accounts.
//
// Thread-safe. The set's mutex is held only for one insert, remove, clear or lookup, never
// across a wait or an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/mutex.h"
#include "runtime/desktop_services.h"

namespace corvane::sync {

// {"connected", "activeAccounts", "label"} in this order; the label is "JMAP Push · Live"
// with at least one live connection, else "Auto-Sync aktiv" (in both UI languages).
nlohmann::ordered_json push_status_json(std::uint64_t live);

class PushState {
 public:
  // Whether the account has a live push connection right now.
  bool is_connected(std::string_view account_id) const;
  std::uint64_t live_count() const { return live_.load(); }

  // Emits "jmap:push-status" unless the live count equals the one of the last event
  // (the first call always emits).
  void emit_status(runtime::DesktopServices& desktop);
  // Forgets every connection (the listeners are being stopped) and emits the status.
  void clear(runtime::DesktopServices& desktop);

 private:
  friend class PushRegistration;
  void add(const std::string& account_id);
  void remove(const std::string& account_id);

  mutable Mutex mu_;
  std::set<std::string, std::less<>> connected_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> live_{0};
  // Reading the count and emitting it happen under one lock: two listeners opening at
  // once could otherwise emit 2 and then 1, and the status would stay at the older count.
  Mutex emit_mu_;
  std::uint64_t last_emitted_ GUARDED_BY(emit_mu_) = std::numeric_limits<std::uint64_t>::max();
};

// One live connection: made when the stream opened, ended when it closes (also when its
// listener is stopped). Ending removes the account, lowers the count (never below 0) and
// emits the status, in this order. Both references must outlive it.
class PushRegistration {
 public:
  PushRegistration(PushState& state, runtime::DesktopServices& desktop, std::string account_id);
  ~PushRegistration();
  PushRegistration(const PushRegistration&) = delete;
  PushRegistration& operator=(const PushRegistration&) = delete;

 private:
  PushState& state_;
  runtime::DesktopServices& desktop_;
  std::string account_id_;
};

}  // namespace corvane::sync
