#include "mail/message_moves.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <spdlog/spdlog.h>

#include "accounts/imap_account.h"
#include "core/json.h"
#include "core/time.h"
#include "mail/change_queue.h"
#include "mail/folders.h"
#include "mail/message_changes.h"
#include "mail/snooze.h"
#include "net/http/session_pool.h"
#include "mail/store.h"
#include "runtime/executor.h"
#include "storage/database.h"
#include "net/imap/messages.h"

namespace corvane::mail {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using storage::Connection;

Error message_not_found() { return Error::localized("Nachricht nicht gefunden", "Message not found"); }
Error target_not_found() {
  return Error::localized("Zielordner nicht gefunden", "Target folder not found");
}

Status write_move_check(storage::DbState& db, const std::string& message_id,
                        const std::string& folder_id, const std::string& uid);

// The columns of a message that a move or snooze needs.
struct MessageRow {
  std::string account_id;
  std::string account_kind;
  std::string folder_id;
  std::string remote_uid;
  std::string message_id_header;
};

Result<std::optional<MessageRow>> load_message_row(storage::DbState& db,
                                                   const std::string& message_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<MessageRow>> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT m.account_id, a.kind, m.folder_id, "
                                            "m.remote_uid, m.message_id_header FROM messages m "
                                            "JOIN accounts a ON a.id = m.account_id "
                                            "WHERE m.id = ?1"));
    stmt.bind_text(1, message_id);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<MessageRow>();
    return std::optional<MessageRow>(MessageRow{
        std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
        std::string(stmt.column_text(2)), std::string(stmt.column_text(3)),
        std::string(stmt.column_text(4))});
  });
}

// What the local step leaves for the server phase.
struct MoveOutcome {
  std::string account_id;
  std::string remote_uid;  // empty: no move was made
  std::string message_id_header;
  std::string previous_folder_id;
  std::optional<std::string> source_remote_id;
  std::optional<std::string> target_remote_id;
  bool offline = true;
  bool provisional = false;  // the row carries kMovingUidPrefix + id until the server answers
  // A special folder the local step made because the account had none: it goes again when
  // the server refuses the move into it.
  std::optional<std::string> created_folder_id;
};

std::string pending_key(const std::string& message_id) { return kPendingMoveKeyPrefix + message_id; }
std::string moving_uid(const std::string& message_id) { return kMovingUidPrefix + message_id; }

Status delete_pending(Connection& conn, const std::string& message_id) {
  CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                      conn.prepare_cached("DELETE FROM kv_settings WHERE key = ?1"));
  stmt.bind_text(1, pending_key(message_id));
  return stmt.run();
}

// Folder and uid of the row in one statement, with the pending-move record written or
// removed in the same transaction. `pending`: the record to write, or none to remove it.
Status write_row_place(storage::DbState& db, const std::string& message_id,
                       const std::string& folder_id, const std::string& uid,
                       const std::optional<std::string>& pending) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    {
      CV_ASSIGN_OR_RETURN(storage::Statement update,
                          conn.prepare_cached("UPDATE messages SET folder_id = ?2, remote_uid = ?3 "
                                              "WHERE id = ?1"));
      update.bind_text(1, message_id).bind_text(2, folder_id).bind_text(3, uid);
      CV_RETURN_IF_ERROR(update.run());
    }
    if (pending) {
      CV_RETURN_IF_ERROR(storage::put_setting(conn, pending_key(message_id), *pending));
    } else {
      CV_RETURN_IF_ERROR(delete_pending(conn, message_id));
    }
    return tx.commit();
  });
}

// The row goes (the synchronisation brings the message back where the server has it), and
// with it the pending-move record.
Status drop_moved_row(storage::DbState& db, const std::string& message_id) {
  CV_RETURN_IF_ERROR(delete_local_message(db, message_id));
  return db.with_connection([&](Connection& conn) { return delete_pending(conn, message_id); });
}

// Puts a provisional row at a place; when that place is taken meanwhile (another row of
// the folder has the uid), the row goes instead.
Status settle_row(storage::DbState& db, const std::string& message_id,
                  const std::string& folder_id, const std::string& uid) {
  Status placed = write_row_place(db, message_id, folder_id, uid, std::nullopt);
  if (placed.ok()) return placed;
  return drop_moved_row(db, message_id);
}

Status undo_move(storage::DbState& db, const std::string& message_id, const MoveOutcome& outcome) {
  if (outcome.provisional) {
    return settle_row(db, message_id, outcome.previous_folder_id, outcome.remote_uid);
  }
  return set_message_folder(db, message_id, outcome.previous_folder_id);
}

// The local move into `target`, shared by both commands once the target is known.
Result<MoveOutcome> move_locally(storage::DbState& db, const std::string& message_id,
                                 const MessageRow& row, const MailFolder& target) {
  MoveOutcome outcome;
  outcome.account_id = row.account_id;
  outcome.previous_folder_id = row.folder_id;
  if (target.id == row.folder_id) return outcome;  // nothing to move, no server step
  outcome.remote_uid = row.remote_uid;
  outcome.message_id_header = row.message_id_header;
  auto source = find_folder_remote_id(db, row.folder_id);
  if (source.ok()) outcome.source_remote_id = std::move(*source);
  outcome.target_remote_id = target.remote_id;
  outcome.offline = offline_mode_on(db);
  // Also a move that waits (offline, or behind queued changes) gets the provisional uid:
  // the source's UID means nothing in the target, and may be taken there.
  outcome.provisional = row.account_kind == "imap_smtp" && outcome.source_remote_id &&
                        !row.remote_uid.empty() && !is_local_remote_id(row.remote_uid);
  if (outcome.provisional) {
    const std::string pending =
        json{{"folderId", row.folder_id}, {"uid", row.remote_uid}}.dump();
    CV_RETURN_IF_ERROR(
        write_row_place(db, message_id, target.id, moving_uid(message_id), pending));
  } else {
    CV_RETURN_IF_ERROR(set_message_folder(db, message_id, target.id));
  }
  return outcome;
}

// Removes the folder when no message is in it (a folder this step made and that nothing
// came to use).
Status remove_folder_if_empty(storage::DbState& db, const std::string& folder_id) {
  CV_RETURN_IF_ERROR(db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare("DELETE FROM folders WHERE id = ?1 AND NOT EXISTS "
                                     "(SELECT 1 FROM messages WHERE folder_id = ?1)"));
    stmt.bind_text(1, folder_id);
    return stmt.run();
  }));
  db.change_counter.fetch_add(1);
  return ok_status();
}

std::string default_special_name(const std::string& special_use, bool german) {
  if (special_use == "junk") return "Spam";
  if (special_use == "trash") return german ? "Papierkorb" : "Trash";
  if (special_use == "archive") return german ? "Archiv" : "Archive";
  return german ? "Posteingang" : "Inbox";
}

bool created_on_demand(const std::string& special_use) {
  return special_use == "inbox" || special_use == "archive" || special_use == "trash" ||
         special_use == "junk";
}

Result<MoveOutcome> resolve_special_folder_move(storage::DbState& db,
                                                const std::string& message_id,
                                                const std::string& special_use, bool german) {
  CV_ASSIGN_OR_RETURN(std::optional<MessageRow> row, load_message_row(db, message_id));
  if (!row) return message_not_found();
  CV_ASSIGN_OR_RETURN(std::optional<MailFolder> target,
                      find_special_folder(db, row->account_id, special_use));
  if (!target) {
    if (!created_on_demand(special_use)) return target_not_found();
    const std::string name = default_special_name(special_use, german);
    CV_ASSIGN_OR_RETURN(std::string id, upsert_folder(db, row->account_id, name, name,
                                                      special_use, 10, std::nullopt));
    CV_ASSIGN_OR_RETURN(target, load_folder(db, id));
    if (!target) return target_not_found();
    Result<MoveOutcome> moved = move_locally(db, message_id, *row, *target);
    if (!moved.ok()) {
      // The move's own failure is what the caller hears; a folder it made that stays
      // behind empty is only untidy.
      remove_folder_if_empty(db, id).ok();
      return moved;
    }
    moved->created_folder_id = id;
    return moved;
  }
  return move_locally(db, message_id, *row, *target);
}

Result<MoveOutcome> move_message_to_folder_locally(storage::DbState& db,
                                                   const std::string& message_id,
                                                   const std::string& folder_id) {
  CV_ASSIGN_OR_RETURN(std::optional<MessageRow> row, load_message_row(db, message_id));
  if (!row) return message_not_found();
  CV_ASSIGN_OR_RETURN(std::optional<MailFolder> target, load_folder(db, folder_id));
  if (!target) return target_not_found();
  if (target->account_id != row->account_id) {
    return Error::localized("Ordner gehört zu einem anderen Konto.",
                            "Folder belongs to a different account.");
  }
  return move_locally(db, message_id, *row, *target);
}

// The provisional uid of the row gives way to `uid` (the row's place in its folder now),
// and the pending-move record goes; when another row of the folder holds that uid already
// (the synchronisation was quicker), this row goes instead.
Status replace_provisional_uid(storage::DbState& db, const std::string& message_id,
                               const std::string& uid) {
  Status placed = db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    {
      CV_ASSIGN_OR_RETURN(storage::Statement update,
                          conn.prepare_cached("UPDATE messages SET remote_uid = ?2 "
                                              "WHERE id = ?1 AND remote_uid = ?3"));
      update.bind_text(1, message_id).bind_text(2, uid).bind_text(3, moving_uid(message_id));
      CV_RETURN_IF_ERROR(update.run());
    }
    CV_RETURN_IF_ERROR(delete_pending(conn, message_id));
    return tx.commit();
  });
  if (placed.ok()) return placed;
  return drop_moved_row(db, message_id);
}

// After the server moved an IMAP message: the row gets its UID in the target, from
// COPYUID or by Message-ID; without either it goes and the synchronisation brings it back.
void settle_imap_move(const MailServices& services, const accounts::Account& account,
                      const std::string& message_id, const MoveOutcome& outcome,
                      const std::string& target_folder_id, std::optional<std::string> new_uid) {
  if (!new_uid && !outcome.message_id_header.empty()) {
    auto found = net::imap::imap_find_uid_by_message_id(
        *services.imap_pool, accounts::imap_account(account), *outcome.target_remote_id,
        outcome.message_id_header);
    if (found.ok()) new_uid = std::move(*found);
  }
  Status settled = runtime::run_blocking([&]() -> Status {
    if (!new_uid) return drop_moved_row(*services.db, message_id);
    CV_RETURN_IF_ERROR(replace_provisional_uid(*services.db, message_id, *new_uid));
    // A change queued while the move was on its way names the message where it is now.
    return rewrite_queued_uid(*services.db, message_id, moving_uid(message_id), target_folder_id,
                              *outcome.target_remote_id, *new_uid);
  });
  // The server has moved it already: nothing to undo, and the caller has no one to tell.
  if (!settled.ok()) spdlog::warn("a move was not settled locally: {}", settled.error().text());
}

// Queues the server step of a move made locally: the queue entry takes the place of the
// pending-move record (one transaction), so the next start leaves the row where the user
// put it, and the sender moves it on the server once it can.
Status queue_move(storage::DbState& db, const std::string& message_id, const MoveOutcome& outcome,
                  const std::string& target_folder_id) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> source_remote,
                      find_folder_remote_id(db, outcome.previous_folder_id));
  QueuedChange c;
  c.account_id = outcome.account_id;
  c.message_id = message_id;
  c.kind = QueuedChangeKind::kMove;
  c.folder_id = outcome.previous_folder_id;
  c.folder_remote_id = source_remote.value_or(std::string());
  c.remote_uid = outcome.remote_uid;
  c.target_folder_id = target_folder_id;
  c.target_remote_id = *outcome.target_remote_id;
  c.message_id_header = outcome.message_id_header;
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    CV_RETURN_IF_ERROR(enqueue_change(conn, c));
    CV_RETURN_IF_ERROR(delete_pending(conn, message_id));
    return tx.commit();
  });
}

// A row moved again while its first move still waits in the queue: the queued move takes
// the new target instead (the server sees one move), or goes when the row is back in the
// folder it came from, the row with it to its UID there.
Status retarget_queued_move(storage::DbState& db, const std::string& message_id,
                            const MailFolder& target) {
  CV_ASSIGN_OR_RETURN(std::optional<MessageRow> row, load_message_row(db, message_id));
  if (!row) return ok_status();
  CV_ASSIGN_OR_RETURN(std::vector<QueuedChange> entries, load_queued_changes(db, row->account_id));
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->message_id != message_id || it->kind != QueuedChangeKind::kMove) continue;
    if (it->folder_id == target.id) {
      CV_RETURN_IF_ERROR(db.with_connection([&](Connection& conn) -> Status {
        CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                            conn.prepare_cached("DELETE FROM mail_change_queue WHERE seq = ?1"));
        stmt.bind_int64(1, it->seq);
        return stmt.run();
      }));
      CV_RETURN_IF_ERROR(rewrite_queued_uid(db, message_id, moving_uid(message_id), it->folder_id,
                                            it->folder_remote_id, it->remote_uid));
      return settle_row(db, message_id, it->folder_id, it->remote_uid);
    }
    return db.with_connection([&](Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(
          storage::Statement stmt,
          conn.prepare_cached("UPDATE mail_change_queue SET change_json = json_set(change_json, "
                              "'$.targetFolderId', ?2, '$.targetRemoteId', ?3) WHERE seq = ?1"));
      stmt.bind_int64(1, it->seq).bind_text(2, target.id).bind_text(3, target.remote_id);
      return stmt.run();
    });
  }
  return ok_status();
}

Result<ojson> complete_server_move(const MailServices& services, const std::string& message_id,
                                   const MoveOutcome& outcome,
                                   const std::optional<std::string>& target_folder_id) {
  const bool addressable = outcome.target_remote_id && !outcome.remote_uid.empty() &&
                           !is_local_remote_id(outcome.remote_uid) && target_folder_id;
  if (addressable) {
    // Offline, or behind changes of the account that still wait: the move waits in the
    // queue too, so the server gets the account's changes in the order they were made.
    Result<std::int64_t> waiting = count_queued_changes(*services.db, outcome.account_id);
    if (outcome.offline || !waiting.ok() || *waiting > 0) {
      CV_RETURN_IF_ERROR(queue_move(*services.db, message_id, outcome, *target_folder_id));
      announce_mail_change(services, true);
      if (!outcome.offline) start_change_sender(services, outcome.account_id);
      return ojson(nullptr);
    }
  }
  const bool due = addressable && !outcome.offline;
  if (due) {
    bool route_ran = false;
    bool imap_moved = false;
    std::optional<std::string> new_uid;
    std::optional<accounts::Account> imap_account_record;
    ServerRoutes routes;
    routes.jmap = [&](const accounts::Account& account, std::string_view password,
                      std::stop_token stop) -> Status {
      route_ran = true;
      return move_jmap_email(*services.sessions, *services.db, account, password,
                             outcome.remote_uid, *outcome.target_remote_id, std::move(stop));
    };
    routes.imap = [&](const accounts::Account& account, std::string_view,
                      std::stop_token stop) -> Status {
      if (!outcome.source_remote_id) return ok_status();
      route_ran = true;
      Result<std::optional<std::uint32_t>> validity = runtime::run_blocking([&] {
        return stored_uid_validity(*services.db, outcome.previous_folder_id);
      });
      auto moved = net::imap::imap_move_message_checked(
          *services.imap_pool, accounts::imap_account(account), *outcome.source_remote_id,
          validity.ok() ? *validity : std::nullopt, outcome.remote_uid,
          *outcome.target_remote_id, std::move(stop));
      if (!moved.ok()) {
        if (net::imap::is_uid_validity_changed(moved.error())) {
          // The mark logs its own failure; the refusal below is what the caller hears.
          runtime::run_blocking([&] {
            mark_folder_for_full_resync(*services.db, outcome.previous_folder_id);
          }).ok();
        }
        return std::move(moved).error();
      }
      imap_moved = true;
      new_uid = std::move(*moved);
      imap_account_record = account;
      return ok_status();
    };
    Result<ServerOutcome> done = run_server_change(services, outcome.account_id, routes);
    if (!done.ok()) {
      // A move that failed in transport may have reached the server before its answer was
      // lost: the row goes back with a check, and the source folder's next synchronisation
      // keeps it if the server still has the UID there, or lets the target's copy stand.
      const bool uncertain = route_ran && outcome.provisional &&
                             (done.error().kind() == ErrorKind::kTransport ||
                              done.error().kind() == ErrorKind::kMalformed);
      Status undone = runtime::run_blocking([&]() -> Status {
        CV_RETURN_IF_ERROR(undo_move(*services.db, message_id, outcome));
        if (outcome.provisional && outcome.source_remote_id) {
          CV_RETURN_IF_ERROR(rewrite_queued_uid(*services.db, message_id, moving_uid(message_id),
                                                outcome.previous_folder_id,
                                                *outcome.source_remote_id, outcome.remote_uid));
        }
        if (outcome.created_folder_id) {
          CV_RETURN_IF_ERROR(remove_folder_if_empty(*services.db, *outcome.created_folder_id));
        }
        if (!uncertain) return ok_status();
        return write_move_check(*services.db, message_id, outcome.previous_folder_id,
                                outcome.remote_uid);
      });
      // The server's refusal is what the caller hears; a local undo that failed besides
      // is at least on record.
      if (!undone.ok()) {
        spdlog::warn("a move the server refused was not undone locally: {}", undone.error().text());
      }
      if (!route_ran) return std::move(done).error();
      const std::string& why = done.error().text();
      return Error::localized("Server-Verschieben fehlgeschlagen: " + why,
                              "Server move failed: " + why, done.error().kind());
    }
    if (imap_moved) {
      settle_imap_move(services, *imap_account_record, message_id, outcome,
                       target_folder_id.value_or(std::string()), std::move(new_uid));
    }
  }
  announce_mail_change(services, true);
  return ojson(nullptr);
}

}  // namespace
namespace {

// The local step and the server step of a move, while no queued change of the account is
// on its way (so none of them overtakes the move, nor the move one of them).
Result<ojson> run_move(const MailServices& services, const std::string& message_id,
                       const std::function<Result<MoveOutcome>()>& local_step) {
  CV_ASSIGN_OR_RETURN(std::optional<MessageRow> row, runtime::run_blocking([&] {
                        return load_message_row(*services.db, message_id);
                      }));
  if (!row) return message_not_found();
  auto queue_lock = lock_change_queue(*services.db, row->account_id, services.stop);
  if (!queue_lock) return Error::cancelled();
  const bool queued_before = row->remote_uid == moving_uid(message_id) && [&] {
    Result<bool> queued = has_queued_move(*services.db, message_id);
    return queued.ok() && *queued;
  }();
  CV_ASSIGN_OR_RETURN(MoveOutcome outcome, runtime::run_blocking(local_step));
  std::optional<std::string> target_folder_id;
  CV_ASSIGN_OR_RETURN(std::optional<MessageRow> moved, runtime::run_blocking([&] {
                        return load_message_row(*services.db, message_id);
                      }));
  if (moved) target_folder_id = moved->folder_id;
  if (queued_before && moved) {
    CV_ASSIGN_OR_RETURN(std::optional<MailFolder> target,
                        runtime::run_blocking([&] { return load_folder(*services.db, moved->folder_id); }));
    if (target) {
      CV_RETURN_IF_ERROR(runtime::run_blocking(
          [&] { return retarget_queued_move(*services.db, message_id, *target); }));
    }
    announce_mail_change(services, true);
    return ojson(nullptr);
  }
  return complete_server_move(services, message_id, outcome, target_folder_id);
}

}  // namespace

Result<ojson> move_message_special_command(const MailServices& services,
                                           const std::string& message_id,
                                           const std::string& special_use, bool german) {
  return run_move(services, message_id, [&] {
    return resolve_special_folder_move(*services.db, message_id, special_use, german);
  });
}

Result<ojson> move_message_to_folder_command(const MailServices& services,
                                             const std::string& message_id,
                                             const std::string& folder_id, bool) {
  return run_move(services, message_id, [&] {
    return move_message_to_folder_locally(*services.db, message_id, folder_id);
  });
}

MoveEntryOutcome send_queued_move(const MailServices& services, const accounts::Account& account,
                                  std::string_view password, const QueuedChange& change) {
  auto refused_or_retry = [](Error e) {
    const bool retry = e.kind() == ErrorKind::kTransport || e.kind() == ErrorKind::kMalformed ||
                       e.kind() == ErrorKind::kCancelled;
    return MoveEntryOutcome{
        retry ? MoveEntryOutcome::Kind::kRetry : MoveEntryOutcome::Kind::kRefused, std::move(e)};
  };
  storage::DbState& db = *services.db;
  if (is_local_remote_id(change.remote_uid) || change.target_remote_id.empty()) return {};
  const bool imap = account.kind == accounts::AccountKind::kImapSmtp;
  const bool jmap = account.kind == accounts::AccountKind::kJmap ||
                    account.kind == accounts::AccountKind::kCorvane;
  if ((imap && !services.imap_pool) || (jmap && !services.sessions) || (!imap && !jmap)) return {};
  // Back where it came from, with its UID there (or gone when that place is taken).
  auto undo = [&] {
    Status back = imap ? settle_row(db, change.message_id, change.folder_id, change.remote_uid)
                       : set_message_folder(db, change.message_id, change.folder_id);
    if (!back.ok()) {
      spdlog::warn("a refused move was not undone locally: {}", back.error().text());
    }
    Status renamed = rewrite_queued_uid(db, change.message_id, moving_uid(change.message_id),
                                        change.folder_id, change.folder_remote_id, change.remote_uid);
    if (!renamed.ok()) {
      spdlog::warn("later changes of an unmoved message keep its old name: {}", renamed.error().text());
    }
  };
  if (jmap) {
    Status moved = move_jmap_email(*services.sessions, db, account, password, change.remote_uid,
                                   change.target_remote_id, services.stop);
    if (moved.ok()) return {};
    MoveEntryOutcome out = refused_or_retry(std::move(moved).error());
    if (out.kind == MoveEntryOutcome::Kind::kRefused) undo();
    return out;
  }
  const net::imap::ImapAccount imap_account = accounts::imap_account(account);
  {
    // A login that does not come through is no answer to the move: it waits.
    auto session = services.imap_pool->checkout_imap_session(imap_account, services.stop);
    if (!session.ok()) return {MoveEntryOutcome::Kind::kRetry, std::move(session).error()};
    services.imap_pool->return_imap_session(account.id, std::move(*session));
  }
  auto moved = net::imap::imap_move_message_checked(
      *services.imap_pool, imap_account, change.folder_remote_id,
      stored_uid_validity(db, change.folder_id), change.remote_uid, change.target_remote_id,
      services.stop);
  if (!moved.ok()) {
    if (net::imap::is_uid_validity_changed(moved.error())) {
      mark_folder_for_full_resync(db, change.folder_id);
    }
    MoveEntryOutcome out = refused_or_retry(std::move(moved).error());
    if (out.kind == MoveEntryOutcome::Kind::kRefused) undo();
    return out;
  }
  std::optional<std::string> new_uid = std::move(*moved);
  if (!new_uid && !change.message_id_header.empty()) {
    auto found = net::imap::imap_find_uid_by_message_id(*services.imap_pool, imap_account,
                                                        change.target_remote_id,
                                                        change.message_id_header, services.stop);
    if (found.ok()) new_uid = std::move(*found);
  }
  Status settled = new_uid ? replace_provisional_uid(db, change.message_id, *new_uid)
                           : drop_moved_row(db, change.message_id);
  if (!settled.ok()) spdlog::warn("a queued move was not settled locally: {}", settled.error().text());
  if (new_uid) {
    Status renamed = rewrite_queued_uid(db, change.message_id, moving_uid(change.message_id),
                                        change.target_folder_id, change.target_remote_id, *new_uid);
    if (!renamed.ok()) {
      spdlog::warn("later changes of a moved message keep its old name: {}", renamed.error().text());
    }
  }
  return {};
}

namespace {

// Whether the row is at that place (folder and uid).
Result<bool> row_is_at(storage::DbState& db, const std::string& message_id,
                       const std::string& folder_id, const std::string& uid) {
  return db.with_connection([&](Connection& conn) -> Result<bool> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT 1 FROM messages WHERE id = ?1 AND "
                                            "folder_id = ?2 AND remote_uid = ?3"));
    stmt.bind_text(1, message_id).bind_text(2, folder_id).bind_text(3, uid);
    return stmt.step();
  });
}

// The check record of a row put back into `folder_id` with `uid`, written only while the
// row is still there (settle_row may have removed it instead).
Status write_move_check(storage::DbState& db, const std::string& message_id,
                        const std::string& folder_id, const std::string& uid) {
  CV_ASSIGN_OR_RETURN(bool there, row_is_at(db, message_id, folder_id, uid));
  if (!there) return ok_status();
  const json record = {{"folderId", folder_id}, {"uid", uid}};
  return storage::put_setting(db, kMoveCheckKeyPrefix + message_id, record.dump());
}

}  // namespace

Result<std::vector<MoveCheck>> load_move_checks(storage::DbState& db, const std::string& folder_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<MoveCheck>> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare("SELECT key, value FROM kv_settings WHERE "
                                     "substr(key, 1, length(?1)) = ?1"));
    stmt.bind_text(1, kMoveCheckKeyPrefix);
    const std::size_t prefix = std::string_view(kMoveCheckKeyPrefix).size();
    std::vector<MoveCheck> out;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      Result<json> record = corvane::json::parse_strict(stmt.column_text(1));
      if (!record.ok() || !record->is_object() || !record->contains("folderId") ||
          !record->contains("uid") || !(*record)["folderId"].is_string() ||
          !(*record)["uid"].is_string() || (*record)["folderId"] != folder_id) {
        continue;
      }
      out.push_back({std::string(stmt.column_text(0).substr(prefix)),
                     (*record)["uid"].get<std::string>()});
    }
    return out;
  });
}

Status settle_move_check(storage::DbState& db, const std::string& folder_id,
                         const MoveCheck& check, bool on_server) {
  if (!on_server) {
    CV_ASSIGN_OR_RETURN(bool there, row_is_at(db, check.message_id, folder_id, check.uid));
    if (there) CV_RETURN_IF_ERROR(delete_local_message(db, check.message_id));
  }
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("DELETE FROM kv_settings WHERE key = ?1"));
    stmt.bind_text(1, kMoveCheckKeyPrefix + check.message_id);
    return stmt.run();
  });
}

Result<int> recover_interrupted_moves(storage::DbState& db) {
  using Pending = std::vector<std::pair<std::string, std::string>>;
  CV_ASSIGN_OR_RETURN(Pending pending, db.with_connection([](Connection& conn) -> Result<Pending> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare("SELECT key, value FROM kv_settings WHERE "
                                     "substr(key, 1, length(?1)) = ?1"));
    stmt.bind_text(1, kPendingMoveKeyPrefix);
    Pending out;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      out.emplace_back(std::string(stmt.column_text(0)), std::string(stmt.column_text(1)));
    }
    return out;
  }));
  int recovered = 0;
  const std::string prefix = kPendingMoveKeyPrefix;
  for (const auto& [key, value] : pending) {
    const std::string message_id = key.substr(prefix.size());
    Result<json> record = corvane::json::parse_strict(value);
    const bool readable = record.ok() && record->is_object() &&
                          record->contains("folderId") && (*record)["folderId"].is_string() &&
                          record->contains("uid") && (*record)["uid"].is_string();
    CV_ASSIGN_OR_RETURN(auto location, find_message_account_and_uid(db, message_id));
    if (location && location->second == moving_uid(message_id)) {
      if (readable) {
        const std::string folder_id = (*record)["folderId"].get<std::string>();
        const std::string uid = (*record)["uid"].get<std::string>();
        CV_RETURN_IF_ERROR(settle_row(db, message_id, folder_id, uid));
        CV_RETURN_IF_ERROR(write_move_check(db, message_id, folder_id, uid));
      } else {
        CV_RETURN_IF_ERROR(drop_moved_row(db, message_id));
      }
      ++recovered;
      continue;
    }
    CV_RETURN_IF_ERROR(db.with_connection([&](Connection& c) { return delete_pending(c, message_id); }));
  }
  return recovered;
}

Result<ojson> snooze_message_command(const MailServices& services, const std::string& message_id,
                                     const std::string& until_utc) {
  // A time that does not parse is never due: the message would stay away for good.
  if (!parse_rfc3339_unix_seconds(until_utc).ok()) {
    return Error::localized("Ungültige Weckzeit: \"" + until_utc + "\" ist keine RFC-3339-Zeit.",
                            "Invalid snooze time: \"" + until_utc + "\" is no RFC 3339 time.");
  }
  Status step1 = runtime::run_blocking([&]() -> Status {
    storage::DbState& db = *services.db;
    CV_ASSIGN_OR_RETURN(std::optional<MessageRow> row, load_message_row(db, message_id));
    if (!row) return Error::message("Nachricht nicht gefunden");
    const std::shared_ptr<std::mutex> list_mu = snooze_list_mutex(db);
    std::optional<SnoozedEntry> before;
    {
      std::lock_guard lock(*list_mu);
      CV_ASSIGN_OR_RETURN(std::vector<SnoozedEntry> entries, load_snoozed_entries(db));
      std::string original = row->folder_id;
      auto earlier = std::find_if(entries.begin(), entries.end(),
                                  [&](const SnoozedEntry& e) { return e.message_id == message_id; });
      if (earlier != entries.end()) {
        original = earlier->original_folder_id;
        before = *earlier;
      }
      std::erase_if(entries, [&](const SnoozedEntry& e) { return e.message_id == message_id; });
      entries.push_back(SnoozedEntry{message_id, until_utc, original});
      CV_RETURN_IF_ERROR(store_snoozed_entries(db, entries));
    }
    // An IMAP message stays where the server has it: moving it would need a server move.
    if (row->account_kind == "imap_smtp") return ok_status();
    CV_ASSIGN_OR_RETURN(std::optional<MailFolder> archive,
                        find_special_folder(db, row->account_id, "archive"));
    if (archive && archive->id != row->folder_id) {
      Status moved = set_message_folder(db, message_id, archive->id);
      if (!moved.ok()) {
        // A snooze that did not move the message did not happen: its entry goes again (an
        // earlier snooze of the message stays as it was).
        spdlog::warn("snooze: the message could not be moved to the archive: {}",
                     moved.error().text());
        std::lock_guard lock(*list_mu);
        Result<std::vector<SnoozedEntry>> entries = load_snoozed_entries(db);
        Status restored = entries.ok() ? ok_status() : Status(entries.error());
        if (entries.ok()) {
          std::erase_if(*entries, [&](const SnoozedEntry& e) { return e.message_id == message_id; });
          if (before) entries->push_back(*before);
          restored = store_snoozed_entries(db, *entries);
        }
        if (!restored.ok()) {
          spdlog::warn("snooze: the entry of the failed snooze stays: {}", restored.error().text());
        }
        return moved;
      }
    }
    return ok_status();
  });
  CV_RETURN_IF_ERROR(step1);
  announce_mail_change(services, true);
  return ojson(nullptr);
}

Result<ojson> unsnooze_message_command(const MailServices& services,
                                       const std::string& message_id) {
  Status step2 = runtime::run_blocking([&]() -> Status {
    storage::DbState& db = *services.db;
    std::optional<SnoozedEntry> entry;
    {
      const std::shared_ptr<std::mutex> list_mu = snooze_list_mutex(db);
      std::lock_guard lock(*list_mu);
      CV_ASSIGN_OR_RETURN(std::vector<SnoozedEntry> entries, load_snoozed_entries(db));
      auto found = std::find_if(entries.begin(), entries.end(),
                                [&](const SnoozedEntry& e) { return e.message_id == message_id; });
      if (found == entries.end()) return ok_status();
      entry = *found;
      entries.erase(found);
      CV_RETURN_IF_ERROR(store_snoozed_entries(db, entries));
    }
    // As at the wake-up: a message whose folder has gone stays where it is.
    Status moved = set_message_folder(db, message_id, entry->original_folder_id);
    if (!moved.ok()) spdlog::warn("unsnooze: the message stays in its folder: {}", moved.error().text());
    Status unread = set_message_flag(db, message_id, false, std::nullopt);
    // The wake-up's unread mark is a change for the server too, or the next
    // synchronisation would take it back.
    if (unread.ok()) write_back_wake_ups(services, {message_id});
    return ok_status();
  });
  CV_RETURN_IF_ERROR(step2);
  announce_mail_change(services, true);
  return ojson(nullptr);
}

Result<ojson> list_snoozed_messages_command(const MailServices& services,
                                            const std::optional<std::string>& only_message_id) {
  CV_ASSIGN_OR_RETURN(std::vector<SnoozedEntry> entries,
                      runtime::run_blocking([&]() -> Result<std::vector<SnoozedEntry>> {
                        auto released = release_due_snoozed_messages(
                            *services.db,
                            services.sessions ? services.sessions->clock() : runtime::system_clock());
                        if (released.ok()) write_back_wake_ups(services, *released);
                        return load_snoozed_entries(*services.db);
                      }));
  ojson out = ojson::array();
  for (const SnoozedEntry& e : entries) {
    if (only_message_id && e.message_id != *only_message_id) continue;
    out.push_back(ojson{{"messageId", e.message_id},
                        {"untilUtc", e.until_utc},
                        {"originalFolderId", e.original_folder_id}});
  }
  return out;
}

}  // namespace corvane::mail
