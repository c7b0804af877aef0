// The queue of mail changes that still have to reach the account's server: flag changes,
// deletions, moves and labels of single messages, and the folder-wide changes (a folder
// marked read, a folder emptied), one ordered list per account, kept in the table
// mail_change_queue so that a change made while the link is down or offline mode is on
// survives a restart.
//
// A command changes the store first and then queues the change; a sender takes the
// account's entries in the order they were queued, one at a time, and drops each once the
// server has confirmed it or refused it. A refusal is reported as a "sync:progress" event
// of phase "error" naming the change; a failure in transport (or a login that does not
// come through, or a vault that cannot be read) keeps the entry and every one after
// it, and the sender tries again after a back-off on the services' clock (5 s, doubled
// per failure, at most 15 min). A new change of the account, or offline mode switched off,
// ends that pause at once (start_change_sender); a try so brought about that fails too
// does not lengthen the next pause. The synchronisation sends the queue before it reads
// the server, and leaves alone what a queued change still holds (see load_pending_holds).
//
// Offline mode stops the sender before it contacts anyone, also when it is switched on
// while the sender is at work (the change on its way ends, the rest wait; no failure is
// counted); the entries wait until offline mode is switched off (resume_change_senders)
// or the next synchronisation pass. The entries of an account that is gone, of the demo
// account, or of one without a password in the vault are dropped unsent (such changes
// stay local), whether offline mode is on or not.
// Thread-safe; every function blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/write_back.h"
#include "runtime/sync.h"
#include "storage/db_state.h"

namespace corvane::storage {
class Connection;
}

namespace corvane::mail {

enum class QueuedChangeKind { kFlags, kDelete, kMove, kLabels, kFolderRead, kFolderEmpty };

struct QueuedChange {
  std::int64_t seq = 0;  // the queue's order (assigned when queued)
  std::string account_id;
  std::string message_id;
  QueuedChangeKind kind = QueuedChangeKind::kFlags;
  // Where the message was on the server when the change was made.
  std::string folder_id;
  std::string folder_remote_id;
  std::string remote_uid;
  // kFlags: the flags to set (absent: untouched).
  std::optional<bool> seen;
  std::optional<bool> flagged;
  // kMove: the target folder, and the Message-ID that finds the message there when the
  // server reports no new UID.
  std::string target_folder_id;
  std::string target_remote_id;
  std::string message_id_header;
  // kLabels (JMAP accounts only; labels of other kinds stay local): the keyword patch
  // from the labels before the change to those after it.
  nlohmann::json keywords = nlohmann::json::object();
  // kFolderRead and kFolderEmpty (message_id and remote_uid empty): on JMAP the e-mail ids
  // still to change (those the store knew).
  std::vector<std::string> email_ids;
  // kFolderRead and kFolderEmpty on IMAP: the highest UID the store knew in the folder when
  // the change was made (0: none) and the folder's UIDVALIDITY then. The server changes the
  // UIDs up to it, never mail that arrived later; entries queued without it (by earlier
  // versions) change the whole server mailbox.
  std::optional<std::uint64_t> max_uid;
  std::optional<std::uint32_t> uid_validity;
  int attempts = 0;
};

// Queues `change` behind the account's other entries (on `conn`, so it may share the
// transaction of the local change).
Status enqueue_change(storage::Connection& conn, const QueuedChange& change);
Status enqueue_change(storage::DbState& db, const QueuedChange& change);

// The account's entries in queue order.
Result<std::vector<QueuedChange>> load_queued_changes(storage::DbState& db,
                                                      const std::string& account_id);
// The number of entries of the account (all accounts when empty).
Result<std::int64_t> count_queued_changes(storage::DbState& db, const std::string& account_id = {});

// Whether a queued move of the message waits for the server.
Result<bool> has_queued_move(storage::DbState& db, const std::string& message_id);

// What the queue holds in one folder: the messages with a change on the way (the
// synchronisation does not overwrite their flags nor remove them), and the server UIDs of
// the folder that a queued deletion or move takes away (the synchronisation does not
// fetch them again). A queued folder-wide change holds the whole folder: marking it read
// every message's flags, emptying it also every UID (up to the entry's highest UID where
// it names one).
struct PendingHolds {
  std::set<std::string> message_ids;
  std::set<std::string> uids;
  bool all_flags = false;
  bool all_uids = false;
  std::uint64_t uids_up_to = 0;  // every numeric UID up to this one is on its way out

  // Whether the stored message keeps its local state.
  bool keeps(const std::string& message_id) const;
  // Whether the server UID is on its way out and is not fetched again.
  bool takes_away(std::string_view uid) const;
};
Result<PendingHolds> load_pending_holds(storage::DbState& db, const std::string& folder_id);

// Sends the account's entries in order until the queue is empty, an entry fails in
// transport, offline mode is on, or `stop` is requested. Waits while another sender of
// the account is at work. Returns true when the queue of the account is empty.
Result<bool> send_queued_changes(const MailServices& services, const std::string& account_id,
                                 std::stop_token stop = {});

// Starts the account's sender as a detached task, unless one runs already (it then goes
// over the queue once more before it ends, and one in its retry pause tries again now).
// The task retries with the back-off above until the queue is empty, offline mode is on
// or the services' stop is requested.
void start_change_sender(const MailServices& services, const std::string& account_id);

// Starts the sender of every account with queued changes: offline mode was switched off,
// and what waited for that goes now rather than with the next synchronisation pass.
void resume_change_senders(const MailServices& services);

// The pause before the next try after `failures` failed sends in a row (1, 2, ...).
std::chrono::seconds change_retry_delay(int failures);

// A queued move's provisional uid gives way to the message's place once the move is
// settled (or undone): the later entries of the message that name `old_uid` name the
// folder and UID instead.
Status rewrite_queued_uid(storage::DbState& db, const std::string& message_id,
                          const std::string& old_uid, const std::string& folder_id,
                          const std::string& folder_remote_id, const std::string& uid);

// The account's sender lock: while it is held no queued change of the account is on its
// way (one per account of the store). Empty when `stop` was requested first.
using ChangeQueueLock = runtime::KeyedMutex<std::string>::Guard;
std::optional<ChangeQueueLock> lock_change_queue(storage::DbState& db,
                                                 const std::string& account_id,
                                                 std::stop_token stop = {});

// Runs a locally made move's server step now, or queues it; provided by message_moves.
struct MoveEntryOutcome {
  enum class Kind { kDone, kRetry, kRefused } kind = Kind::kDone;
  std::optional<Error> error;  // kRetry and kRefused
};
MoveEntryOutcome send_queued_move(const MailServices& services,
                                  const accounts::Account& account, std::string_view password,
                                  const QueuedChange& change);

}  // namespace corvane::mail
