// HttpSessionPool: the shared HTTP clients, the per-account server tokens, the cached JMAP
// sessions, the per-account login locks and the generation counter.
//
// Thread-safety: every member function may be called from any thread at once. The token
// map and the JMAP map each have their own short-held mutex; no network request and no
// wait happens under either. Tokens are wiped when their entry is replaced or dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "sync/http/http_client.h"
#include "sync/jmap/jmap_types.h"

namespace corvane::server_api {


// Tokens and JMAP sessions are reused while younger than this.
inline constexpr std::chrono::seconds kSessionMaxAge{14400};

struct ServerSession {
  std::string base_url;  // normalised, no trailing "/"
  SecretString token;
};

class HttpSessionPool {
 public:
  // `clock` must outlive the pool.
  HttpSessionPool(std::shared_ptr<http::HttpClient> api_client,
                  std::shared_ptr<http::HttpClient> transfer_client, runtime::Clock& clock,
                  http::TestTransport test = {});

  // The API client of build_api_http_client and the transfer client; `test` is the
  // test-only transport seam. Fails with "Failed to init corvane HTTP session pool".
  static Result<std::unique_ptr<HttpSessionPool>> create(runtime::Clock& clock,
                                                         const http::TestTransport& test = {});

  const http::HttpClient& api_client() const { return *api_client_; }
  const http::HttpClient& transfer_client() const { return *transfer_client_; }
  runtime::Clock& clock() const { return clock_; }
  // The test-only transport the shared clients were built with; clients built later for
  // the same purposes (a login check, a JMAP probe) take it too. Empty in production.
  const http::TestTransport& test_transport() const { return test_; }

  std::uint64_t generation() const { return generation_.load(); }
  // Fired by clear_http_sessions.
  runtime::Notifier& reset_signal() { return reset_signal_; }

  // One holder at a time per account; held across a login.
  runtime::KeyedMutex<std::string>::Guard account_login_lock(const std::string& account_id);

  // The account's token when it was stored for this base URL less than kSessionMaxAge ago.
  std::optional<SecretString> cached_session_token(std::string_view account_id,
                                                 std::string_view base_url) const;
  // Stores the token unless the generation moved since `generation_snapshot`.
  void store_session_token(std::string_view account_id, std::string_view base_url,
                           SecretString token, std::uint64_t generation_snapshot);

  std::optional<jmap::JmapSession> cached_jmap_session(std::string_view account_id) const;
  // Stores the session unless the generation moved since `generation_snapshot`.
  void store_jmap_session(std::string_view account_id, jmap::JmapSession session,
                          std::uint64_t generation_snapshot);

  // Drops the account's token and JMAP session.
  void invalidate_account_sessions(std::string_view account_id);
  // Moves the generation first (so logins in flight store nothing), then drops every
  // token and JMAP session, then fires the reset signal. Never fails.
  void clear_http_sessions();

 private:
  struct CachedServerToken {
    std::string base_url;
    SecretString token;
    runtime::Clock::TimePoint stored_at;
  };
  struct CachedJmap {
    jmap::JmapSession session;
    runtime::Clock::TimePoint stored_at;
  };

  std::shared_ptr<http::HttpClient> api_client_;
  std::shared_ptr<http::HttpClient> transfer_client_;
  runtime::Clock& clock_;
  const http::TestTransport test_;
  std::atomic<std::uint64_t> generation_{1};
  mutable std::mutex tokens_mu_;
  std::map<std::string, CachedServerToken, std::less<>> tokens_;  // GUARDED_BY(tokens_mu_)
  mutable std::mutex jmap_mu_;
  std::map<std::string, CachedJmap, std::less<>> jmap_sessions_;  // GUARDED_BY(jmap_mu_)
  runtime::KeyedMutex<std::string> login_locks_;
  runtime::Notifier reset_signal_;
};

inline void clear_http_sessions(HttpSessionPool& pool) { pool.clear_http_sessions(); }
inline void invalidate_account_sessions(HttpSessionPool& pool, std::string_view account_id) {
  pool.invalidate_account_sessions(account_id);
}

}  // namespace corvane::server_api
