// Our server's session tokens, kept per account in the HTTP session pool together with
// the base URL they were issued for, reused while younger than net::http::kSessionMaxAge.
// Tokens are wiped when their entry is replaced or dropped. Thread-safe; the mutex is
// held only for the map.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/secret.h"
#include "net/http/session_pool.h"
#include "runtime/clock.h"

namespace corvane::net::server_api {

struct ServerSession {
  std::string base_url;  // normalised, no trailing "/"
  SecretString token;
};

class ServerTokenCache final : public http::AccountSessionCache {
 public:
  std::optional<SecretString> find(std::string_view account_id, std::string_view base_url,
                                   runtime::Clock::TimePoint now) const;
  // Stores the token unless `pool`'s generation moved since `generation_snapshot`.
  void store(const http::HttpSessionPool& pool, std::string_view account_id,
             std::string_view base_url, SecretString token, std::uint64_t generation_snapshot);
  void drop_account(std::string_view account_id) override;
  void drop_all() override;

 private:
  struct Entry {
    std::string base_url;  // normalised, no trailing "/"
    SecretString token;
    runtime::Clock::TimePoint stored_at;
  };
  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> tokens_ GUARDED_BY(mu_);
};

// The account's token when it was stored for this base URL less than kSessionMaxAge ago.
std::optional<SecretString> cached_session_token(const http::HttpSessionPool& pool,
                                                 std::string_view account_id,
                                                 std::string_view base_url);
// Stores the token unless the pool's generation moved since `generation_snapshot`.
void store_session_token(http::HttpSessionPool& pool, std::string_view account_id,
                         std::string_view base_url, SecretString token,
                         std::uint64_t generation_snapshot);

}  // namespace corvane::net::server_api
