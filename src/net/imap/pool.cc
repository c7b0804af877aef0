/*
 * Keeps logged-in IMAP sessions idle between operations, keyed by account id, and logs in afresh
 * when none is usable. A checkout moves the entry out of the map, so a second checkout of the same
 * account meanwhile opens its own connection; a return puts the session back with a new idle time.
 * Clearing and closing raise an epoch first and empty the map second, and a return compares the
 * epochs stamped at checkout with the current ones. Sessions leave the map under the pool lock but
 * are closed after its release.
 */
#include "net/imap/pool.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "runtime/sync.h"

namespace corvane::net::imap {

using runtime::Clock;

// Shared rather than owned by the pool alone, because a deferred clear or close captures it and
// may run after the pool object is gone.
struct ImapSessionPool::State {
  PasswordSource passwords;
  Options options;

  runtime::FifoMutex lock;
  struct Entry {
    PooledSession pooled;
    // When the session was returned, not when it logged in: the age limits measure idle time.
    Clock::TimePoint since;
  };
  // Guarded by `lock`, a FifoMutex (its permits are not a lock the analysis knows).
  std::unordered_map<std::string, Entry> map;

  std::atomic<std::uint64_t> pool_epoch{0};
  Mutex epochs_mu;  // held only to read or bump an account's epoch
  std::unordered_map<std::string, std::uint64_t> account_epochs GUARDED_BY(epochs_mu);

  Clock& clock() const { return options.clock ? *options.clock : runtime::system_clock(); }

  // An account that was never closed counts as 0, and its first close makes that 1. Counts are not
  // erased: back at 0, a session from before the close would match again.
  std::uint64_t account_epoch(const std::string& id) {
    MutexLock g(epochs_mu);
    auto it = account_epochs.find(id);
    return it == account_epochs.end() ? 0 : it->second;
  }

  // Moves the account's entry (or every entry) out under the pool lock; the sessions are
  // closed by the caller after the lock is gone.
  std::vector<PooledSession> take(const std::string* id) {
    std::vector<PooledSession> out;
    if (id == nullptr) {
      for (auto& [key, entry] : map) out.push_back(std::move(entry.pooled));
      map.clear();
    } else if (auto it = map.find(*id); it != map.end()) {
      out.push_back(std::move(it->second.pooled));
      map.erase(it);
    }
    return out;
  }
};

ImapSessionPool::ImapSessionPool(PasswordSource passwords)
    : ImapSessionPool(std::move(passwords), Options()) {}

ImapSessionPool::ImapSessionPool(PasswordSource passwords, Options options)
    : state_(std::make_shared<State>()) {
  state_->passwords = std::move(passwords);
  state_->options = std::move(options);
}

ImapSessionPool::~ImapSessionPool() = default;

Clock& ImapSessionPool::clock() const { return state_->clock(); }

const ImapConnectOptions& ImapSessionPool::connect_options() const {
  return state_->options.connect;
}

std::size_t ImapSessionPool::idle_count() const {
  auto permit = state_->lock.lock();
  return state_->map.size();
}

runtime::Permit ImapSessionPool::lock_for_testing() { return state_->lock.lock(); }

Result<PooledSession> ImapSessionPool::checkout_imap_session(const ImapAccount& account,
                                                             std::stop_token stop) {
  State& s = *state_;
  // Both epochs are read before the lookup and login, so a clear or close during a slow connect
  // makes the later return mismatch. Read afterwards, they would already be the raised ones.
  const std::uint64_t pool_epoch = s.pool_epoch.load();
  const std::uint64_t account_epoch = s.account_epoch(account.id);
  std::optional<State::Entry> entry;
  {
    auto permit = s.lock.lock();
    if (auto it = s.map.find(account.id); it != s.map.end()) {
      entry.emplace(std::move(it->second));
      s.map.erase(it);
    }
  }
  if (entry) {
    entry->pooled.session.set_stop_token(stop);
    const auto age = clock().now() - entry->since;
    if (age < kPoolReuseWithoutProbe) {
      entry->pooled.reused = true;
      entry->pooled.pool_epoch = pool_epoch;
      entry->pooled.account_epoch = account_epoch;
      return std::move(entry->pooled);
    }
    // The age test comes first, so an expired session costs no round trip: at 12 s or 75 s idle a
    // NOOP is sent, at 76 s none.
    if (age <= kPoolMaxIdle && imap_noop(entry->pooled.session).ok()) {
      entry->pooled.reused = true;
      entry->pooled.pool_epoch = pool_epoch;
      entry->pooled.account_epoch = account_epoch;
      return std::move(entry->pooled);
    }
    entry.reset();  // too old or the probe failed: closed without LOGOUT
  }
  CV_ASSIGN_OR_RETURN(ImapParams params, imap_params(account));
  // The password first: without one, connecting to the server would be for nothing.
  CV_ASSIGN_OR_RETURN(SecretString password, s.passwords(account.id));
  ImapConnectOptions connect = s.options.connect;
  // A default token can never stop anything and would only overwrite the one in the pool's connect
  // options.
  if (stop.stop_possible()) connect.stop = stop;
  CV_ASSIGN_OR_RETURN(ImapSession session, imap_connect(params, connect));
  CV_RETURN_IF_ERROR(imap_login(session, params.login, password.view()));
  return PooledSession{std::move(session), false, pool_epoch, account_epoch};
}

void ImapSessionPool::return_imap_session(const std::string& account_id, PooledSession pooled) {
  State& s = *state_;
  if (pooled.pool_epoch != s.pool_epoch.load() ||
      pooled.account_epoch != s.account_epoch(account_id)) {
    return;  // checked out before a clear or before its account was closed
  }
  // The token of the operation that used it has no say over the next one.
  pooled.session.set_stop_token({});
  std::vector<PooledSession> dropped;
  {
    auto permit = s.lock.lock();
    const auto now = clock().now();
    // Sweeps the entries of all accounts before the size check, so expired ones take no place: of
    // 16 entries with one idle for 80 s, 15 remain and there is room.
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (now - it->second.since > kPoolMaxIdle) {
        dropped.push_back(std::move(it->second.pooled));
        it = s.map.erase(it);
      } else {
        ++it;
      }
    }
    // Checked again under the lock: a clear that ran meanwhile must win.
    if (s.map.size() >= kPoolMaxEntries || pooled.pool_epoch != s.pool_epoch.load()) {
      dropped.push_back(std::move(pooled));
    } else if (auto it = s.map.find(account_id); it != s.map.end()) {
      dropped.push_back(std::move(it->second.pooled));
      it->second = State::Entry{std::move(pooled), now};
    } else {
      s.map.emplace(account_id, State::Entry{std::move(pooled), now});
    }
  }
}

void ImapSessionPool::close_account_imap_session(const std::string& account_id) {
  {
    MutexLock g(state_->epochs_mu);
    ++state_->account_epochs[account_id];
  }
  if (auto permit = state_->lock.try_lock()) {
    auto dropped = state_->take(&account_id);
    // Released by hand because `dropped` is destroyed before `permit` here; otherwise the sessions
    // would close under the pool lock.
    permit->release();
    return;
  }
  runtime::Executor& executor =
      state_->options.executor ? *state_->options.executor : runtime::default_executor();
  executor.spawn("imap-pool-close", [state = state_, account_id] {
    std::vector<PooledSession> dropped;
    {
      auto permit = state->lock.lock();
      dropped = state->take(&account_id);
    }
  });
}

void ImapSessionPool::clear_imap_pool() {
  // Raised before the lock is tried: a return under way either sees the new epoch under the lock
  // and drops its session, or has already stored it where `take` finds it.
  ++state_->pool_epoch;
  if (auto permit = state_->lock.try_lock()) {
    auto dropped = state_->take(nullptr);
    permit->release();
    return;
  }
  runtime::Executor& executor =
      state_->options.executor ? *state_->options.executor : runtime::default_executor();
  // Takes whatever is in the map when it runs, so sessions returned since the clear go too, at the
  // cost of a new login.
  executor.spawn("imap-pool-clear", [state = state_] {
    std::vector<PooledSession> dropped;
    {
      auto permit = state->lock.lock();
      dropped = state->take(nullptr);
    }
  });
}

}  // namespace corvane::net::imap
