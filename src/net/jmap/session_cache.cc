/*
 * Keeps one JMAP session per account in memory and gives out copies until they are too old. Stores
 * and lookups both take the time from the pool's clock, so ages are comparable. A store also
 * carries the pool generation its caller saw earlier, so a session discovered before a clearing
 * can't return after it.
 */
#include "net/jmap/session_cache.h"

#include <chrono>

namespace corvane::net::jmap {

std::optional<JmapSession> JmapSessionCache::find(std::string_view account_id,
                                                  runtime::Clock::TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(account_id);
  if (it == sessions_.end()) return std::nullopt;
  // Whole seconds, rounded down; an age equal to the limit is already stale.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored_at);
  if (age >= http::kSessionMaxAge) return std::nullopt;  // stale entries stay until replaced
  return it->second.session;
}

void JmapSessionCache::store(const http::HttpSessionPool& pool, std::string_view account_id,
                             JmapSession session, std::uint64_t generation_snapshot) {
  // Spares the lock when the sessions were cleared during discovery: with snapshot 5 and a
  // generation now at 6, the session is discarded.
  if (generation_snapshot != pool.generation()) return;
  std::lock_guard lock(mu_);
  // Checked again under the mutex: clear_http_sessions moves the generation before it
  // empties the caches, so a store that passes here is emptied after.
  if (generation_snapshot != pool.generation()) return;
  Entry entry{std::move(session), pool.clock().now()};
  auto it = sessions_.find(account_id);
  if (it == sessions_.end()) {
    sessions_.emplace(std::string(account_id), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

void JmapSessionCache::drop_account(std::string_view account_id) {
  std::lock_guard lock(mu_);
  // Looked up by string_view and erased by iterator, so no key string is built; an unknown account
  // is ignored.
  if (auto it = sessions_.find(account_id); it != sessions_.end()) sessions_.erase(it);
}

void JmapSessionCache::drop_all() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::optional<JmapSession> cached_jmap_session(const http::HttpSessionPool& pool,
                                               std::string_view account_id) {
  return pool.cache<JmapSessionCache>().find(account_id, pool.clock().now());
}

void store_jmap_session(http::HttpSessionPool& pool, std::string_view account_id,
                        JmapSession session, std::uint64_t generation_snapshot) {
  pool.cache<JmapSessionCache>().store(pool, account_id, std::move(session), generation_snapshot);
}

}  // namespace corvane::net::jmap
