// The IMAP session pool: at most one idle, logged-in session per account, reused by the
// next folder or message operation of that account.
//
// A session younger than 12 s is handed out as it is; one from 12 s up to and including
// 75 s is probed with NOOP first; an older one is closed. At most 16 sessions are kept.
// There is no timer: stale sessions go at the next checkout or return.
//
// The pool reads an account's password through its PasswordSource, and only when it has
// to log in on a fresh connection.
//
// Thread-safe. The pool lock is held only for map operations, never across network I/O;
// clear_imap_pool and close_account_imap_session never wait for it (when it is busy, a
// detached task finishes the job as soon as it is free). A session checked out before a
// clear (or before its account was closed) is not taken back afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/secret.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/sync.h"
#include "net/imap/session.h"

namespace corvane::net::imap {

inline constexpr auto kPoolReuseWithoutProbe = std::chrono::seconds(12);
inline constexpr auto kPoolMaxIdle = std::chrono::seconds(75);
inline constexpr std::size_t kPoolMaxEntries = 16;

// The password of an account (entry name: the account id), or the reason it is missing.
// The program reads them from the credential vault (storage::vault_password_source).
using PasswordSource =
    std::function<Result<SecretString>(std::string_view account_id)>;

// A session taken out of the pool; belongs to its holder alone until it is returned with
// return_imap_session or dropped.
struct PooledSession {
  ImapSession session;
  bool reused = false;  // came from the pool rather than a fresh login
  // Where it was checked out: a return from an older pool or account epoch is dropped.
  std::uint64_t pool_epoch = 0;
  std::uint64_t account_epoch = 0;
};

class ImapSessionPool {
 public:
  struct Options {
    runtime::Clock* clock = nullptr;        // nullptr: the system clock
    runtime::Executor* executor = nullptr;  // for deferred clears; nullptr: the default one
    ImapConnectOptions connect;             // how fresh sessions connect
  };

  explicit ImapSessionPool(PasswordSource passwords);
  ImapSessionPool(PasswordSource passwords, Options options);
  ~ImapSessionPool();
  ImapSessionPool(const ImapSessionPool&) = delete;
  ImapSessionPool& operator=(const ImapSessionPool&) = delete;

  // The account's pooled session (probed when middle-aged), else a fresh connection and
  // login. Failures: "IMAP-Host fehlt", the password source's error, or the connect and
  // LOGIN texts of the session layer. A failed probe only leads to a fresh connection.
  // A stop request on `stop` ends every wait of the checkout, and of the session while
  // the caller holds it, with Error::cancelled().
  Result<PooledSession> checkout_imap_session(const ImapAccount& account,
                                              std::stop_token stop = {});
  // Keeps the session for its account, or drops it (stale epoch, pool full).
  void return_imap_session(const std::string& account_id, PooledSession session);
  // Drops the account's idle session; sessions of it that are out now are not taken back.
  void close_account_imap_session(const std::string& account_id);
  // Drops every idle session; sessions that are out now are not taken back.
  void clear_imap_pool();

  // Idle sessions right now (tests and diagnostics).
  std::size_t idle_count() const;
  // How this pool's fresh sessions connect; a one-off check connection uses the same.
  const ImapConnectOptions& connect_options() const;
  // Tests only: holds the pool lock, as a checkout or return does, until the permit goes.
  runtime::Permit lock_for_testing();

  // Runs `op(ImapSession&) -> Result<T>` on a pooled session of the account, selecting
  // `mailbox` first unless the session has it selected. Every failed session is dropped.
  // At most two attempts: a second one, on a fresh connection, only when a reused session
  // failed in transport before the server answered any command of the operation (the
  // connection died while it was pooled). Once a tagged reply came, a step may have taken
  // effect and repeating it could do it twice, so the failure is the result. `op` may run
  // twice, then; it can tell the second run by state it keeps itself. `stop` as for
  // checkout_imap_session; a cancelled operation is not tried again.
  template <class F>
  auto run(const ImapAccount& account, std::optional<std::string_view> mailbox, F&& op,
           std::stop_token stop = {}) -> std::invoke_result_t<F&, ImapSession&>;

 private:
  struct State;
  runtime::Clock& clock() const;
  std::shared_ptr<State> state_;
};

template <class F>
auto ImapSessionPool::run(const ImapAccount& account, std::optional<std::string_view> mailbox,
                          F&& op, std::stop_token stop)
    -> std::invoke_result_t<F&, ImapSession&> {
  using R = std::invoke_result_t<F&, ImapSession&>;
  for (int attempt = 1;; ++attempt) {
    auto checked_out = checkout_imap_session(account, stop);
    if (!checked_out.ok()) return R(std::move(checked_out).error());
    PooledSession pooled = std::move(checked_out).value();
    const std::uint64_t replies_before = pooled.session.tagged_replies;
    auto may_retry = [&](const Error& e) {
      return pooled.reused && attempt == 1 && e.kind() == ErrorKind::kTransport &&
             pooled.session.tagged_replies == replies_before;
    };
    Status selected = ok_status();
    if (mailbox && pooled.session.selected_mailbox != *mailbox) {
      auto info = imap_select(pooled.session, *mailbox);
      if (info.ok()) {
        pooled.session.selected_mailbox = std::string(*mailbox);
      } else {
        selected = std::move(info).error();
      }
    }
    if (selected.ok()) {
      R result = op(pooled.session);
      if (result.ok()) {
        return_imap_session(account.id, std::move(pooled));
        return result;
      }
      if (!may_retry(result.error())) return result;
    } else if (!may_retry(selected.error())) {
      return R(std::move(selected).error());
    }
    // The pooled connection was closed while it waited: one more try on a fresh
    // connection (the failed session is dropped here).
  }
}

}  // namespace corvane::net::imap
