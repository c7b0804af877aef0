// The mail synchronisation of one IMAP account: over one connection of its own, every
// selectable folder's window of newest messages is compared with the local copies; the
// server's read and flagged state is copied onto known messages and the unknown ones are
// downloaded, parsed and stored in one batch per folder. The store follows what the
// server removed: stored server messages that the folder no longer has (inside the window
// the flags FETCH tells, older ones one UID SEARCH per folder) and folders that the
// listing no longer has leave the store; with CONDSTORE the older stored messages get the
// flags changed since the last pass (CHANGEDSINCE). Nothing is written to the server.
//
// Blocking; call from a task, never while holding the database slot. Thread-safe in the
// sense that runs for different accounts may overlap; the caller serialises runs of one
// account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/imap/folders.h"
#include "net/imap/session.h"

namespace corvane::sync {

// kv_settings key under which a folder's last UIDVALIDITY is kept (decimal text).
inline constexpr const char* kUidValidityKeyPrefix = "imap_uidvalidity:";
std::string uid_validity_key(std::string_view folder_id);
// kv_settings key through which a write-back asks for a folder to be fetched anew ("1"):
// the next run removes the folder's server messages, fetches its window again and then
// removes the key.
inline constexpr const char* kFullResyncKeyPrefix = "imap_full_resync:";
std::string full_resync_key(std::string_view folder_id);

// How many of a folder's newest messages are examined: inbox 80; sent, drafts and
// archive 40; any other special use 20.
std::size_t imap_sync_window(std::string_view special_use);

struct ImapSyncOptions {
  // How the connection is made (clock, test CA, stop token, resolver).
  net::imap::ImapConnectOptions connect;
  // Benchmarks only: every folder's window; 0 keeps imap_sync_window.
  std::size_t window_override = 0;
  // The wall time of a message without a readable Date; null: the system clock.
  const runtime::Clock* clock = nullptr;
  // Told as each folder begins: its place in the server's listing (from 1), the length
  // of the listing and the folder. Empty: nobody is told.
  std::function<void(std::size_t index, std::size_t count, const net::imap::ImapFolder& folder)>
      on_folder = {};
};

struct ImapSyncResult {
  // Newly stored, unread messages in folders of special use "inbox".
  std::int64_t new_messages = 0;
  // Folders this run left out (see below); each is logged with the step that failed.
  std::size_t skipped_folders = 0;
};

// Synchronises the account's folders and returns the number of newly stored, unread
// messages in folders of special use "inbox", and how many folders it skipped.
//
// Fails (and ends the run) on: the connection settings ("IMAP-Host fehlt"), connecting,
// LOGIN, the folder listing, writing a folder row, storing a batch, or reconnecting after
// a folder broke the connection. Logged, the folder skipped and counted in
// skipped_folders: SELECT, the flags FETCH, the local flags, the flag update, emptying a
// folder the server has empty, the UIDVALIDITY and full-resync bookkeeping, and following
// the server's removals when that broke the connection. Dropped, the folder's
// fetching ended (what was fetched is still stored): a fetch whose connection broke.
// Dropped, the message skipped and the next UID fetched (over a fresh connection where
// needed): a fault of that message (net::imap::is_message_fetch_failure: too large,
// logged with its UID and size; a literal that stopped coming; a refused or oversized
// answer), an empty or unparsable message.
//
// A folder that the listing no longer has goes with its server messages; one that holds
// messages of our own ("local-" uids) stays for them as a folder of this device (remote id
// "local-folder-<id>"). An empty LIST answer removes nothing.
//
// When a folder's UIDVALIDITY differs from the one kept for it, or a write-back asked for
// the folder to be fetched anew (full_resync_key), its messages mirrored from the server
// (every remote uid not beginning "local-") are removed first, so the window is fetched
// again instead of being matched by UIDs that now name other messages.
//
// Locking the store stops the run at the next folder, message or store step; the result
// is the count reached so far.
Result<ImapSyncResult> sync_imap_account(storage::DbState& db, storage::CredentialVault& vault,
                                         const accounts::Account& account,
                                         std::string_view password,
                                         const ImapSyncOptions& options = {});

}  // namespace corvane::sync
