// The JMAP sessions kept per account in the HTTP session pool, reused while younger than
// net::http::kSessionMaxAge. Thread-safe; the mutex is held only for the map.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/session_pool.h"
#include "net/jmap/jmap_types.h"
#include "runtime/clock.h"

namespace corvane::net::jmap {

class JmapSessionCache final : public http::AccountSessionCache {
 public:
  std::optional<JmapSession> find(std::string_view account_id, runtime::Clock::TimePoint now) const;
  // Stores the session unless `pool`'s generation moved since `generation_snapshot`.
  void store(const http::HttpSessionPool& pool, std::string_view account_id, JmapSession session,
             std::uint64_t generation_snapshot);
  void drop_account(std::string_view account_id) override;
  void drop_all() override;

 private:
  struct Entry {
    JmapSession session;
    runtime::Clock::TimePoint stored_at;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_;  // GUARDED_BY(mu_)
};

// The account's session when it was stored less than kSessionMaxAge ago.
std::optional<JmapSession> cached_jmap_session(const http::HttpSessionPool& pool,
                                               std::string_view account_id);
// Stores the session unless the pool's generation moved since `generation_snapshot`.
void store_jmap_session(http::HttpSessionPool& pool, std::string_view account_id,
                        JmapSession session, std::uint64_t generation_snapshot);

}  // namespace corvane::net::jmap
