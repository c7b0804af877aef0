// The synchronisation scheduler: the one background loop that keeps every account current.
// In a fixed rhythm (first 2 s after start and after every unlock, then every
// syncIntervalSecs clamped to 15..900 s, measured from the end of a pass) it synchronises
// every account through run_account_sync (at most 4 at once, over all passes; accounts with
// a live push connection at most every 600 s), flushes the outbox and, only when something
// changed, recounts unread mail and chat, tells the windows ("mail:updated",
// "chat:updated"), posts desktop notifications and sets the badge. Every 1800 s it lets
// SQLite optimise the database. While the store is locked it shows a badge of 0 and waits
// for the unlock notifier; in offline mode it skips the pass. Every failure inside a pass
// is dropped: none ends the loop or skips the next pass.
//
// All waiting is on the injected clock, so tests move time by hand. Blocking: the loop runs
// on its caller's thread until `stop` is requested; the references in the context must
// outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "sync/account_sync.h"

namespace corvane::sync {

inline constexpr std::size_t kSyncJobPermits = 4;
inline constexpr std::chrono::seconds kFirstPassDelay{2};
inline constexpr std::chrono::seconds kPushSyncSpacing{600};
inline constexpr std::chrono::seconds kOptimizeEvery{1800};

// The pause between passes for a syncIntervalSecs value: 15 s below 15, 900 s above 900.
std::chrono::seconds scheduler_interval(std::uint64_t sync_interval_secs);

struct SchedulerContext {
  // The runs' context; its desktop also gets the events, notifications and the badge.
  AccountSyncContext sync;
  runtime::Notifier& unlock_notifier;
  runtime::Clock& clock;
  // Whether the account's push connection is live right now; empty: no account has one.
  std::function<bool(const std::string& account_id)> push_connected;
  // Seams for tests; empty means the real thing. One account's run (run_account_sync
  // with `sync`), the outbox flush (flush_outbox) and the optimisation ("PRAGMA
  // optimize;" on the shared connection unless locked).
  std::function<Result<std::int64_t>(const std::string& account_id, std::stop_token)> run_account;
  std::function<void()> flush_outbox;
  std::function<void()> optimize_database;
};

// Runs until `stop` is requested: a wait ends at once, a running pass first lets its jobs
// end (they receive the same stop) and then returns without the rest of the pass.
void run_sync_scheduler(const SchedulerContext& ctx, std::stop_token stop);

}  // namespace corvane::sync
