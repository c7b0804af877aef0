#include "mail/message_moves.h"

#include <algorithm>
#include <mutex>

#include "accounts/imap_account.h"
#include "core/json.h"
#include "core/time.h"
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
  // Also a move that stays local (offline) gets the provisional uid: the source's UID
  // means nothing in the target, and may be taken there. Its pending record stays until
  // the next start puts the row back where the server still has the message.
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
                      std::optional<std::string> new_uid) {
  if (!new_uid && !outcome.message_id_header.empty()) {
    auto found = net::imap::imap_find_uid_by_message_id(
        *services.imap_pool, accounts::imap_account(account), *outcome.target_remote_id,
        outcome.message_id_header);
    if (found.ok()) new_uid = std::move(*found);
  }
  Status settled = runtime::run_blocking([&]() -> Status {
    if (!new_uid) return drop_moved_row(*services.db, message_id);
    return replace_provisional_uid(*services.db, message_id, *new_uid);
  });
  (void)settled;
}

Result<ojson> complete_server_move(const MailServices& services, const std::string& message_id,
                                   const MoveOutcome& outcome) {
  const bool due = outcome.target_remote_id && !outcome.remote_uid.empty() &&
                   !is_local_remote_id(outcome.remote_uid) && !outcome.offline;
  if (due) {
    bool route_ran = false;
    bool imap_moved = false;
    std::optional<std::string> new_uid;
    std::optional<accounts::Account> imap_account_record;
    ServerRoutes routes;
    routes.jmap = [&](const accounts::Account& account, std::string_view password) -> Status {
      route_ran = true;
      return move_jmap_email(*services.sessions, *services.db, account, password,
                             outcome.remote_uid, *outcome.target_remote_id);
    };
    routes.imap = [&](const accounts::Account& account, std::string_view) -> Status {
      if (!outcome.source_remote_id) return ok_status();
      route_ran = true;
      Result<std::optional<std::uint32_t>> validity = runtime::run_blocking([&] {
        return stored_uid_validity(*services.db, outcome.previous_folder_id);
      });
      auto moved = net::imap::imap_move_message_checked(
          *services.imap_pool, accounts::imap_account(account), *outcome.source_remote_id,
          validity.ok() ? *validity : std::nullopt, outcome.remote_uid,
          *outcome.target_remote_id);
      if (!moved.ok()) {
        if (net::imap::is_uid_validity_changed(moved.error())) {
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
      runtime::run_blocking([&]() -> Status {
        CV_RETURN_IF_ERROR(undo_move(*services.db, message_id, outcome));
        if (outcome.created_folder_id) {
          CV_RETURN_IF_ERROR(remove_folder_if_empty(*services.db, *outcome.created_folder_id));
        }
        if (!uncertain) return ok_status();
        return write_move_check(*services.db, message_id, outcome.previous_folder_id,
                                outcome.remote_uid);
      }).ok();
      if (!route_ran) return std::move(done).error();
      const std::string& why = done.error().text();
      return Error::localized("Server-Verschieben fehlgeschlagen: " + why,
                              "Server move failed: " + why, done.error().kind());
    }
    if (imap_moved) {
      settle_imap_move(services, *imap_account_record, message_id, outcome, std::move(new_uid));
    }
  }
  announce_mail_change(services, true);
  return ojson(nullptr);
}

}  // namespace
Result<ojson> move_message_special_command(const MailServices& services,
                                           const std::string& message_id,
                                           const std::string& special_use, bool german) {
  CV_ASSIGN_OR_RETURN(MoveOutcome outcome, runtime::run_blocking([&] {
                        return resolve_special_folder_move(*services.db, message_id, special_use,
                                                           german);
                      }));
  return complete_server_move(services, message_id, outcome);
}

Result<ojson> move_message_to_folder_command(const MailServices& services,
                                             const std::string& message_id,
                                             const std::string& folder_id, bool) {
  CV_ASSIGN_OR_RETURN(MoveOutcome outcome, runtime::run_blocking([&] {
                        return move_message_to_folder_locally(*services.db, message_id,
                                                              folder_id);
                      }));
  return complete_server_move(services, message_id, outcome);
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
    {
      std::lock_guard lock(snooze_list_mutex());
      CV_ASSIGN_OR_RETURN(std::vector<SnoozedEntry> entries, load_snoozed_entries(db));
      std::string original = row->folder_id;
      auto earlier = std::find_if(entries.begin(), entries.end(),
                                  [&](const SnoozedEntry& e) { return e.message_id == message_id; });
      if (earlier != entries.end()) original = earlier->original_folder_id;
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
      (void)moved;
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
      std::lock_guard lock(snooze_list_mutex());
      CV_ASSIGN_OR_RETURN(std::vector<SnoozedEntry> entries, load_snoozed_entries(db));
      auto found = std::find_if(entries.begin(), entries.end(),
                                [&](const SnoozedEntry& e) { return e.message_id == message_id; });
      if (found == entries.end()) return ok_status();
      entry = *found;
      entries.erase(found);
      CV_RETURN_IF_ERROR(store_snoozed_entries(db, entries));
    }
    Status moved = set_message_folder(db, message_id, entry->original_folder_id);
    (void)moved;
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
