/*
 * Keeps server tokens and JMAP sessions per account so that a login need not be repeated for each
 * request. A caller reads `generation()` before it logs in and hands that number back when it
 * stores the result, which ties the entry to the state before any clear. Reads check the age, and
 * for tokens also the base URL, and hand out copies, so nothing a caller holds points into the
 * maps. The two map mutexes are never held together, so they need no lock order.
 */
#include "sync/server_api/session_pool.h"

#include "sync/http/http_policy.h"
#include "sync/server_api/server_login.h"

namespace corvane::server_api {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

HttpSessionPool::HttpSessionPool(std::shared_ptr<http::HttpClient> api_client,
                                 std::shared_ptr<http::HttpClient> transfer_client,
                                 runtime::Clock& clock, http::TestTransport test)
    : api_client_(std::move(api_client)),
      transfer_client_(std::move(transfer_client)),
      clock_(clock),
      test_(std::move(test)) {}

Result<std::unique_ptr<HttpSessionPool>> HttpSessionPool::create(runtime::Clock& clock,
                                                                 const http::TestTransport& test) {
  auto api = build_api_http_client(test);
  http::HttpClientOptions transfer_options = http::transfer_client_options();
  transfer_options.test_transport = test;
  auto transfer = http::HttpClient::create(std::move(transfer_options));
  // Both clients are built before either result is checked. When both fail, the detail carries the
  // API client's text.
  if (!api.ok() || !transfer.ok()) {
    return Error::message("Failed to init corvane HTTP session pool", ErrorKind::kLocal)
        .with_detail(!api.ok() ? api.error().text() : transfer.error().text());
  }
  return std::make_unique<HttpSessionPool>(*std::move(api), *std::move(transfer), clock, test);
}

runtime::KeyedMutex<std::string>::Guard HttpSessionPool::account_login_lock(
    const std::string& account_id) {
  return *login_locks_.lock(account_id);  // without a stop token the wait always succeeds
}

std::optional<SecretString> HttpSessionPool::cached_session_token(std::string_view account_id,
                                                                std::string_view base_url) const {
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(account_id);
  if (it == tokens_.end()) return std::nullopt;
  if (it->second.base_url != strip_trailing_slashes(base_url)) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.stored_at);
  // The cast drops fractions: an age of 14399.9 s counts as 14399 and is still served, 14400 is
  // not.
  if (age >= kSessionMaxAge) return std::nullopt;
  return it->second.token.clone();
}

void HttpSessionPool::store_session_token(std::string_view account_id, std::string_view base_url,
                                          SecretString token, std::uint64_t generation_snapshot) {
  if (generation_snapshot != generation_.load()) return;  // `token` is wiped when it goes
  std::lock_guard lock(tokens_mu_);
  // The first check only saves the lock; this one decides. A clear that moves the generation after
  // it must still wait for the mutex and then erases the entry, while a store that gets the mutex
  // after the clear sees the new number and gives up.
  if (generation_snapshot != generation_.load()) return;
  CachedServerToken entry{std::string(strip_trailing_slashes(base_url)), std::move(token), clock_.now()};
  auto it = tokens_.find(account_id);
  if (it == tokens_.end()) {
    tokens_.emplace(std::string(account_id), std::move(entry));
  } else {
    it->second = std::move(entry);  // the old token is wiped by the assignment
  }
}

std::optional<jmap::JmapSession> HttpSessionPool::cached_jmap_session(std::string_view account_id) const {
  std::lock_guard lock(jmap_mu_);
  auto it = jmap_sessions_.find(account_id);
  if (it == jmap_sessions_.end()) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.stored_at);
  if (age >= kSessionMaxAge) return std::nullopt;  // stale entries stay until replaced
  return it->second.session;
}

void HttpSessionPool::store_jmap_session(std::string_view account_id, jmap::JmapSession session,
                                         std::uint64_t generation_snapshot) {
  if (generation_snapshot != generation_.load()) return;
  std::lock_guard lock(jmap_mu_);
  if (generation_snapshot != generation_.load()) return;
  CachedJmap entry{std::move(session), clock_.now()};
  auto it = jmap_sessions_.find(account_id);
  if (it == jmap_sessions_.end()) {
    jmap_sessions_.emplace(std::string(account_id), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

// Leaves the generation alone, so other accounts' logins in flight can still store their results.
void HttpSessionPool::invalidate_account_sessions(std::string_view account_id) {
  {
    std::lock_guard lock(tokens_mu_);
    if (auto it = tokens_.find(account_id); it != tokens_.end()) tokens_.erase(it);
  }
  std::lock_guard lock(jmap_mu_);
  if (auto it = jmap_sessions_.find(account_id); it != jmap_sessions_.end()) jmap_sessions_.erase(it);
}

void HttpSessionPool::clear_http_sessions() {
  generation_.fetch_add(1);
  {
    std::lock_guard lock(tokens_mu_);
    tokens_.clear();
  }
  {
    std::lock_guard lock(jmap_mu_);
    jmap_sessions_.clear();
  }
  // Fired after both maps are empty, so a woken waiter cannot pick up an entry from before the
  // clear.
  reset_signal_.notify_all();
}

}  // namespace corvane::server_api
