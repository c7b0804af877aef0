#include "mail/change_queue.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/secret.h"
#include "mail/folder_changes.h"
#include "mail/message_changes.h"
#include "runtime/sync.h"
#include "storage/database.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "net/imap/messages.h"
#include "net/imap/pool.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"

namespace corvane::mail {
namespace {

using nlohmann::json;
using storage::Connection;
using storage::Statement;

const char* kind_text(QueuedChangeKind kind) {
  switch (kind) {
    case QueuedChangeKind::kFlags:
      return "flags";
    case QueuedChangeKind::kDelete:
      return "delete";
    case QueuedChangeKind::kMove:
      return "move";
    case QueuedChangeKind::kLabels:
      return "labels";
    case QueuedChangeKind::kFolderRead:
      return "folder_read";
    case QueuedChangeKind::kFolderEmpty:
      return "folder_empty";
  }
  return "flags";
}

std::optional<QueuedChangeKind> kind_from_text(std::string_view text) {
  if (text == "flags") return QueuedChangeKind::kFlags;
  if (text == "delete") return QueuedChangeKind::kDelete;
  if (text == "move") return QueuedChangeKind::kMove;
  if (text == "labels") return QueuedChangeKind::kLabels;
  if (text == "folder_read") return QueuedChangeKind::kFolderRead;
  if (text == "folder_empty") return QueuedChangeKind::kFolderEmpty;
  return std::nullopt;
}

std::string change_json(const QueuedChange& c) {
  json out = json::object();
  if (c.seen) out["seen"] = *c.seen;
  if (c.flagged) out["flagged"] = *c.flagged;
  if (c.kind == QueuedChangeKind::kMove) {
    out["targetFolderId"] = c.target_folder_id;
    out["targetRemoteId"] = c.target_remote_id;
    out["messageIdHeader"] = c.message_id_header;
  }
  if (c.kind == QueuedChangeKind::kLabels) out["keywords"] = c.keywords;
  if (c.kind == QueuedChangeKind::kFolderRead || c.kind == QueuedChangeKind::kFolderEmpty) {
    out["emailIds"] = c.email_ids;
    if (c.max_uid) out["maxUid"] = *c.max_uid;
    if (c.uid_validity) out["uidValidity"] = *c.uid_validity;
  }
  return out.dump();
}

bool is_folder_wide(QueuedChangeKind kind) {
  return kind == QueuedChangeKind::kFolderRead || kind == QueuedChangeKind::kFolderEmpty;
}


std::optional<bool> optional_bool(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

constexpr const char* kColumns =
    "seq, account_id, message_id, kind, folder_id, folder_remote_id, remote_uid, change_json, "
    "attempts";

// One row of kColumns; nothing for a row of a kind this version does not know.
std::optional<QueuedChange> read_row(const Statement& stmt) {
  std::optional<QueuedChangeKind> kind = kind_from_text(stmt.column_text(3));
  if (!kind) return std::nullopt;
  QueuedChange c;
  c.seq = stmt.column_int64(0);
  c.account_id = std::string(stmt.column_text(1));
  c.message_id = std::string(stmt.column_text(2));
  c.kind = *kind;
  c.folder_id = std::string(stmt.column_text(4));
  c.folder_remote_id = std::string(stmt.column_text(5));
  c.remote_uid = std::string(stmt.column_text(6));
  Result<json> parsed = corvane::json::parse_strict(stmt.column_text(7));
  const json details = parsed.ok() && parsed->is_object() ? *parsed : json::object();
  c.seen = optional_bool(details, "seen");
  c.flagged = optional_bool(details, "flagged");
  c.target_folder_id = text_of(details, "targetFolderId");
  c.target_remote_id = text_of(details, "targetRemoteId");
  c.message_id_header = text_of(details, "messageIdHeader");
  if (auto it = details.find("keywords"); it != details.end() && it->is_object()) {
    c.keywords = *it;
  }
  if (auto it = details.find("emailIds"); it != details.end() && it->is_array()) {
    for (const json& id : *it) {
      if (id.is_string()) c.email_ids.push_back(id.get<std::string>());
    }
  }
  if (auto it = details.find("maxUid"); it != details.end() && it->is_number_unsigned()) {
    c.max_uid = it->get<std::uint64_t>();
  }
  if (auto it = details.find("uidValidity"); it != details.end() && it->is_number_unsigned() &&
                                              it->get<std::uint64_t>() <= UINT32_MAX) {
    c.uid_validity = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  c.attempts = static_cast<int>(stmt.column_int64(8));
  return c;
}

Result<std::optional<QueuedChange>> load_entry(storage::DbState& db, std::int64_t seq) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<QueuedChange>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string("SELECT ") + kColumns +
                                            " FROM mail_change_queue WHERE seq = ?1"));
    stmt.bind_int64(1, seq);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<QueuedChange>();
    return read_row(stmt);
  });
}

Status remove_entry(storage::DbState& db, std::int64_t seq) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("DELETE FROM mail_change_queue WHERE seq = ?1"));
    stmt.bind_int64(1, seq);
    return stmt.run();
  });
}

Status remove_account_entries(storage::DbState& db, const std::string& account_id) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("DELETE FROM mail_change_queue WHERE account_id = ?1"));
    stmt.bind_text(1, account_id);
    return stmt.run();
  });
}

// What is left of a folder-wide JMAP change after a batch went through: a retry goes on
// from there.
Status keep_remaining_ids(storage::DbState& db, QueuedChange& c, std::size_t done) {
  c.email_ids.erase(c.email_ids.begin(),
                    c.email_ids.begin() + static_cast<std::ptrdiff_t>(done));
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("UPDATE mail_change_queue SET change_json = ?2 "
                                            "WHERE seq = ?1"));
    stmt.bind_int64(1, c.seq).bind_text(2, change_json(c));
    return stmt.run();
  });
}

Status record_attempt(storage::DbState& db, std::int64_t seq, const std::string& why) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("UPDATE mail_change_queue SET attempts = attempts + 1, "
                                            "last_error = ?2 WHERE seq = ?1"));
    stmt.bind_int64(1, seq).bind_text(2, why);
    return stmt.run();
  });
}

// Failures that say nothing about the change itself: the link, a cut or garbled answer, a
// stop. The entry waits for the next try.
bool worth_retrying(const Error& e) {
  return e.kind() == ErrorKind::kTransport || e.kind() == ErrorKind::kMalformed ||
         e.kind() == ErrorKind::kCancelled;
}

MoveEntryOutcome outcome_of(Status status) {
  if (status.ok()) return {};
  const bool retry = worth_retrying(status.error());
  return {retry ? MoveEntryOutcome::Kind::kRetry : MoveEntryOutcome::Kind::kRefused,
          std::move(status).error()};
}

// A write by UID with the folder's stored UIDVALIDITY; a changed one marks the folder for
// a full resync (the UID names another message now, so the change is refused).
template <class F>
Status with_stored_validity(storage::DbState& db, const std::string& folder_id, F op) {
  Status done = op(stored_uid_validity(db, folder_id));
  if (!done.ok() && net::imap::is_uid_validity_changed(done.error())) {
    mark_folder_for_full_resync(db, folder_id);
  }
  return done;
}

MoveEntryOutcome send_imap_change(const MailServices& services, const accounts::Account& account,
                                  const QueuedChange& c, std::stop_token stop) {
  const net::imap::ImapAccount imap = accounts::imap_account(account);
  // A login that does not come through (a password changed on the server meanwhile, a
  // server that is busy) is no answer to the change: it waits.
  {
    auto session = services.imap_pool->checkout_imap_session(imap, stop);
    if (!session.ok()) {
      return {MoveEntryOutcome::Kind::kRetry, std::move(session).error()};
    }
    services.imap_pool->return_imap_session(account.id, std::move(*session));
  }
  if (c.kind == QueuedChangeKind::kFlags) {
    const net::imap::UidFlagChange change{c.seen, c.flagged};
    return outcome_of(with_stored_validity(
        *services.db, c.folder_id, [&](std::optional<std::uint32_t> validity) {
          return net::imap::imap_store_flags_checked(*services.imap_pool, imap,
                                                      c.folder_remote_id, validity, c.remote_uid,
                                                      change, stop);
        }));
  }
  if (is_folder_wide(c.kind)) {
    const bool empty = c.kind == QueuedChangeKind::kFolderEmpty;
    const char* flag = empty ? "\\Deleted" : "\\Seen";
    if (!c.max_uid) {
      // Queued by an earlier version, which kept no highest UID: the whole server mailbox.
      return outcome_of(net::imap::imap_flag_whole_mailbox(*services.imap_pool, imap,
                                                           c.folder_remote_id, flag, empty,
                                                           stop));
    }
    // Only what the user saw: the UIDs up to the highest one the store knew, and only while
    // they still name the same messages (an equal UIDVALIDITY).
    const std::optional<std::uint32_t> validity =
        c.uid_validity ? c.uid_validity : stored_uid_validity(*services.db, c.folder_id);
    Status done = net::imap::imap_flag_uids_up_to(*services.imap_pool, imap, c.folder_remote_id,
                                                  validity, *c.max_uid, flag, empty, stop);
    if (!done.ok() && net::imap::is_uid_validity_changed(done.error())) {
      mark_folder_for_full_resync(*services.db, c.folder_id);
    }
    return outcome_of(std::move(done));
  }
  if (c.kind != QueuedChangeKind::kDelete) return {};  // labels of IMAP accounts stay local
  return outcome_of(with_stored_validity(
      *services.db, c.folder_id, [&](std::optional<std::uint32_t> validity) {
        return net::imap::imap_delete_message_checked(*services.imap_pool, imap,
                                                       c.folder_remote_id, validity,
                                                       c.remote_uid, stop);
      }));
}

// A folder-wide change on JMAP: one Email/set per batch of ids, in order. What a batch
// changed stays done when a later one fails in transport. As with the detached road
// before, entries the server did not change (gone meanwhile) are no refusal of the whole;
// a refused call is.
MoveEntryOutcome send_jmap_folder_change(const MailServices& services,
                                         const accounts::Account& account,
                                         std::string_view password, QueuedChange c,
                                         std::stop_token stop) {
  const bool empty = c.kind == QueuedChangeKind::kFolderEmpty;
  const char* call_id = empty ? "delb" : "mr0";
  const net::AccountRef ref = account_ref(account, stop);
  while (!c.email_ids.empty()) {
    const std::size_t n = std::min(c.email_ids.size(), kJmapIdsPerRequest);
    const std::vector<std::string> batch(c.email_ids.begin(),
                                         c.email_ids.begin() + static_cast<std::ptrdiff_t>(n));
    json arguments;
    if (empty) {
      arguments = json{{"destroy", batch}};
    } else {
      json update = json::object();
      for (const std::string& id : batch) update[id] = json{{"keywords/$seen", true}};
      arguments = json{{"update", std::move(update)}};
    }
    Result<json> responses =
        net::jmap::send_email_set(*services.sessions, ref, password, std::move(arguments), call_id);
    if (!responses.ok()) return outcome_of(std::move(responses).error());
    if (auto found = net::jmap::find_method_response(*responses, call_id);
        found && found->first == "error") {
      return outcome_of(Error::message("JMAP Email/set Fehler: " + found->second.dump(),
                                       ErrorKind::kRefused));
    }
    advance_email_state(*services.db, account.id, *responses, call_id);
    if (Status kept = keep_remaining_ids(*services.db, c, n); !kept.ok()) {
      return {MoveEntryOutcome::Kind::kRetry, std::move(kept).error()};
    }
  }
  return {};
}

MoveEntryOutcome send_jmap_change(const MailServices& services, const accounts::Account& account,
                                  std::string_view password, const QueuedChange& c,
                                  std::stop_token stop) {
  switch (c.kind) {
    case QueuedChangeKind::kFlags:
      return outcome_of(
          send_jmap_flags(services, account, password, c.remote_uid, c.seen, c.flagged, stop));
    case QueuedChangeKind::kDelete:
      return outcome_of(
          destroy_jmap_email(*services.sessions, *services.db, account, password, c.remote_uid,
                             stop));
    case QueuedChangeKind::kLabels:
      return outcome_of(send_jmap_keywords(services, account, password, c.remote_uid,
                                           c.keywords, "lbl0", stop));
    case QueuedChangeKind::kFolderRead:
    case QueuedChangeKind::kFolderEmpty:
      return send_jmap_folder_change(services, account, password, c, stop);
    case QueuedChangeKind::kMove:
      break;
  }
  return {};
}

MoveEntryOutcome send_one(const MailServices& services, const accounts::Account& account,
                          std::string_view password, const QueuedChange& c,
                          std::stop_token stop) {
  if (c.kind == QueuedChangeKind::kMove) return send_queued_move(services, account, password, c);
  // A message with no server address any more (a move before it was settled without a
  // UID) has nothing the server could be told.
  if (!is_folder_wide(c.kind) && is_local_remote_id(c.remote_uid)) return {};
  switch (account.kind) {
    case accounts::AccountKind::kImapSmtp:
      if (!services.imap_pool) return {};
      return send_imap_change(services, account, c, stop);
    case accounts::AccountKind::kCorvane:
    case accounts::AccountKind::kJmap:
      if (!services.sessions) return {};
      return send_jmap_change(services, account, password, c, stop);
    case accounts::AccountKind::kDemo:
      break;
  }
  return {};
}

// The refusal as the windows hear of a synchronisation's failure.
void report_refusal(const MailServices& services, const QueuedChange& c, const Error& error) {
  spdlog::warn("the server refused a queued {} change for account {}: {}", kind_text(c.kind),
               c.account_id, error.text());
  if (services.desktop == nullptr) return;
  const bool german = storage::is_german_ui(*services.db);
  std::string what;
  switch (c.kind) {
    case QueuedChangeKind::kFlags:
      what = german ? "Markierung" : "flags";
      break;
    case QueuedChangeKind::kDelete:
      what = german ? "Löschen" : "deletion";
      break;
    case QueuedChangeKind::kMove:
      what = german ? "Verschieben" : "move";
      break;
    case QueuedChangeKind::kLabels:
      what = german ? "Labels" : "labels";
      break;
    case QueuedChangeKind::kFolderRead:
      what = german ? "Ordner gelesen" : "folder read";
      break;
    case QueuedChangeKind::kFolderEmpty:
      what = german ? "Ordner leeren" : "emptying the folder";
      break;
  }
  const std::string why = error.text(german);
  const std::string message =
      german ? "Änderung vom Server abgelehnt (" + what + "): " + why
             : "The server refused a change (" + what + "): " + why;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["accountId"] = c.account_id;
  payload["phase"] = "error";
  payload["message"] = message;
  payload["newMessages"] = 0;
  services.desktop->emit("sync:progress", payload);
}

// One sender per account at a time, so its entries go in order. Kept with the store, as
// long as it lives.
struct SenderLocks {
  runtime::KeyedMutex<std::string> locks;
};
runtime::KeyedMutex<std::string>& sender_locks(storage::DbState& db) {
  return db.companion<SenderLocks>()->locks;
}

enum class DrainEnd { kEmpty, kHeld, kFailed };

// The queue of one account, under its sender lock.
Result<DrainEnd> drain_account(const MailServices& services, const std::string& account_id,
                               std::stop_token stop) {
  storage::DbState& db = *services.db;
  if (db.locked.load()) return DrainEnd::kHeld;
  CV_ASSIGN_OR_RETURN(std::vector<QueuedChange> entries, load_queued_changes(db, account_id));
  if (entries.empty()) return DrainEnd::kEmpty;
  // Entries that never go to a server are dropped also while offline mode is on: dropping
  // them contacts no one, and nothing else would come back for them once it is off.
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account,
                      accounts::load_account(db, account_id));
  // Changes of an account that is gone, or of one that has no server, have nowhere to go.
  if (!account || account->kind == accounts::AccountKind::kDemo) {
    CV_RETURN_IF_ERROR(remove_account_entries(db, account_id));
    return DrainEnd::kEmpty;
  }
  if (!services.vault) return DrainEnd::kHeld;
  // Wiped whenever it goes.
  Result<std::optional<SecretString>> password = storage::vault_get_secret(*services.vault,
                                                                           account->id);
  if (!password.ok()) return offline_mode_on(db) ? DrainEnd::kHeld : DrainEnd::kFailed;
  // An account without a password in the vault keeps its changes local, as it always has.
  if (!password->has_value()) {
    CV_RETURN_IF_ERROR(remove_account_entries(db, account_id));
    return DrainEnd::kEmpty;
  }
  bool changed = false;
  DrainEnd end = DrainEnd::kEmpty;
  for (const QueuedChange& c : entries) {
    // Offline mode switched on meanwhile holds the rest before it contacts the server: a
    // wait the user asked for, not a failure that lengthens the back-off.
    if (stop.stop_requested() || db.locked.load() || offline_mode_on(db)) {
      end = DrainEnd::kHeld;
      break;
    }
    // A move ahead may have given this entry's message its UID in the target meanwhile.
    CV_ASSIGN_OR_RETURN(std::optional<QueuedChange> reread, load_entry(db, c.seq));
    if (!reread) continue;
    const QueuedChange& current = *reread;
    MoveEntryOutcome sent = send_one(services, *account, (*password)->view(), current, stop);
    if (sent.kind == MoveEntryOutcome::Kind::kRetry) {
      const std::string why = sent.error ? sent.error->text() : std::string();
      spdlog::info("a queued {} change for account {} waits: {}", kind_text(current.kind),
                   account_id, why);
      // The reason is in the log line above; an attempt not counted only retries sooner.
      (void)record_attempt(db, current.seq, why);
      end = DrainEnd::kFailed;
      break;
    }
    if (sent.kind == MoveEntryOutcome::Kind::kRefused && sent.error) {
      report_refusal(services, current, *sent.error);
    }
    CV_RETURN_IF_ERROR(remove_entry(db, current.seq));
    changed = changed || current.kind == QueuedChangeKind::kMove ||
              sent.kind == MoveEntryOutcome::Kind::kRefused;
  }
  if (changed) announce_mail_change(services, true);
  return end;
}

struct SenderRegistry {
  Mutex mu;
  std::set<std::string> running GUARDED_BY(mu);
  std::set<std::string> again GUARDED_BY(mu);
  // The retry pause of each sender that waits after a failed try; a stop requested on it
  // ends the pause early.
  std::map<std::string, std::stop_source> pauses GUARDED_BY(mu);
};

// Kept with the store, as long as it lives.
SenderRegistry& senders(storage::DbState& db) { return *db.companion<SenderRegistry>(); }

enum class PauseEnd { kElapsed, kWoken, kStopped };

// The pause after a failed try. A change queued meanwhile, or offline mode switched off,
// ends it: the user's new change should not wait out a back-off that an earlier failure
// earned. A change queued while the failed try was under way counts the same, as it was
// not part of that try.
PauseEnd pause_before_retry(const MailServices& services, runtime::Clock& clock,
                            const std::string& account_id, std::chrono::seconds delay) {
  SenderRegistry& r = senders(*services.db);
  std::stop_source pause;
  {
    MutexLock lock(r.mu);
    if (r.again.erase(account_id) > 0) return PauseEnd::kWoken;
    r.pauses.insert_or_assign(account_id, pause);
  }
  {
    std::stop_callback exit_ends_it(services.stop, [&pause] { pause.request_stop(); });
    (void)clock.sleep_for(delay, pause.get_token());
  }
  MutexLock lock(r.mu);
  r.pauses.erase(account_id);
  // The next try loads the queue afresh and takes along whatever woke the pause.
  const bool woken = r.again.erase(account_id) > 0;
  if (services.stop.stop_requested()) return PauseEnd::kStopped;
  return woken ? PauseEnd::kWoken : PauseEnd::kElapsed;
}

void run_sender(const MailServices& services, const std::string& account_id) {
  runtime::Clock& clock = services.clock ? *services.clock : runtime::system_clock();
  int failures = 0;
  bool woken = false;
  for (;;) {
    DrainEnd end = DrainEnd::kHeld;
    {
      auto guard = sender_locks(*services.db).lock(account_id, services.stop);
      if (guard) {
        Result<DrainEnd> drained = drain_account(services, account_id, services.stop);
        if (drained.ok()) {
          end = *drained;
        } else {
          spdlog::warn("the queued changes of account {} could not be sent: {}", account_id,
                       drained.error().text());
        }
      }
    }
    if (end == DrainEnd::kFailed && !services.stop.stop_requested()) {
      // A try that a new change brought about and that fails too does not lengthen the
      // pause: only failures in a row with nothing new in between do.
      if (!woken) ++failures;
      const PauseEnd paused =
          pause_before_retry(services, clock, account_id, change_retry_delay(failures));
      if (paused == PauseEnd::kStopped) break;
      woken = paused == PauseEnd::kWoken;
      continue;
    }
    woken = false;
    if (end == DrainEnd::kEmpty) failures = 0;
    SenderRegistry& r = senders(*services.db);
    MutexLock lock(r.mu);
    if (r.again.erase(account_id) > 0 && !services.stop.stop_requested()) continue;
    r.running.erase(account_id);
    return;
  }
  SenderRegistry& r = senders(*services.db);
  MutexLock lock(r.mu);
  r.running.erase(account_id);
  r.again.erase(account_id);
}

}  // namespace

Status enqueue_change(Connection& conn, const QueuedChange& c) {
  CV_ASSIGN_OR_RETURN(Statement stmt,
                      conn.prepare_cached("INSERT INTO mail_change_queue (account_id, message_id, "
                                          "kind, folder_id, folder_remote_id, remote_uid, "
                                          "change_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  stmt.bind_text(1, c.account_id)
      .bind_text(2, c.message_id)
      .bind_text(3, kind_text(c.kind))
      .bind_text(4, c.folder_id)
      .bind_text(5, c.folder_remote_id)
      .bind_text(6, c.remote_uid)
      .bind_text(7, change_json(c));
  return stmt.run();
}

Status enqueue_change(storage::DbState& db, const QueuedChange& change) {
  return db.with_connection([&](Connection& conn) { return enqueue_change(conn, change); });
}

Result<std::vector<QueuedChange>> load_queued_changes(storage::DbState& db,
                                                      const std::string& account_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<QueuedChange>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string("SELECT ") + kColumns +
                                            " FROM mail_change_queue WHERE account_id = ?1 "
                                            "ORDER BY seq"));
    stmt.bind_text(1, account_id);
    std::vector<QueuedChange> out;
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      if (auto c = read_row(stmt)) out.push_back(std::move(*c));
    }
    return out;
  });
}

Result<std::int64_t> count_queued_changes(storage::DbState& db, const std::string& account_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::int64_t> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("SELECT COUNT(*) FROM mail_change_queue WHERE "
                                            "?1 = '' OR account_id = ?1"));
    stmt.bind_text(1, account_id);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    return row ? stmt.column_int64(0) : 0;
  });
}

Result<bool> has_queued_move(storage::DbState& db, const std::string& message_id) {
  return db.with_connection([&](Connection& conn) -> Result<bool> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("SELECT 1 FROM mail_change_queue WHERE "
                                            "message_id = ?1 AND kind = 'move'"));
    stmt.bind_text(1, message_id);
    return stmt.step();
  });
}

bool PendingHolds::keeps(const std::string& message_id) const {
  return all_flags || message_ids.count(message_id) > 0;
}

bool PendingHolds::takes_away(std::string_view uid) const {
  if (all_uids || uids.count(std::string(uid)) > 0) return true;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
  return ec == std::errc() && end == uid.data() + uid.size() && value <= uids_up_to;
}

Result<PendingHolds> load_pending_holds(storage::DbState& db, const std::string& folder_id) {
  return db.with_connection([&](Connection& conn) -> Result<PendingHolds> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string("SELECT ") + kColumns +
                                            " FROM mail_change_queue WHERE folder_id = ?1"));
    stmt.bind_text(1, folder_id);
    PendingHolds out;
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      std::optional<QueuedChange> c = read_row(stmt);
      // A kind this version does not know still holds its message.
      if (!c) {
        out.message_ids.emplace(stmt.column_text(2));
        continue;
      }
      switch (c->kind) {
        case QueuedChangeKind::kFlags:
        case QueuedChangeKind::kLabels:
          out.message_ids.insert(c->message_id);
          break;
        case QueuedChangeKind::kDelete:
        case QueuedChangeKind::kMove:
          out.message_ids.insert(c->message_id);
          out.uids.insert(c->remote_uid);
          break;
        case QueuedChangeKind::kFolderRead:
          out.all_flags = true;
          break;
        case QueuedChangeKind::kFolderEmpty:
          out.all_flags = true;
          if (c->max_uid) {
            out.uids_up_to = std::max(out.uids_up_to, *c->max_uid);
          } else {
            out.all_uids = true;
          }
          break;
      }
    }
    return out;
  });
}

Result<bool> send_queued_changes(const MailServices& services, const std::string& account_id,
                                 std::stop_token stop) {
  auto guard = sender_locks(*services.db).lock(account_id, stop);
  if (!guard) return Error::cancelled();
  CV_ASSIGN_OR_RETURN(DrainEnd end, drain_account(services, account_id, stop));
  if (end == DrainEnd::kEmpty) return true;
  CV_ASSIGN_OR_RETURN(std::int64_t left, count_queued_changes(*services.db, account_id));
  return left == 0;
}

void start_change_sender(const MailServices& services, const std::string& account_id) {
  {
    SenderRegistry& r = senders(*services.db);
    MutexLock lock(r.mu);
    if (r.running.count(account_id) > 0) {
      r.again.insert(account_id);
      // A sender in its retry pause tries again now.
      if (auto pause = r.pauses.find(account_id); pause != r.pauses.end()) {
        pause->second.request_stop();
      }
      return;
    }
    r.running.insert(account_id);
  }
  MailServices copy = services;
  // The sender's waits end on the services' stop (the background's, raised at the exit).
  spawn_mail_task(services, "change-sender",
                  [copy, account_id](std::stop_token) { run_sender(copy, account_id); });
}

void resume_change_senders(const MailServices& services) {
  Result<std::vector<std::string>> accounts =
      services.db->with_connection([](Connection& conn) -> Result<std::vector<std::string>> {
        CV_ASSIGN_OR_RETURN(Statement stmt,
                            conn.prepare_cached("SELECT DISTINCT account_id FROM "
                                                "mail_change_queue ORDER BY account_id"));
        std::vector<std::string> out;
        for (;;) {
          CV_ASSIGN_OR_RETURN(bool row, stmt.step());
          if (!row) break;
          out.emplace_back(stmt.column_text(0));
        }
        return out;
      });
  if (!accounts.ok()) {
    spdlog::warn("the queued mail changes could not be looked up: {}", accounts.error().text());
    return;
  }
  for (const std::string& account_id : *accounts) start_change_sender(services, account_id);
}

std::chrono::seconds change_retry_delay(int failures) {
  constexpr std::chrono::seconds kFirst{5};
  constexpr std::chrono::seconds kLongest{900};
  std::chrono::seconds delay = kFirst;
  for (int i = 1; i < failures && delay < kLongest; ++i) delay *= 2;
  return std::min(delay, kLongest);
}

Status rewrite_queued_uid(storage::DbState& db, const std::string& message_id,
                          const std::string& old_uid, const std::string& folder_id,
                          const std::string& folder_remote_id, const std::string& uid) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("UPDATE mail_change_queue SET remote_uid = ?3, "
                                            "folder_id = ?4, folder_remote_id = ?5 WHERE "
                                            "message_id = ?1 AND remote_uid = ?2"));
    stmt.bind_text(1, message_id).bind_text(2, old_uid).bind_text(3, uid);
    stmt.bind_text(4, folder_id).bind_text(5, folder_remote_id);
    return stmt.run();
  });
}

std::optional<ChangeQueueLock> lock_change_queue(storage::DbState& db,
                                                 const std::string& account_id,
                                                 std::stop_token stop) {
  return sender_locks(db).lock(account_id, std::move(stop));
}

}  // namespace corvane::mail
