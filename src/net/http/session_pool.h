// HttpSessionPool: the shared HTTP clients, the per-account login locks, the generation
// counter, and the per-account session caches the protocols above keep in it (the JMAP
// sessions in net/jmap/session_cache.h, our server's tokens in net/server_api/token_cache.h).
//
// The pool knows its caches only as AccountSessionCache: it drops an account's entries in
// all of them, or every entry at once. Each protocol owns its cache type, so this folder
// knows none of them.
//
// Thread-safety: every member function may be called from any thread at once. Each cache
// has its own short-held mutex; no network request and no wait happens under any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>

#include "core/mutex.h"
#include "core/result.h"
#include "net/http/http_client.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace corvane::net::http {

// Tokens and JMAP sessions are reused while younger than this.
inline constexpr std::chrono::seconds kSessionMaxAge{14400};

// One per-account cache kept in the pool. Both calls may come from any thread.
class AccountSessionCache {
 public:
  virtual ~AccountSessionCache() = default;
  virtual void drop_account(std::string_view account_id) = 0;
  virtual void drop_all() = 0;
};

// How slow a file transfer (transfer_client) may get before it counts as stalled: fewer
// than `bytes_per_second` bytes per second either way for `stall_timeout`.
struct TransferLimits {
  std::chrono::seconds stall_timeout{30};
  std::size_t bytes_per_second = 1024;
};

class HttpSessionPool {
 public:
  // `clock` must outlive the pool.
  HttpSessionPool(std::shared_ptr<HttpClient> api_client, std::shared_ptr<HttpClient> transfer_client,
                  runtime::Clock& clock, TestTransport test = {});

  // The API client (api_client_options) and the transfer client; `test` is the test-only
  // transport seam. Fails with "Failed to init corvane HTTP session pool".
  static Result<std::unique_ptr<HttpSessionPool>> create(runtime::Clock& clock,
                                                         const TestTransport& test = {});

  const HttpClient& api_client() const { return *api_client_; }
  const HttpClient& transfer_client() const { return *transfer_client_; }
  runtime::Clock& clock() const { return clock_; }
  // The test-only transport the shared clients were built with; clients built later for
  // the same purposes (a login check, a JMAP probe) take it too. Empty in production.
  const TestTransport& test_transport() const { return test_; }

  // The stall limit of file transfers; tests shorten it.
  TransferLimits transfer_limits() const;
  void set_transfer_limits(TransferLimits limits);
  // Raised by cancel_transfers: file transfers stop on it, the ones in flight and every
  // later one (the program is quitting).
  std::stop_token transfer_stop() const { return transfer_stop_.get_token(); }
  void cancel_transfers() { transfer_stop_.request_stop(); }

  std::uint64_t generation() const { return generation_.load(); }
  // Fired by clear_http_sessions.
  runtime::Notifier& reset_signal() { return reset_signal_; }

  // One holder at a time per account; held across a login. Empty when `stop` was raised
  // before the lock came: a login held up elsewhere never holds up a quit.
  std::optional<runtime::KeyedMutex<std::string>::Guard> account_login_lock(
      const std::string& account_id, std::stop_token stop);

  // The pool's one cache of type `Cache` (default-constructible, derived from
  // AccountSessionCache), made on first use and kept for the pool's life.
  template <class Cache>
  Cache& cache() const {
    MutexLock lock(caches_mu_);
    auto& slot = caches_[std::type_index(typeid(Cache))];
    if (!slot) slot = std::make_unique<Cache>();
    return static_cast<Cache&>(*slot);
  }

  // Drops the account's entries in every cache.
  void invalidate_account_sessions(std::string_view account_id);
  // Moves the generation first (so logins in flight store nothing), then drops every
  // entry of every cache, then fires the reset signal. Never fails.
  void clear_http_sessions();

 private:
  std::shared_ptr<HttpClient> api_client_;
  std::shared_ptr<HttpClient> transfer_client_;
  runtime::Clock& clock_;
  const TestTransport test_;
  std::atomic<std::uint64_t> generation_{1};
  mutable Mutex caches_mu_;
  mutable std::map<std::type_index, std::unique_ptr<AccountSessionCache>> caches_ GUARDED_BY(caches_mu_);
  runtime::KeyedMutex<std::string> login_locks_;
  runtime::Notifier reset_signal_;
  mutable std::mutex limits_mu_;
  TransferLimits limits_;  // GUARDED_BY(limits_mu_)
  std::stop_source transfer_stop_;
};

inline void clear_http_sessions(HttpSessionPool& pool) { pool.clear_http_sessions(); }
inline void invalidate_account_sessions(HttpSessionPool& pool, std::string_view account_id) {
  pool.invalidate_account_sessions(account_id);
}

}  // namespace corvane::net::http
