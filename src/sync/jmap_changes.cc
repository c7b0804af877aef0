/*
 * Brings stored JMAP messages into line with what the server reports: destroyed ids lose their
 * rows, full-text entries and attachment files, and updated ones get their folder, read and
 * flagged state and labels. Rows are found by account id plus remote uid. Deletion works id by id
 * and removes files only after the database commit, while an update list is one transaction that
 * hands back the ids it found no row for. Removing unlisted mail only works out which ids are gone
 * and passes them to the same deletion path. Both paths raise the shared change counter after a
 * commit.
 */
#include "sync/jmap_changes.h"

#include <optional>
#include <utility>

#include "core/ascii.h"
#include "core/json.h"
#include "core/unicode.h"
#include "mail/message_changes.h"
#include "storage/blob_files.h"
#include "storage/database.h"
#include "sync/jmap_emails.h"

namespace corvane::sync {
namespace {

using nlohmann::json;
using storage::Connection;
using storage::Statement;

struct EmailUpdate {
  std::string remote_id;
  // Unset when none of the e-mail's mailboxes maps to a stored folder; the update then leaves
  // folder_id out of its SQL and the message stays where it is.
  std::optional<std::string> folder_id;
  KeywordFlags flags;
};

// Removes the messages of one remote id; false when there was none or it failed.
bool remove_one(storage::DbState& db, const std::string& account_id, const std::string& remote_id,
                std::vector<std::string>& blobs) {
  Result<bool> removed = db.with_connection([&](Connection& conn) -> Result<bool> {
    CV_ASSIGN_OR_RETURN(Statement find,
                        conn.prepare_cached("SELECT rowid, id FROM messages WHERE account_id = ?1 "
                                            "AND remote_uid = ?2"));
    find.bind_text(1, account_id).bind_text(2, remote_id);
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, find.step());
      if (!row) break;
      rows.emplace_back(find.column_int64(0), std::string(find.column_text(1)));
    }
    find.reset();
    if (rows.empty()) return false;
    std::vector<std::string> paths;
    // The paths have to be read before the deletes, since afterwards nothing would tell which
    // files belonged to the messages. Attachments with an empty path name no file and are left
    // out.
    CV_ASSIGN_OR_RETURN(Statement blob_paths,
                        conn.prepare_cached("SELECT blob_path FROM attachments WHERE message_id = "
                                            "?1 AND length(blob_path) > 0"));
    for (const auto& [rowid, id] : rows) {
      blob_paths.reset();
      blob_paths.bind_text(1, id);
      for (;;) {
        CV_ASSIGN_OR_RETURN(bool row, blob_paths.step());
        if (!row) break;
        paths.emplace_back(blob_paths.column_text(0));
      }
    }
    blob_paths.reset();
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    CV_ASSIGN_OR_RETURN(Statement fts,
                        conn.prepare_cached("DELETE FROM messages_fts_v3 WHERE rowid = ?1"));
    CV_ASSIGN_OR_RETURN(Statement del, conn.prepare_cached("DELETE FROM messages WHERE id = ?1"));
    for (const auto& [rowid, id] : rows) {
      // The full-text row is keyed by the message's rowid, which is why the lookup fetched rowid
      // as well as id. Both deletes sit in one transaction, so neither the search entry nor the
      // message is removed without the other.
      fts.reset();
      CV_RETURN_IF_ERROR(fts.bind_int64(1, rowid).run());
      del.reset();
      CV_RETURN_IF_ERROR(del.bind_text(1, id).run());
    }
    CV_RETURN_IF_ERROR(tx.commit());
    // Handed over only once the commit succeeded: on an earlier error the rows still exist and
    // need their files, so the caller must see no paths to delete.
    blobs = std::move(paths);
    return true;
  });
  return removed.ok() && *removed;
}

// Replaces the label rows of the message; every failure is dropped (the row's labels_json
// already holds the server's labels).
void replace_label_rows(Connection& conn, const std::string& account_id,
                        const std::string& remote_id, const std::vector<std::string>& labels) {
  // Runs on the caller's connection and therefore inside its open transaction, so the label rows
  // commit or roll back with the message update.
  auto find = conn.prepare_cached("SELECT id FROM messages WHERE account_id = ?1 AND remote_uid = ?2");
  if (!find.ok()) return;
  find->bind_text(1, account_id).bind_text(2, remote_id);
  Result<bool> row = find->step();
  if (!row.ok() || !*row) {
    find->reset();
    return;
  }
  // Copied before the reset, because text read from a statement's column does not stay valid once
  // the statement is reset.
  const std::string message_id(find->column_text(0));
  find->reset();
  auto del = conn.prepare_cached("DELETE FROM message_labels WHERE message_id = ?1");
  if (!del.ok() || !del->bind_text(1, message_id).run().ok()) return;
  auto insert =
      conn.prepare_cached("INSERT OR IGNORE INTO message_labels (message_id, label) VALUES (?1, ?2)");
  if (!insert.ok()) return;
  for (const std::string& label : labels) {
    const std::string_view trimmed = unicode::trim_whitespace(label);
    // The limit counts bytes, not characters: 64 ASCII letters fit, while 33 two-byte letters make
    // 66 bytes and are skipped. The label still stands in labels_json.
    if (trimmed.empty() || trimmed.size() > 64) continue;
    insert->reset();
    // A label that cannot be written is left off this message; the others still go in.
    (void)insert->bind_text(1, message_id).bind_text(2, trimmed).run();
  }
}

// Ids given here to rows the server has never seen (imports, drafts, copies of sent mail).
bool is_local_only_uid(std::string_view uid) {
  return uid.rfind("local-", 0) == 0 || uid.rfind("draft-", 0) == 0 || uid.rfind("imp-", 0) == 0;
}

// The stored labels of the message, empty when there is none or they cannot be read.
std::vector<std::string> stored_labels(Connection& conn, const std::string& account_id,
                                       const std::string& remote_id) {
  std::vector<std::string> out;
  auto stmt = conn.prepare_cached(
      "SELECT labels_json FROM messages WHERE account_id = ?1 AND remote_uid = ?2 LIMIT 1");
  if (!stmt.ok()) return out;
  stmt->bind_text(1, account_id).bind_text(2, remote_id);
  Result<bool> row = stmt->step();
  // Text that is not a JSON array, and elements that are not strings, contribute nothing, so
  // unreadable labels cost only the stored spelling and do not fail the update.
  if (row.ok() && *row) {
    Result<json> parsed = corvane::json::parse_strict(stmt->column_text(0));
    if (parsed.ok() && parsed->is_array()) {
      for (const json& l : *parsed) {
        if (l.is_string()) out.push_back(l.get<std::string>());
      }
    }
  }
  stmt->reset();
  return out;
}

// Servers compare keywords without regard to case and may lower-case them (Cyrus does),
// and a label travels as its keyword form: a server label that is one of the stored
// labels in that sense keeps the stored spelling, so labels set here survive.
std::vector<std::string> with_stored_spelling(const std::vector<std::string>& from_server,
                                              const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  out.reserve(from_server.size());
  for (const std::string& label : from_server) {
    std::string kept = label;
    // The first stored label that matches wins. With "Work" stored, a server label "work" becomes
    // "Work"; one that matches nothing keeps the server's spelling. Stored labels the server did
    // not send are not added, so a label removed there disappears here.
    for (const std::string& local : stored) {
      std::optional<std::string> keyword = mail::label_to_keyword(local);
      std::optional<std::string> server_keyword = mail::label_to_keyword(label);
      std::optional<std::string> legacy = mail::legacy_label_keyword(local);
      if (ascii::iequals(local, label) ||
          (keyword && server_keyword && ascii::iequals(*keyword, *server_keyword)) ||
          (legacy && ascii::iequals(*legacy, std::string(kLabelKeywordPrefix) + label))) {
        kept = local;
        break;
      }
    }
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

void remove_destroyed_emails(storage::DbState& db, const std::string& account_id,
                             const std::vector<std::string>& destroyed) {
  for (const std::string& remote_id : destroyed) {
    std::vector<std::string> blobs;
    if (!remove_one(db, account_id, remote_id, blobs)) continue;
    db.change_counter.fetch_add(1);
    const bool encrypted = db.encryption_enabled.load();
    // No row points at these files any more: one left behind costs space, never shows.
    for (const std::string& path : blobs) (void)storage::remove_blob_file(db.blob_dir, path, encrypted);
  }
}

Result<std::vector<std::string>> apply_email_updates(storage::DbState& db,
                                                     const std::string& account_id,
                                                     const MailboxFolderMap& folders,
                                                     const json& list) {
  std::vector<EmailUpdate> updates;
  if (list.is_array()) {
    const json null_value;
    for (const json& e : list) {
      if (!e.is_object()) continue;
      auto id = e.find("id");
      if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      EmailUpdate u;
      u.remote_id = id->get<std::string>();
      auto boxes = e.find("mailboxIds");
      if (auto folder = pick_email_folder(boxes == e.end() ? null_value : *boxes, folders)) {
        u.folder_id = folder->folder_id;
      }
      auto keywords = e.find("keywords");
      // An absent keywords member counts as an empty set: the message becomes unread and unflagged
      // and loses its labels.
      u.flags = keywords_to_flags(keywords == e.end() ? null_value : *keywords);
      updates.push_back(std::move(u));
    }
  }
  if (updates.empty()) return std::vector<std::string>{};
  CV_ASSIGN_OR_RETURN(
      std::vector<std::string> missing,
      db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
        CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
        CV_ASSIGN_OR_RETURN(Statement with_folder,
                            conn.prepare_cached("UPDATE messages SET folder_id = ?3, is_read = ?4, "
                                                "is_flagged = ?5, labels_json = ?6 WHERE "
                                                "account_id = ?1 AND remote_uid = ?2"));
        CV_ASSIGN_OR_RETURN(Statement keep_folder,
                            conn.prepare_cached("UPDATE messages SET is_read = ?3, is_flagged = ?4, "
                                                "labels_json = ?5 WHERE account_id = ?1 AND "
                                                "remote_uid = ?2"));
        std::vector<std::string> out;
        for (EmailUpdate& u : updates) {
          // The stored labels must be read before the UPDATE below overwrites labels_json,
          // otherwise there would be no local spelling left to compare with.
          u.flags.labels = with_stored_spelling(u.flags.labels, stored_labels(conn, account_id, u.remote_id));
          json labels = json::array();
          for (const std::string& l : u.flags.labels) labels.push_back(l);
          const std::string labels_json = labels.dump();
          Statement& stmt = u.folder_id ? with_folder : keep_folder;
          stmt.reset();
          stmt.bind_text(1, account_id).bind_text(2, u.remote_id);
          // The two statements number their parameters differently: with a folder, ?3 is the
          // folder and the read state is ?4; without one, the read state is ?3. The running index
          // follows whichever was chosen.
          int next = 3;
          if (u.folder_id) stmt.bind_text(next++, *u.folder_id);
          stmt.bind_int64(next++, u.flags.is_read ? 1 : 0);
          stmt.bind_int64(next++, u.flags.is_flagged ? 1 : 0);
          stmt.bind_text(next, labels_json);
          CV_RETURN_IF_ERROR(stmt.run());
          // SQLite counts a matched row as changed even when its values stay the same, so zero
          // means that no row has this remote id, not that nothing differed.
          if (conn.changes() == 0) {
            out.push_back(u.remote_id);
            continue;
          }
          replace_label_rows(conn, account_id, u.remote_id, u.flags.labels);
        }
        CV_RETURN_IF_ERROR(tx.commit());
        return out;
      }));
  // Reached only after the commit, since an error has already returned above.
  db.change_counter.fetch_add(1);
  return missing;
}

Result<std::size_t> remove_unlisted_emails(storage::DbState& db, const std::string& account_id,
                                           const std::unordered_set<std::string>& listed) {
  CV_ASSIGN_OR_RETURN(
      std::vector<std::string> gone,
      db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
        CV_ASSIGN_OR_RETURN(Statement stmt,
                            conn.prepare_cached("SELECT DISTINCT remote_uid FROM messages WHERE "
                                                "account_id = ?1 AND length(remote_uid) > 0"));
        stmt.bind_text(1, account_id);
        std::vector<std::string> out;
        for (;;) {
          CV_ASSIGN_OR_RETURN(bool row, stmt.step());
          if (!row) break;
          std::string uid(stmt.column_text(0));
          // With a, b and local-1 stored and only b listed, a alone is removed. An empty set would
          // select every mirrored message, so the caller must pass the complete list.
          if (is_local_only_uid(uid) || listed.count(uid) > 0) continue;
          out.push_back(std::move(uid));
        }
        stmt.reset();
        return out;
      }));
  // Called after with_connection has returned, because the removal takes the connection again for
  // each id.
  remove_destroyed_emails(db, account_id, gone);
  return gone.size();
}

}  // namespace corvane::sync
