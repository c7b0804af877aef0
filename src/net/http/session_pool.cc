/*
 * Builds the two shared HTTP clients and resets the state kept beside them. create() makes both
 * clients over one test transport and hands them to the constructor. Three locks guard separate
 * things: login_locks_ the login of one account, caches_mu_ the cache map, limits_mu_ the stall
 * limits. No method here takes two of them.
 */
#include "net/http/session_pool.h"

#include <vector>

#include "core/mutex.h"
#include "net/http/http_policy.h"

namespace corvane::net::http {

HttpSessionPool::HttpSessionPool(std::shared_ptr<HttpClient> api_client,
                                 std::shared_ptr<HttpClient> transfer_client,
                                 runtime::Clock& clock, TestTransport test)
    : api_client_(std::move(api_client)),
      transfer_client_(std::move(transfer_client)),
      clock_(clock),
      test_(std::move(test)) {}

Result<std::unique_ptr<HttpSessionPool>> HttpSessionPool::create(runtime::Clock& clock,
                                                                 const TestTransport& test) {
  HttpClientOptions api_options = api_client_options();
  api_options.test_transport = test;
  auto api = HttpClient::create(std::move(api_options));
  HttpClientOptions transfer_options = transfer_client_options();
  transfer_options.test_transport = test;
  auto transfer = HttpClient::create(std::move(transfer_options));
  // Both clients are built before either result is looked at; if both failed, the API client's
  // error becomes the detail.
  if (!api.ok() || !transfer.ok()) {
    return Error::message("Failed to init corvane HTTP session pool", ErrorKind::kLocal)
        .with_detail(!api.ok() ? api.error().text() : transfer.error().text());
  }
  return std::make_unique<HttpSessionPool>(*std::move(api), *std::move(transfer), clock, test);
}

std::optional<runtime::KeyedMutex<std::string>::Guard> HttpSessionPool::account_login_lock(
    const std::string& account_id, std::stop_token stop) {
  return login_locks_.lock(account_id, std::move(stop));
}

void HttpSessionPool::invalidate_account_sessions(std::string_view account_id) {
  MutexLock lock(caches_mu_);
  for (auto& [type, cache] : caches_) cache->drop_account(account_id);
}

TransferLimits HttpSessionPool::transfer_limits() const {
  // Both fields are copied under one lock, so a reader cannot pair a new timeout with an old byte
  // rate.
  std::lock_guard lock(limits_mu_);
  return limits_;
}

void HttpSessionPool::set_transfer_limits(TransferLimits limits) {
  std::lock_guard lock(limits_mu_);
  limits_ = limits;
}

void HttpSessionPool::clear_http_sessions() {
  generation_.fetch_add(1);
  {
    MutexLock lock(caches_mu_);
    for (auto& [type, cache] : caches_) cache->drop_all();
  }
  // Fired after caches_mu_ is released, so a woken thread can call cache() without waiting for
  // this one.
  reset_signal_.notify_all();
}

}  // namespace corvane::net::http
