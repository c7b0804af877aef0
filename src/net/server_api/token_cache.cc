/*
 * Keeps one session token per account in a map that lives in the HTTP session pool, and hands out
 * clones. Callers look up first; on a miss they note the pool's generation, log in and store with
 * that snapshot. Age is tested at lookup only, so an old entry stays in the map until it is
 * replaced or dropped.
 */
#include "net/server_api/token_cache.h"

#include <chrono>

namespace corvane::net::server_api {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<SecretString> ServerTokenCache::find(std::string_view account_id,
                                                   std::string_view base_url,
                                                   runtime::Clock::TimePoint now) const {
  MutexLock lock(mu_);
  auto it = tokens_.find(account_id);
  if (it == tokens_.end()) return std::nullopt;
  // When the account now points to another server, its old token is not handed out for the new
  // address. Both sides are compared without trailing slashes.
  if (it->second.base_url != strip_trailing_slashes(base_url)) return std::nullopt;
  // Fractions of a second are cut off, and an age of exactly kSessionMaxAge already counts as too
  // old.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored_at);
  if (age >= http::kSessionMaxAge) return std::nullopt;
  // The clone stays valid after the mutex is released, even if the entry is dropped meanwhile.
  return it->second.token.clone();
}

void ServerTokenCache::store(const http::HttpSessionPool& pool, std::string_view account_id,
                             std::string_view base_url, SecretString token,
                             std::uint64_t generation_snapshot) {
  if (generation_snapshot != pool.generation()) return;  // `token` is wiped when it goes
  MutexLock lock(mu_);
  // Checked again under the mutex: clear_http_sessions moves the generation before it
  // empties the caches, so a store that passes here is emptied after.
  if (generation_snapshot != pool.generation()) return;
  // The age runs from the moment of storing, after the login has finished.
  Entry entry{std::string(strip_trailing_slashes(base_url)), std::move(token), pool.clock().now()};
  auto it = tokens_.find(account_id);
  if (it == tokens_.end()) {
    tokens_.emplace(std::string(account_id), std::move(entry));
  } else {
    it->second = std::move(entry);  // the old token is wiped by the assignment
  }
}

void ServerTokenCache::drop_account(std::string_view account_id) {
  MutexLock lock(mu_);
  if (auto it = tokens_.find(account_id); it != tokens_.end()) tokens_.erase(it);
}

void ServerTokenCache::drop_all() {
  MutexLock lock(mu_);
  tokens_.clear();
}

std::optional<SecretString> cached_session_token(const http::HttpSessionPool& pool,
                                                 std::string_view account_id,
                                                 std::string_view base_url) {
  return pool.cache<ServerTokenCache>().find(account_id, base_url, pool.clock().now());
}

void store_session_token(http::HttpSessionPool& pool, std::string_view account_id,
                         std::string_view base_url, SecretString token,
                         std::uint64_t generation_snapshot) {
  pool.cache<ServerTokenCache>().store(pool, account_id, base_url, std::move(token),
                                       generation_snapshot);
}

}  // namespace corvane::net::server_api
