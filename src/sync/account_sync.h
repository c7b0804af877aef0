// The synchronisation of one account: its folders, messages and groupware data against its
// servers. run_account_sync is the one entry for every caller (the scheduler, the sync
// commands, the first synchronisation of a new account); runs for one account id never
// overlap, whoever starts them, while runs for different accounts proceed in parallel.
//
// Blocking; may be called from any thread, never while holding the database slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/imap/session.h"
#include "net/http/session_pool.h"

namespace corvane::sync {

// The payload of "sync:progress". Its texts are German only, but for the count of folders
// a run skipped ("n Ordner nicht synchronisiert" / "n folders not synchronised"), which
// follows the UI language.
struct SyncProgress {
  std::string account_id;
  std::string phase;  // "syncing", "done" or "error"
  std::string message;
  std::int64_t new_messages = 0;  // 0 unless "done"
};

// {"accountId", "phase", "message", "newMessages"} in this order.
nlohmann::ordered_json sync_progress_to_json(const SyncProgress& progress);
void emit_sync_progress(runtime::DesktopServices& desktop, const SyncProgress& progress);

// UPDATE accounts SET last_sync_utc = COALESCE(?2, last_sync_utc), last_error = ?3: an
// absent time keeps the stored one, an absent error clears it. The locked-store text while
// no connection is open.
Status update_account_sync_status(storage::DbState& db, std::string_view account_id,
                                  const std::optional<std::string>& last_sync_utc,
                                  const std::optional<std::string>& last_error);

// "Zugangsdaten für <email> nicht im Tresor gefunden. Bitte Konto neu verbinden."
Error credentials_missing_error(std::string_view email);

// What a run needs besides the account id. Every reference must outlive the run.
struct AccountSyncContext {
  runtime::DesktopServices& desktop;  // only for "sync:progress"
  storage::DbState& db;
  storage::CredentialVault& vault;
  net::http::HttpSessionPool& sessions;
  // How IMAP connections are made (the pool's options: clock, test CA, resolver); the
  // run's stop token replaces the one in it.
  net::imap::ImapConnectOptions imap_connect;
  // The wall clock of last_sync_utc and the monotonic one of the CalDAV/CardDAV refresh
  // interval; null: the system clock.
  runtime::Clock* clock = nullptr;
  // Sends the account's queued message changes (mail/change_queue.h) before the run reads
  // the server, so that what the user changed is there first; empty: none are sent.
  std::function<void(const std::string& account_id, std::stop_token)> send_queued_changes = {};
  // Whether the start of each IMAP folder is told as one more "syncing" event,
  // "Synchronisiere <email> ... Ordner <i> von <n>: <name>", between the run's first
  // "syncing" and its end: the first synchronisation of a new account fetches every
  // folder's window at once, and its user waits for it.
  bool report_folders = false;
};

// Synchronises the account and returns the number of new unread inbox messages.
//
// Waits for the account's lock first (one per account of the store, kept with it; a stop
// request ends the wait: Error::cancelled()).
// Returns 0 without any event for a locked store, an unknown, disabled or demo account
// and offline mode. Otherwise emits "syncing", then exactly one of "done" (with the count)
// and "error" (with the failure's text); a vault failure or a missing password ends the
// run with "error" as well, but leaves the account row alone. A failed kind-specific
// synchronisation is kept as the account's last_error; a successful one sets
// last_sync_utc and clears it, unless folders were skipped: then "done" says "<email> –
// n Ordner nicht synchronisiert" instead of "<email> aktuell" (after the count of new
// messages when there are any), and last_error keeps that text. A stopped run (a stop
// request during the synchronisation or the CalDAV/CardDAV refresh after it) ends with
// "error" and Error::cancelled() and leaves the account row alone. Kinds whose synchronisation is not built here fail with
// "not implemented: <step>".
Result<std::int64_t> run_account_sync(const AccountSyncContext& ctx, std::string_view account_id,
                                      std::stop_token stop = {});

}  // namespace corvane::sync
