// The outbox sender: one pass drains every item that may be sent, oldest first, through
// its account's channel (SMTP for IMAP/SMTP accounts, JMAP submission with the REST send
// as fall-back for our server's accounts, JMAP for JMAP accounts, nothing for the demo
// account), records failures and keeps the retry schedule.
//
// flush_outbox is the one entry point: the synchronisation scheduler calls it after each
// pass, the commands after queueing and on demand. The passes of one account are
// serialised by a lock of that account (a second caller waits, then makes its own pass).
// The locks and the retry gate (item id -> earliest next try, on the session pool's
// monotonic clock) are kept with the store (storage::DbState::companion) and live in
// memory only, so after a restart every pending item is tried at the first pass.
//
// Thread-safety: any thread may call flush_outbox at any time; it blocks until its pass
// has ended. No database lock is held across network work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "mail/outgoing/build_message.h"
#include "mail/outgoing/outbox_item.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::send {

struct FlushCounts {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const FlushCounts&, const FlushCounts&) = default;
};

// The delay before the next try of an item that failed with `attempts_before` earlier
// failures: 30 s, 90 s, 240 s, then 600 s.
std::chrono::seconds outbox_retry_delay(std::int32_t attempts_before);

// One pass. Returns (0, 0) at once, touching neither lock nor database, while the store is
// locked, offline mode is on or db.outbox_pending is false. Emits "outbox:updated" with
// the number sent when anything was tried; never "mail:updated" (the callers do). Fails
// only when the pending items, an account or a vault entry cannot be read; items handled
// before keep their outcome.
//
// A failure is stored in the UI language with its cause ("SMTP-Versand fehlgeschlagen über
// host:port: Anmeldung abgelehnt (535 …)"). An item sent in several copies records each
// accepted copy at once, and a retry sends only the others; a sent item's Sent copy and
// the removal of its row are one transaction.
//
// Each account's items are sent by a pass of that account's own: passes of one account run
// one after another, those of different accounts side by side, so a server that does not
// answer holds up no other account. Without `account_id` every account with waiting items
// gets its pass, all at once, and the call returns when all have ended.
struct FlushOptions {
  // Only this account's items.
  std::optional<std::string> account_id;
  // The user asked for the pass (flush_outbox_now): items that failed kOutboxMaxAttempts
  // times are tried once more, at once.
  bool retry_exhausted = false;
  // Ends every wait on a server (the program is quitting): the item being sent stays
  // queued as it was, not counted as a failed try, and the pass ends there.
  std::stop_token stop;

  static FlushOptions of_account(std::string id, std::stop_token stop = {}) {
    FlushOptions options;
    options.account_id = std::move(id);
    options.stop = std::move(stop);
    return options;
  }
  static FlushOptions asked_by_user(std::stop_token stop = {}) {
    FlushOptions options;
    options.retry_exhausted = true;
    options.stop = std::move(stop);
    return options;
  }
};
[[nodiscard]] Result<FlushCounts> flush_outbox(runtime::DesktopServices& desktop,
                                               storage::DbState& db,
                                               storage::CredentialVault& vault,
                                               net::http::HttpSessionPool& sessions,
                                               const FlushOptions& options = {});

// Starts a pass for every account with waiting items whose background pass is not queued
// or running already, each through `spawn`, and returns at once: what follows a
// synchronisation, so that neither the synchronisation's answer nor the scheduler's pass
// waits for a server. `spawn` must keep the state the task uses alive until it has run
// (the app's background task group) and hand the task the stop token its pass obeys. A
// pass that sent something emits "mail:updated".
using OutboxTask = std::function<void(std::stop_token)>;
void start_outbox_flushes(runtime::DesktopServices& desktop, storage::DbState& db,
                          storage::CredentialVault& vault, net::http::HttpSessionPool& sessions,
                          const std::function<void(OutboxTask)>& spawn);

// The Message-ID of every transmission of the item and of its local Sent copy:
// "<{item id}@{kOutgoingLocalDomain}>".
std::string outbox_message_id(const mail::OutboxItem& item);

// The References of a reply (RFC 5322 3.6.4): the References of the message it answers,
// as stored with the account's copy of it (or that message's one In-Reply-To id when it
// has no References), followed by that message's Message-ID; only the Message-ID when the
// message is not stored. None for an item that answers nothing.
std::optional<std::vector<std::string>> reply_references(storage::DbState& db,
                                                         const mail::OutboxItem& item);

// One transmission of an item: the message bytes and the bare addresses they go to.
struct OutgoingTransmission {
  std::vector<std::string> recipients;
  std::string bytes;
};

// Every transmission of `item` from `account`, with the item's Message-ID, signed and/or
// encrypted as its send options ask (crypto/outgoing_protection.h): one for all
// recipients, or, when encrypting with Bcc recipients, one for To and Cc and one per Bcc
// address, dated by `clock`'s wall time. All are built before any is sent, so a missing key sends nothing; a message
// that asks for protection never goes out without it.
[[nodiscard]] Result<std::vector<OutgoingTransmission>> prepare_outgoing_transmissions(
    storage::DbState& db, storage::CredentialVault& vault, const accounts::Account& account,
    const mail::OutboxItem& item, const runtime::Clock& clock);

// The preview text of a locally made message: the text cut at every run of white space,
// the pieces joined with single blanks, the first 150 characters of that.
std::string outgoing_snippet(std::string_view text_body);

}  // namespace corvane::send
