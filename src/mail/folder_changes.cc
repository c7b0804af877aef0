/*
 * Changes whole mail folders in the local store and on the account's server. Marking all read and
 * emptying change the store first: a FolderJob keeps what must be read before the rows change, and
 * queue_folder_change turns it into entries of the change queue. Creating, renaming, moving and
 * deleting run the other way round: the rows are checked, run_server_change gets a JMAP and an
 * IMAP route, and the store is written only when that returned no error. Store work runs inside
 * run_blocking, and each command that succeeds ends with announce_mail_change.
 */
#include "mail/folder_changes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <utility>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "core/random.h"
#include "core/unicode.h"
#include "mail/change_queue.h"
#include "mail/folders.h"
#include "mail/message_moves.h"
#include "runtime/executor.h"
#include "storage/blob_files.h"
#include "net/imap/folders.h"
#include "net/imap/messages.h"
#include "net/jmap/jmap_email_set.h"

namespace corvane::mail {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using storage::Connection;

// These two texts have no full stop. move_folder_parent_command builds its own pair with one,
// which is why the loaders below take the error for a missing row as a parameter.
Error folder_not_found() { return Error::localized("Ordner nicht gefunden", "Folder not found"); }
Error account_not_found() { return Error::localized("Konto nicht gefunden", "Account not found"); }

// Everything but the exact value "custom" counts as a system folder, an empty special use too.
// create_folder_command stores its folders as "custom", so they can later be renamed, moved and
// deleted.
bool is_system_folder(const MailFolder& folder) { return folder.special_use != "custom"; }

// The texts of a collecting query's rows; a row that cannot be read is skipped.
Result<std::vector<std::string>> collect_texts(Connection& conn, const char* sql,
                                               const std::string& folder_id) {
  CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached(sql));
  stmt.bind_text(1, folder_id);
  std::vector<std::string> out;
  while (true) {
    Result<bool> row = stmt.step();
    if (!row.ok()) {
      // An error before the first row fails the call; after at least one row it ends the list
      // there, and the caller gets the texts read so far.
      if (out.empty()) return std::move(row).error();
      break;
    }
    if (!*row) break;
    // The text is copied into a string of its own, since SQLite may reuse the column's memory on
    // the next step.
    out.emplace_back(stmt.column_text(0));
  }
  return out;
}

// The paths are reached through the messages rows, so this has to run before those rows are
// deleted. The length test also drops attachments whose path is NULL, because length(NULL) is NULL
// and the condition is then not true.
constexpr const char* kFolderBlobPaths =
    "SELECT a.blob_path FROM attachments a\n"
    "                     JOIN messages m ON m.id = a.message_id\n"
    "                     WHERE m.folder_id = ?1 AND length(a.blob_path) > 0";

// Called after the commit that deleted the rows. Were the files removed first and the transaction
// then failed, the surviving rows would name files that are gone. `encrypted` is the slot's state
// read in the same with_slot call as the deletion.
void remove_blob_files(storage::DbState& db, const std::vector<std::string>& paths,
                       bool encrypted) {
  for (const std::string& path : paths) {
    // No row names the file any more: one left behind costs space, never shows.
    Status removed = storage::remove_blob_file(db.blob_dir, path, encrypted);
    (void)removed;
  }
}

// What the server's part needs to know about a folder, gathered before the local change destroys
// it: marking read clears the unread state the ids are selected by, and emptying deletes the rows
// themselves. queue_folder_change then works from the job alone and does not look at the messages
// again.
struct FolderJob {
  MailFolder folder;
  // The remote uids of the affected messages, without those that start with "local-".
  // run_folder_job also reports the length of this list as the command's answer.
  std::vector<std::string> server_ids;
  // The messages whose move into the folder still waits for the server: the folder-wide
  // change on the server may come before them, so each gets a change of its own.
  std::vector<std::string> moving_ids;
  // The highest server UID the store knew in the folder (0: none) and the folder's
  // UIDVALIDITY: an IMAP server is told to change no message above it, since whatever
  // arrived later the user has not seen.
  std::uint64_t max_uid = 0;
  std::optional<std::uint32_t> uid_validity;
};

// Fills the job's highest known UID; run before the local change (emptying removes the rows).
Status note_highest_uid(Connection& conn, const std::string& folder_id, FolderJob& job) {
  // The uids are stored as text, where "9" sorts above "10"; the cast makes the comparison numeric
  // and gives 10. The GLOB keeps only uids made of digits, so "local-..." ids and ids containing
  // letters do not take part. COALESCE turns the NULL of a folder without such uids into 0.
  CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                      conn.prepare_cached("SELECT COALESCE(MAX(CAST(remote_uid AS INTEGER)), 0) "
                                          "FROM messages WHERE folder_id = ?1 AND "
                                          "remote_uid <> '' AND "
                                          "remote_uid NOT GLOB '*[^0-9]*'"));
  stmt.bind_text(1, folder_id);
  CV_ASSIGN_OR_RETURN(bool row, stmt.step());
  // Zero stands for "no UID known", and a negative number is brought down to it before the cast to
  // unsigned, which would otherwise turn it into a huge limit.
  const std::int64_t highest = row ? stmt.column_int64(0) : 0;
  job.max_uid = highest > 0 ? static_cast<std::uint64_t>(highest) : 0;
  return ok_status();
}

// The rows whose queued move into the folder is not settled yet (`unread_only`: of those
// only the unread).
Status note_moving_rows(Connection& conn, const std::string& folder_id, bool unread_only,
                        FolderJob& job) {
  // A waiting message is recognised by a remote uid made of "local-moving-" and its own row id.
  // The server id queries leave these rows out through their "local-%" filter, so a message lands
  // in one of the two lists, not in both.
  CV_ASSIGN_OR_RETURN(job.moving_ids,
                      collect_texts(conn,
                                    unread_only
                                        ? "SELECT id FROM messages WHERE folder_id = ?1 AND "
                                          "is_read = 0 AND remote_uid = 'local-moving-' || id"
                                        : "SELECT id FROM messages WHERE folder_id = ?1 AND "
                                          "remote_uid = 'local-moving-' || id",
                                    folder_id));
  return ok_status();
}

// Turns "no such row" into the caller's own error, while a failure of the store passes through
// with its own text.
Result<MailFolder> load_existing_folder(storage::DbState& db, const std::string& folder_id,
                                        const Error& missing) {
  CV_ASSIGN_OR_RETURN(std::optional<MailFolder> folder, load_folder(db, folder_id));
  if (!folder) return missing;
  return std::move(*folder);
}

// Marks the unread messages as read in the store and returns what the server has to be told.
// Messages already read are in neither list, so a folder without unread mail gives empty lists and
// queue_folder_change queues nothing for it.
Result<FolderJob> mark_folder_read_locally(storage::DbState& db, const std::string& folder_id) {
  FolderJob job;
  CV_ASSIGN_OR_RETURN(job.folder, load_existing_folder(db, folder_id, folder_not_found()));
  job.uid_validity = stored_uid_validity(db, folder_id);
  CV_ASSIGN_OR_RETURN(job.server_ids,
                      db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
                        // The ids and the waiting moves are selected by is_read = 0, so both
                        // queries must come before the UPDATE below; after it they would find
                        // nothing and the server would never hear of the change.
                        CV_ASSIGN_OR_RETURN(
                            std::vector<std::string> ids,
                            collect_texts(conn,
                                          "SELECT remote_uid FROM messages WHERE folder_id = ?1 "
                                          "AND is_read = 0 AND remote_uid NOT LIKE 'local-%'",
                                          folder_id));
                        CV_RETURN_IF_ERROR(note_moving_rows(conn, folder_id, true, job));
                        CV_RETURN_IF_ERROR(note_highest_uid(conn, folder_id, job));
                        CV_ASSIGN_OR_RETURN(storage::Statement update,
                                            conn.prepare_cached(
                                                "UPDATE messages SET is_read = 1 WHERE "
                                                "folder_id = ?1 AND is_read = 0"));
                        update.bind_text(1, folder_id);
                        CV_RETURN_IF_ERROR(update.run());
                        return ids;
                      }));
  // Raised only after the update succeeded, as an error above returns first.
  db.change_counter.fetch_add(1);
  return job;
}

// Deletes the folder's messages from the store but keeps the folder row. The order matters:
// collect the ids and file paths, delete the rows in one transaction, commit, and only then remove
// the attachment files.
Result<FolderJob> empty_folder_locally(storage::DbState& db, const std::string& folder_id) {
  FolderJob job;
  CV_ASSIGN_OR_RETURN(job.folder, load_existing_folder(db, folder_id, folder_not_found()));
  job.uid_validity = stored_uid_validity(db, folder_id);
  std::vector<std::string> blobs;
  bool encrypted = false;
  // with_slot is used here rather than with_connection because the slot's encryption state is
  // needed along with the connection. A slot without a connection returns its own error before
  // anything is read or changed.
  Status step1 = db.with_slot([&](storage::DbSlot& slot) -> Status {
    if (!slot.connection) return slot.no_connection_error();
    Connection& conn = *slot.connection;
    CV_ASSIGN_OR_RETURN(job.server_ids,
                        collect_texts(conn,
                                      "SELECT remote_uid FROM messages WHERE folder_id = ?1 AND "
                                      "remote_uid NOT LIKE 'local-%'",
                                      folder_id));
    CV_RETURN_IF_ERROR(note_moving_rows(conn, folder_id, false, job));
    CV_RETURN_IF_ERROR(note_highest_uid(conn, folder_id, job));
    CV_ASSIGN_OR_RETURN(blobs, collect_texts(conn, kFolderBlobPaths, folder_id));
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    // The search index goes first: its rows are found through the rowids of the folder's messages,
    // and once those are deleted the subquery would be empty and the index entries would stay
    // behind. The shared transaction keeps both deletes or neither.
    for (const char* sql : {"DELETE FROM messages_fts_v3 WHERE rowid IN (SELECT rowid FROM "
                            "messages WHERE folder_id = ?1)",
                            "DELETE FROM messages WHERE folder_id = ?1"}) {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached(sql));
      stmt.bind_text(1, folder_id);
      CV_RETURN_IF_ERROR(stmt.run());
    }
    CV_RETURN_IF_ERROR(tx.commit());
    encrypted = slot.encrypted;
    return ok_status();
  });
  CV_RETURN_IF_ERROR(step1);
  db.change_counter.fetch_add(1);
  remove_blob_files(db, blobs, encrypted);
  return job;
}

// The server's part goes into the account's queue of changes, also while offline mode is
// on: one folder-wide entry, and one entry of its own for each message whose move into the
// folder waits in the queue (the folder-wide one cannot name it yet). Returns the account
// whose sender has work, if any.
Result<std::optional<std::string>> queue_folder_change(storage::DbState& db, const FolderJob& job,
                                                       bool empty) {
  // A folder that exists only on this device has no server part. Emptying is due even when the
  // store knows no server id in the folder; marking read is due only when at least one unread
  // message was found, be it on the server or still moving.
  const bool due = !is_local_remote_id(job.folder.remote_id) &&
                   (empty || !job.server_ids.empty() || !job.moving_ids.empty());
  if (!due) return std::optional<std::string>();
  CV_RETURN_IF_ERROR(db.with_connection([&](Connection& conn) -> Status {
    // One transaction for all entries, so that a failure part-way does not leave the folder-wide
    // entry queued without those of the moving messages, or the reverse.
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    QueuedChange c;
    c.account_id = job.folder.account_id;
    c.folder_id = job.folder.id;
    c.folder_remote_id = job.folder.remote_id;
    // Marking read with 5 server ids and 2 moving messages queues 3 entries: one folder-wide and
    // two single ones. With no server ids and 2 moving messages the folder-wide entry is left out
    // and 2 remain; emptying would still queue it and make 3.
    if (empty || !job.server_ids.empty()) {
      c.kind = empty ? QueuedChangeKind::kFolderEmpty : QueuedChangeKind::kFolderRead;
      c.email_ids = job.server_ids;
      // An IMAP UID means something only together with the folder's UIDVALIDITY, so the limit and
      // the value it was read under travel in the same entry.
      c.max_uid = job.max_uid;
      c.uid_validity = job.uid_validity;
      CV_RETURN_IF_ERROR(enqueue_change(conn, c));
    }
    // The message has no server uid yet, so its entry carries the row id and the moving uid built
    // from it. The enclosing condition may have been false: these entries do not depend on a
    // folder-wide one being queued.
    for (const std::string& id : job.moving_ids) {
      QueuedChange m;
      m.account_id = job.folder.account_id;
      m.message_id = id;
      m.kind = empty ? QueuedChangeKind::kDelete : QueuedChangeKind::kFlags;
      m.folder_id = job.folder.id;
      m.folder_remote_id = job.folder.remote_id;
      m.remote_uid = kMovingUidPrefix + id;
      if (!empty) m.seen = true;
      CV_RETURN_IF_ERROR(enqueue_change(conn, m));
    }
    return tx.commit();
  }));
  return std::optional<std::string>(job.folder.account_id);
}

// The shared course of marking read (`empty` false) and emptying (`empty` true): local change,
// queue entries, announcement, then the sender. It answers with the number of affected messages
// that have a server id; with 5 of those and 2 still moving the answer is 5.
Result<ojson> run_folder_job(const MailServices& services, const std::string& folder_id,
                             bool empty) {
  using Queued = std::pair<std::int64_t, std::optional<std::string>>;
  CV_ASSIGN_OR_RETURN(Queued done, runtime::run_blocking([&]() -> Result<Queued> {
                        CV_ASSIGN_OR_RETURN(FolderJob job,
                                            empty ? empty_folder_locally(*services.db, folder_id)
                                                  : mark_folder_read_locally(*services.db,
                                                                             folder_id));
                        const auto count = static_cast<std::int64_t>(job.server_ids.size());
                        CV_ASSIGN_OR_RETURN(std::optional<std::string> account,
                                            queue_folder_change(*services.db, job, empty));
                        return Queued{count, std::move(account)};
                      }));
  announce_mail_change(services, true);
  // The sender is started after the queue's transaction has committed, so it finds the entries. A
  // folder without a server part returns no account and starts nothing.
  if (done.second) start_change_sender(services, *done.second);
  return ojson(done.first);
}

// A folder name as the user typed it: trimmed, 1 to 120 bytes, no NUL, LF or CR.
enum class NameFault { kNone, kLength, kCharacters };
// The limit counts bytes, not characters: 60 times "ä" takes 120 bytes in UTF-8 and passes, 61
// times takes 122 and fails. Length is tested first, so an overlong name that also contains a line
// feed is reported as kLength.
NameFault check_folder_name(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > 120) return NameFault::kLength;
  // The explicit length 3 is needed: a view built from the bare literal would end at the leading
  // NUL and search for no characters at all.
  if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return NameFault::kCharacters;
  }
  return NameFault::kNone;
}

// What rename, move and delete read before the server step. Offline mode is read once along with
// the rows, so the whole command decides by one value even if the setting changes while the server
// is being asked.
struct FolderContext {
  MailFolder folder;
  accounts::Account account;
  bool offline = false;
};

Result<accounts::Account> load_existing_account(storage::DbState& db, const std::string& id,
                                                const Error& missing) {
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account, accounts::load_account(db, id));
  if (!account) return missing;
  return std::move(*account);
}

// Whether a server step is due for a change of `folder` (the vault is asked by the caller).
bool folder_change_is_local(const FolderContext& context) {
  // True means that the caller skips run_server_change and goes straight to the store. One of the
  // three reasons is enough: offline mode, a folder without a server counterpart, or a demo
  // account.
  return context.offline || is_local_remote_id(context.folder.remote_id) ||
         context.account.kind == accounts::AccountKind::kDemo;
}

// Rewrites the remote ids of the folder and everything below it after an IMAP rename:
// children are found by their parent remote id, recursively, and keep their own part of
// the name after the old prefix.
Status rewrite_folder_tree(Connection& conn, const std::string& account_id,
                           const std::string& old_remote_id, const std::string& new_remote_id) {
  // Each entry is a parent whose id changed, as old and new remote id. The starting folder's own
  // row is not touched here; update_folder_row has already written it.
  std::vector<std::pair<std::string, std::string>> pending = {{old_remote_id, new_remote_id}};
  int guard = 0;
  // The cap ends the walk after at most 9999 parents, so parent ids that form a circle cannot keep
  // it running. Reaching it is not reported as an error.
  while (!pending.empty() && ++guard < 10000) {
    auto [old_parent, new_parent] = pending.back();
    pending.pop_back();
    CV_ASSIGN_OR_RETURN(storage::Statement children,
                        conn.prepare("SELECT id, remote_id FROM folders WHERE account_id = ?1 "
                                     "AND parent_remote_id = ?2"));
    children.bind_text(1, account_id).bind_text(2, old_parent);
    // The children are read to the end before any is updated. The updates change parent_remote_id,
    // the column this query selects by, and SQLite does not define whether a running query still
    // sees rows changed that way.
    std::vector<std::pair<std::string, std::string>> rows;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, children.step());
      if (!row) break;
      rows.emplace_back(std::string(children.column_text(0)), std::string(children.column_text(1)));
    }
    for (const auto& [id, remote_id] : rows) {
      std::string new_child = remote_id;
      // With "Work" renamed to "Jobs", the child "Work/2024" starts with the old id, and "/2024"
      // is appended to the new one: "Jobs/2024". A child whose id does not start with its parent's
      // id keeps it and only gets the new parent id.
      if (remote_id.size() > old_parent.size() && remote_id.compare(0, old_parent.size(), old_parent) == 0) {
        new_child = new_parent + remote_id.substr(old_parent.size());
      }
      CV_ASSIGN_OR_RETURN(storage::Statement update,
                          conn.prepare("UPDATE folders SET remote_id = ?2, parent_remote_id = ?3 "
                                       "WHERE id = ?1"));
      update.bind_text(1, id).bind_text(2, new_child).bind_text(3, new_parent);
      CV_RETURN_IF_ERROR(update.run());
      // Only a changed id has to be followed further down. Below a child that kept its id, the
      // rows already name the right parent.
      if (new_child != remote_id) pending.emplace_back(remote_id, new_child);
    }
  }
  return ok_status();
}

// The folder's row after a rename or move: `set_clause` sets name or parent; a new remote
// id also moves the subfolders' remote ids along, in the same transaction.
Status update_folder_row(storage::DbState& db, const MailFolder& folder, const char* column,
                         const std::optional<std::string>& value,
                         const std::optional<std::string>& new_remote_id) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    {
      // `column` becomes part of the SQL text, so it must be a fixed column name from the code;
      // the callers pass "name" and "parent_remote_id". The values themselves are bound. ?3
      // appears only with a new remote id, and is bound under the same condition.
      const std::string sql = std::string("UPDATE folders SET ") + column + " = ?2" +
                              (new_remote_id ? ", remote_id = ?3" : "") + " WHERE id = ?1";
      CV_ASSIGN_OR_RETURN(storage::Statement update, conn.prepare(sql));
      update.bind_text(1, folder.id);
      if (value) {
        update.bind_text(2, *value);
      } else {
        // NULL is the parent of a top-level folder, so a move to the top arrives here as an empty
        // value.
        update.bind_null(2);
      }
      if (new_remote_id) update.bind_text(3, *new_remote_id);
      CV_RETURN_IF_ERROR(update.run());
    }
    // The subfolders refer to this folder by its remote id, not by its row id, so they need work
    // only when that id really changed. An IMAP rename that returns the same id leaves them alone.
    if (new_remote_id && *new_remote_id != folder.remote_id) {
      CV_RETURN_IF_ERROR(rewrite_folder_tree(conn, folder.account_id, folder.remote_id,
                                             *new_remote_id));
    }
    return tx.commit();
  });
}

}  // namespace

Result<ojson> mark_folder_all_read_command(const MailServices& services,
                                           const std::string& folder_id) {
  return run_folder_job(services, folder_id, false);
}

Result<ojson> empty_folder_command(const MailServices& services, const std::string& folder_id) {
  return run_folder_job(services, folder_id, true);
}

// Creates the folder on the server first, then stores its row under the id the server gave. When
// the server step fails, the command returns its error and no row is written.
Result<ojson> create_folder_command(const MailServices& services, const std::string& account_id,
                                    const std::string& name,
                                    const std::optional<std::string>& parent_folder_id) {
  const std::string trimmed(unicode::trim_whitespace(name));
  // Creation tells a bad length from bad characters with two texts; rename_folder_command answers
  // both with one.
  switch (check_folder_name(trimmed)) {
    case NameFault::kLength:
      return Error::localized("Bitte einen gültigen Ordnernamen angeben.",
                              "Please enter a valid folder name.");
    case NameFault::kCharacters:
      return Error::localized("Ungültige Zeichen im Ordnernamen.",
                              "Invalid characters in folder name.");
    case NameFault::kNone:
      break;
  }
  struct CreateContext {
    accounts::Account account;
    std::optional<MailFolder> parent;
    bool offline = false;
  };
  CV_ASSIGN_OR_RETURN(CreateContext context, runtime::run_blocking([&]() -> Result<CreateContext> {
                        CreateContext c;
                        CV_ASSIGN_OR_RETURN(c.account, load_existing_account(*services.db,
                                                                             account_id,
                                                                             account_not_found()));
                        // A parent of another account is refused, since its remote id would mean
                        // nothing to this account's server. A parent id without a row is no error
                        // here: the parent stays empty and the folder is created at the top level.
                        if (parent_folder_id) {
                          CV_ASSIGN_OR_RETURN(c.parent, load_folder(*services.db, *parent_folder_id));
                          if (c.parent && c.parent->account_id != account_id) {
                            return Error::localized("Ordner gehört zu einem anderen Konto.",
                                                    "Folder belongs to a different account.");
                          }
                        }
                        c.offline = offline_mode_on(*services.db);
                        return c;
                      }));
  const std::optional<std::string> parent_remote_id =
      context.parent ? std::optional<std::string>(context.parent->remote_id) : std::nullopt;
  // Filled by whichever route runs. It stays empty when the server step is skipped or ends without
  // a route having delivered an id, and that is what the fallback after the step tests.
  std::optional<std::string> remote_id;
  if (!context.offline && context.account.kind != accounts::AccountKind::kDemo) {
    ServerRoutes routes;
    routes.jmap = [&](const accounts::Account& account, std::string_view password,
                      std::stop_token stop) -> Status {
      CV_ASSIGN_OR_RETURN(std::string id,
                          net::jmap::create_jmap_mailbox(*services.sessions,
                                                         account_ref(account, std::move(stop)),
                                                         password, trimmed, parent_remote_id));
      remote_id = std::move(id);
      return ok_status();
    };
    routes.imap = [&](const accounts::Account& account, std::string_view,
                      std::stop_token stop) -> Status {
      CV_ASSIGN_OR_RETURN(std::string id,
                          net::imap::imap_create_mailbox(*services.imap_pool,
                                                          accounts::imap_account(account),
                                                          parent_remote_id, trimmed,
                                                          std::move(stop)));
      remote_id = std::move(id);
      return ok_status();
    };
    CV_ASSIGN_OR_RETURN(ServerOutcome outcome, run_server_change(services, account_id, routes));
    (void)outcome;  // a change kept local goes on as one the server took
  }
  // The random UUID keeps ids apart even for folders with the same name, which matters because
  // upsert_folder stores the row under this id.
  if (!remote_id) remote_id = "local-folder-" + new_uuid_v4();
  CV_ASSIGN_OR_RETURN(ojson created, runtime::run_blocking([&]() -> Result<ojson> {
                        CV_ASSIGN_OR_RETURN(std::string id,
                                            upsert_folder(*services.db, account_id, *remote_id,
                                                          trimmed, "custom", 50,
                                                          parent_remote_id));
                        // The row is read back so that the answer shows the folder as the store
                        // now holds it, not as it was requested.
                        CV_ASSIGN_OR_RETURN(std::optional<MailFolder> folder,
                                            load_folder(*services.db, id));
                        if (!folder) {
                          return Error::localized("Ordner konnte lokal nicht geladen werden",
                                                  "Could not load folder locally");
                        }
                        return mail_folder_to_json(*folder);
                      }));
  announce_mail_change(services, false);
  return created;
}

Result<ojson> rename_folder_command(const MailServices& services, const std::string& folder_id,
                                    const std::string& new_name) {
  const std::string trimmed(unicode::trim_whitespace(new_name));
  if (check_folder_name(trimmed) != NameFault::kNone) {
    return Error::localized("Ungültiger Ordnername.", "Invalid folder name.");
  }
  CV_ASSIGN_OR_RETURN(FolderContext context, runtime::run_blocking([&]() -> Result<FolderContext> {
                        FolderContext c;
                        CV_ASSIGN_OR_RETURN(c.folder, load_existing_folder(*services.db, folder_id,
                                                                           folder_not_found()));
                        // Refused before the server is contacted, so a system folder is changed
                        // neither there nor in the store.
                        if (is_system_folder(c.folder)) {
                          return Error::localized("Systemordner können nicht umbenannt werden.",
                                                  "System folders cannot be renamed.");
                        }
                        CV_ASSIGN_OR_RETURN(c.account,
                                            load_existing_account(*services.db,
                                                                  c.folder.account_id,
                                                                  account_not_found()));
                        c.offline = offline_mode_on(*services.db);
                        return c;
                      }));
  // Set by the IMAP route alone. An IMAP mailbox is addressed by its name, so renaming it changes
  // its id and those of its subfolders; a JMAP mailbox keeps its id, and an empty value here makes
  // update_folder_row leave the remote ids as they are.
  std::optional<std::string> new_remote_id;
  if (!folder_change_is_local(context)) {
    ServerRoutes routes;
    routes.jmap = [&](const accounts::Account& account, std::string_view password,
                      std::stop_token stop) -> Status {
      return net::jmap::update_jmap_mailbox(*services.sessions,
                                       account_ref(account, std::move(stop)), password,
                                       context.folder.remote_id, json{{"name", trimmed}}, "mbr0",
                                       "JMAP Mailbox/set Umbenennen fehlgeschlagen: ");
    };
    routes.imap = [&](const accounts::Account& account, std::string_view,
                      std::stop_token stop) -> Status {
      CV_ASSIGN_OR_RETURN(std::string renamed,
                          net::imap::imap_rename_mailbox(*services.imap_pool,
                                                          accounts::imap_account(account),
                                                          context.folder.remote_id,
                                                          context.folder.parent_remote_id,
                                                          trimmed, std::move(stop)));
      new_remote_id = std::move(renamed);
      return ok_status();
    };
    CV_ASSIGN_OR_RETURN(ServerOutcome outcome,
                        run_server_change(services, context.account.id, routes));
    (void)outcome;  // a change kept local goes on as one the server took
  }
  CV_RETURN_IF_ERROR(runtime::run_blocking([&] {
    return update_folder_row(*services.db, context.folder, "name", trimmed, new_remote_id);
  }));
  announce_mail_change(services, false);
  return ojson(nullptr);
}

// Moves a folder below another one, or to the top level when the new parent is null or blank. All
// checks on the target run before the server step; the folder's stored name stays as it is.
Result<ojson> move_folder_parent_command(const MailServices& services,
                                         const std::string& folder_id,
                                         const std::optional<std::string>& new_parent_folder_id) {
  struct MoveContext {
    FolderContext base;
    std::optional<MailFolder> target;
  };
  const bool to_top = !new_parent_folder_id ||
                      unicode::trim_whitespace(*new_parent_folder_id).empty();
  CV_ASSIGN_OR_RETURN(MoveContext context, runtime::run_blocking([&]() -> Result<MoveContext> {
    MoveContext c;
    storage::DbState& db = *services.db;
    CV_ASSIGN_OR_RETURN(c.base.folder,
                        load_existing_folder(db, folder_id,
                                             Error::localized("Ordner nicht gefunden.",
                                                              "Folder not found.")));
    if (is_system_folder(c.base.folder)) {
      return Error::localized("Systemordner können nicht verschoben werden.",
                              "System folders cannot be moved.");
    }
    CV_ASSIGN_OR_RETURN(std::vector<MailFolder> siblings,
                        list_folders_with_counts(db, c.base.folder.account_id));
    if (!to_top) {
      CV_ASSIGN_OR_RETURN(c.target, load_folder(db, *new_parent_folder_id));
      if (!c.target) {
        return Error::localized("Zielordner nicht gefunden.", "Target folder not found.");
      }
      if (c.target->account_id != c.base.folder.account_id) {
        return Error::localized("Zielordner gehört zu einem anderen Konto.",
                                "Target folder belongs to a different account.");
      }
      // The walk below starts at the target's parent and would not notice that the target is the
      // folder itself, so that case is caught here.
      if (c.target->id == c.base.folder.id) {
        return Error::localized("Ein Ordner kann nicht in sich selbst verschoben werden.",
                                "A folder cannot be moved into itself.");
      }
      std::map<std::string, std::optional<std::string>> parent_of;
      for (const MailFolder& f : siblings) parent_of.emplace(f.remote_id, f.parent_remote_id);
      // Climbs from the target towards the top and refuses when it meets the folder being moved.
      // Moving "A" below "A/B/C" looks at "A/B", then at "A", and stops there with the error.
      // Without this the folder would become its own ancestor.
      std::optional<std::string> at = c.target->parent_remote_id;
      // At most 65 ancestors are compared, so stored parent ids that form a circle cannot hold the
      // command here. A parent without a row of its own also ends the climb.
      for (int step = 0; at && step <= 64; ++step) {
        if (*at == c.base.folder.remote_id) {
          return Error::localized(
              "Ein Ordner kann nicht in seinen eigenen Unterordner verschoben werden.",
              "A folder cannot be moved into its own subfolder.");
        }
        auto up = parent_of.find(*at);
        if (up == parent_of.end()) break;
        at = up->second;
      }
    }
    CV_ASSIGN_OR_RETURN(c.base.account,
                        load_existing_account(db, c.base.folder.account_id,
                                              Error::localized("Konto nicht gefunden.",
                                                               "Account not found.")));
    c.base.offline = offline_mode_on(db);
    return c;
  }));
  const std::optional<std::string> new_parent =
      context.target ? std::optional<std::string>(context.target->remote_id) : std::nullopt;
  std::optional<std::string> new_remote_id;
  if (!folder_change_is_local(context.base)) {
    const MailFolder& folder = context.base.folder;
    ServerRoutes routes;
    routes.jmap = [&](const accounts::Account& account, std::string_view password,
                      std::stop_token stop) -> Status {
      // In JMAP a parentId of null puts the mailbox at the top level, so a missing or blank parent
      // is sent as null and not as an empty string.
      json parent = (new_parent && !unicode::trim_whitespace(*new_parent).empty())
                        ? json(*new_parent)
                        : json(nullptr);
      return net::jmap::update_jmap_mailbox(*services.sessions,
                                       account_ref(account, std::move(stop)), password,
                                       folder.remote_id, json{{"parentId", parent}}, "mbm0",
                                       "JMAP Mailbox/set Verschieben fehlgeschlagen: ");
    };
    routes.imap = [&](const accounts::Account& account, std::string_view,
                      std::stop_token stop) -> Status {
      // The stored name may hold a whole path, while the IMAP call takes the new parent and the
      // last part separately. "Work/2024" gives "2024"; a name without a slash is used whole.
      const std::size_t slash = folder.name.rfind('/');
      const std::string leaf(unicode::trim_whitespace(
          slash == std::string::npos ? std::string_view(folder.name)
                                     : std::string_view(folder.name).substr(slash + 1)));
      CV_ASSIGN_OR_RETURN(std::string renamed,
                          net::imap::imap_rename_mailbox(*services.imap_pool,
                                                          accounts::imap_account(account),
                                                          folder.remote_id, new_parent, leaf,
                                                          std::move(stop)));
      new_remote_id = std::move(renamed);
      return ok_status();
    };
    CV_ASSIGN_OR_RETURN(ServerOutcome outcome,
                        run_server_change(services, context.base.account.id, routes));
    (void)outcome;  // a change kept local goes on as one the server took
  }
  CV_RETURN_IF_ERROR(runtime::run_blocking([&] {
    // For JMAP, new_remote_id is still empty and only the parent column changes. After an IMAP
    // move it holds the new path, and the ids of the subfolders are rewritten with it.
    return update_folder_row(*services.db, context.base.folder, "parent_remote_id", new_parent,
                             new_remote_id);
  }));
  announce_mail_change(services, false);
  return ojson(nullptr);
}

// Deletes the folder on the server, where it has one, and then in the store. An error from the
// server step returns before the store is touched, so the folder and its messages stay visible
// locally.
Result<ojson> delete_folder_command(const MailServices& services, const std::string& folder_id) {
  CV_ASSIGN_OR_RETURN(FolderContext context, runtime::run_blocking([&]() -> Result<FolderContext> {
                        FolderContext c;
                        CV_ASSIGN_OR_RETURN(c.folder, load_existing_folder(*services.db, folder_id,
                                                                           folder_not_found()));
                        if (is_system_folder(c.folder)) {
                          return Error::localized("Systemordner können nicht gelöscht werden.",
                                                  "System folders cannot be deleted.");
                        }
                        CV_ASSIGN_OR_RETURN(c.account,
                                            load_existing_account(*services.db,
                                                                  c.folder.account_id,
                                                                  account_not_found()));
                        c.offline = offline_mode_on(*services.db);
                        return c;
                      }));
  if (!folder_change_is_local(context)) {
    ServerRoutes routes;
    routes.jmap = [&](const accounts::Account& account, std::string_view password,
                      std::stop_token stop) -> Status {
      return net::jmap::destroy_jmap_mailbox(*services.sessions,
                                             account_ref(account, std::move(stop)), password,
                                             context.folder.remote_id);
    };
    routes.imap = [&](const accounts::Account& account, std::string_view,
                      std::stop_token stop) -> Status {
      return net::imap::imap_delete_mailbox(*services.imap_pool, accounts::imap_account(account),
                                             context.folder.remote_id, std::move(stop));
    };
    CV_ASSIGN_OR_RETURN(ServerOutcome outcome,
                        run_server_change(services, context.account.id, routes));
    (void)outcome;  // a change kept local goes on as one the server took
  }
  Status step2 = runtime::run_blocking([&]() -> Status {
    storage::DbState& db = *services.db;
    std::vector<std::string> blobs;
    bool encrypted = false;
    Status step3 = db.with_slot([&](storage::DbSlot& slot) -> Status {
      if (!slot.connection) return slot.no_connection_error();
      Connection& conn = *slot.connection;
      // As when emptying, the paths are collected while the messages can still be reached through
      // the folder id; after the deletion nothing would tell which files belonged to it.
      CV_ASSIGN_OR_RETURN(blobs, collect_texts(conn, kFolderBlobPaths, folder_id));
      CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
      // The index entries are found through the folder's messages, so they are deleted while the
      // folder and its messages still exist. Turned round, the order could leave entries in the
      // search index for mail that is gone.
      for (const char* sql : {"DELETE FROM messages_fts_v3 WHERE rowid IN (SELECT rowid FROM "
                              "messages WHERE folder_id = ?1)",
                              "DELETE FROM folders WHERE id = ?1"}) {
        CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached(sql));
        stmt.bind_text(1, folder_id);
        CV_RETURN_IF_ERROR(stmt.run());
      }
      CV_RETURN_IF_ERROR(tx.commit());
      // Taken inside the with_slot call that made the deletion, so that the file removal below
      // works with the encryption state belonging to it and not with one switched to afterwards.
      encrypted = slot.encrypted;
      return ok_status();
    });
    CV_RETURN_IF_ERROR(step3);
    db.change_counter.fetch_add(1);
    remove_blob_files(db, blobs, encrypted);
    return ok_status();
  });
  CV_RETURN_IF_ERROR(step2);
  announce_mail_change(services, false);
  return ojson(nullptr);
}

}  // namespace corvane::mail
