#include "mail/store.h"

#include <limits>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "core/unicode.h"
#include "mail/body_text.h"
#include "mail/html_copy.h"
#include "storage/blob_files.h"
#include "storage/locked_key.h"

namespace corvane::mail {
namespace {

using storage::Connection;
using storage::DbSlot;
using storage::DbState;
using storage::Statement;

// The statements of one call by their text: taken from the connection's statement cache
// on first use, and handed back to it when the call ends.
class StatementCache {
 public:
  explicit StatementCache(Connection& conn) : conn_(conn) {}

  Result<Statement*> get(const char* sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      CV_ASSIGN_OR_RETURN(Statement stmt, conn_.prepare_cached(sql));
      it = statements_.emplace(sql, std::move(stmt)).first;
    } else {
      it->second.reset();
    }
    return &it->second;
  }

 private:
  Connection& conn_;
  std::unordered_map<const char*, Statement> statements_;
};

constexpr const char* kAccountKindSql = "SELECT kind FROM accounts WHERE id = ?1";
// Prefers the row already in the target folder, so that a legacy duplicate of the same uid
// in another folder does not make every later store fail on the UNIQUE constraint.
constexpr const char* kFindAccountWideSql =
    "SELECT id, subject FROM messages "
    "WHERE account_id = ?1 AND remote_uid = ?2 ORDER BY (folder_id = ?3) DESC LIMIT 1";
constexpr const char* kFindInFolderSql =
    "SELECT id, subject FROM messages WHERE account_id = ?1 AND folder_id = ?2 AND remote_uid = ?3";
constexpr const char* kUpsertMessageSql =
    "INSERT INTO messages (\n"
    "id, account_id, folder_id, remote_uid, message_id_header,\n"
    "subject, from_name, from_addr, to_addrs, cc_addrs, reply_to, in_reply_to,\n"
    "snippet, text_body, html_body, raw_headers,\n"
    "auth_badges_json, zugferd_json, labels_json,\n"
    "received_at_utc, is_read, is_flagged, has_attachments, has_zugferd, size_bytes\n"
    ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'','','','{}',NULL,?14,?15,?16,?17,?18,"
    "?19,?20)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "folder_id=excluded.folder_id,\n"
    "subject=CASE WHEN length(excluded.subject) > 0 THEN excluded.subject ELSE messages.subject "
    "END,\n"
    "snippet=CASE WHEN length(excluded.snippet) > 0 THEN excluded.snippet ELSE messages.snippet "
    "END,\n"
    "is_read=excluded.is_read, is_flagged=excluded.is_flagged,\n"
    "has_attachments=MAX(messages.has_attachments, excluded.has_attachments),\n"
    "has_zugferd=MAX(messages.has_zugferd, excluded.has_zugferd)";
constexpr const char* kUpsertBodiesSql =
    "INSERT INTO message_bodies (\n"
    "message_id, text_body, html_body, raw_headers,\n"
    "auth_badges_json, zugferd_json, crypto_info_json\n"
    ") VALUES (?1,?2,?3,?4,?5,?6,?7)\n"
    "ON CONFLICT(message_id) DO UPDATE SET\n"
    "text_body=CASE WHEN length(excluded.text_body) > 0 THEN excluded.text_body ELSE "
    "message_bodies.text_body END,\n"
    "html_body=CASE WHEN length(excluded.html_body) > 0 THEN excluded.html_body ELSE "
    "message_bodies.html_body END,\n"
    "raw_headers=CASE WHEN length(excluded.raw_headers) > 0 THEN excluded.raw_headers ELSE "
    "message_bodies.raw_headers END,\n"
    "auth_badges_json=CASE WHEN length(excluded.auth_badges_json) > 2 THEN "
    "excluded.auth_badges_json ELSE message_bodies.auth_badges_json END,\n"
    "zugferd_json=COALESCE(excluded.zugferd_json, message_bodies.zugferd_json),\n"
    "crypto_info_json=COALESCE(excluded.crypto_info_json, message_bodies.crypto_info_json)";
constexpr const char* kTextOfHtmlCopyMarkSql =
    "SELECT text_body FROM message_bodies WHERE message_id = ?1 AND html_body = ?2";
constexpr const char* kSetHtmlBodySql = "UPDATE message_bodies SET html_body = ?2 WHERE message_id = ?1";
constexpr const char* kOldBlobPathsSql =
    "SELECT blob_path FROM attachments WHERE message_id = ?1 AND length(blob_path) > 0";
constexpr const char* kDeleteAttachmentsSql = "DELETE FROM attachments WHERE message_id = ?1";
constexpr const char* kInsertAttachmentSql =
    "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, is_inline, "
    "content_id, content, blob_path, remote_blob_id)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
constexpr const char* kInsertLabelSql =
    "INSERT OR IGNORE INTO message_labels (message_id, label) VALUES (?1, ?2)";
constexpr const char* kRowidSql = "SELECT rowid FROM messages WHERE id = ?1";
constexpr const char* kFtsSourceSql =
    "SELECT m.rowid, m.subject, m.from_name, m.from_addr, m.to_addrs, "
    "COALESCE(b.text_body, '')\n"
    "FROM messages m\n"
    "LEFT JOIN message_bodies b ON b.message_id = m.id\n"
    "WHERE m.id = ?1";
constexpr const char* kAttachmentNamesSql = "SELECT file_name FROM attachments WHERE message_id = ?1";
constexpr const char* kLastIndexedRowidSql = "SELECT MAX(id) FROM messages_fts_v3_docsize";
constexpr const char* kDeleteFtsSql = "DELETE FROM messages_fts_v3 WHERE rowid = ?1";
constexpr const char* kInsertFtsSql =
    "INSERT INTO messages_fts_v3 (rowid, subject, from_name, from_addr, to_addrs, text_body, "
    "attachment_names)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";

// SQLite's length() counts a text's characters before its first NUL, and the bodies upsert
// replaces a stored body only when that count is above 0.
bool replaces_stored_body(std::string_view body) { return !body.empty() && body.front() != '\0'; }

// The HTML body is only the text body made HTML: the row keeps the text alone.
bool html_is_text_copy(const StoredMessage& m) {
  return replaces_stored_body(m.text_body) && is_text_as_html_body(m.text_body, m.html_body);
}

struct PreparedAttachment {
  std::string id;
  const StoredAttachment* source;
  std::string blob_path;  // "" without content
  int64_t size_bytes;
};

struct Noted {
  storage::SlotStamp stamp;
  // Derived from the data key while local encryption is on; wiped when the call ends.
  std::optional<storage::KeyBytes> blob_key;
};

Statement& bind_optional(Statement& stmt, int index, const std::optional<std::string>& value) {
  return value ? stmt.bind_text(index, *value) : stmt.bind_null(index);
}

bool has_uid_prefix(const std::string& uid) {
  return uid.rfind("local-", 0) == 0 || uid.rfind("draft-", 0) == 0 ||
         uid.rfind("imp-", 0) == 0;
}

// An existing row's id and the subject it has now.
struct ExistingRow {
  std::string id;
  std::string subject;

  // Whether storing `m` over this row changes its stored subject (the upsert keeps the
  // subject when the record has none). Sender and recipients stay as first stored.
  bool changes_subject(const StoredMessage& m) const {
    return !m.subject.empty() && m.subject != subject;
  }
};

// The columns of a full-text row.
struct FtsText {
  std::string subject, from_name, from_addr, to_addrs, text_body, attachment_names;
};

// A full-text row to write: for a new row its text, made from the record; for a stored row
// only its id, and the text is read back once the batch's rows are written.
struct FtsRow {
  std::string id;
  std::optional<FtsText> text;

  static FtsRow of(const StoredMessage& m, const std::vector<PreparedAttachment>& atts) {
    FtsText text{m.subject, m.from_name, m.from_addr, m.to_addrs, m.text_body, ""};
    for (std::size_t i = 0; i < atts.size(); ++i) {
      if (i > 0) text.attachment_names += ' ';
      text.attachment_names += atts[i].source->file_name;
    }
    return FtsRow{"", std::move(text)};
  }
};

// Writes one record inside the batch transaction. REQUIRES: the slot mutex is held.
class RecordWriter {
 public:
  RecordWriter(Connection& conn, std::vector<std::string>& old_blobs)
      : conn_(conn), cache_(conn), old_blobs_(old_blobs) {}

  Result<StoreResult> write(const StoredMessage& m, const std::vector<PreparedAttachment>& atts) {
    // A uid its producer made just now cannot be stored yet: no lookup needed.
    std::optional<ExistingRow> existing;
    if (!m.new_row) {
      CV_ASSIGN_OR_RETURN(std::string kind, account_kind(m.account_id));
      CV_ASSIGN_OR_RETURN(existing, find_existing(m, kind));
    }
    // A new message's id grows with time, so its rows are appended to the id indexes of
    // messages, message_bodies, attachments and message_labels instead of landing on a
    // random page each; a batch then dirties a few index pages, not most of them.
    StoreResult result{existing ? existing->id : new_uuid_v7(), !existing.has_value()};

    CV_ASSIGN_OR_RETURN(std::string badges_json, auth_badges_to_json(m.auth_badges));
    std::optional<std::string> zugferd_json;
    if (m.zugferd) {
      CV_ASSIGN_OR_RETURN(zugferd_json, zugferd_to_json(*m.zugferd));
    }
    std::optional<std::string> crypto_json;
    if (m.crypto_info) {
      CV_ASSIGN_OR_RETURN(crypto_json, crypto_info_to_json(*m.crypto_info));
    }
    CV_ASSIGN_OR_RETURN(std::string labels_json, labels_to_json(m.labels));

    CV_RETURN_IF_ERROR(upsert_row(result.message_id, m, labels_json));
    // The upsert inserted the row when it is new (its id is fresh), so this is its rowid.
    const int64_t rowid = result.is_new ? conn_.last_insert_rowid() : 0;
    bool has_body_data = !m.text_body.empty() || !m.html_body.empty() ||
                         !m.raw_headers.empty() || m.zugferd || m.crypto_info ||
                         badges_json.size() > 2;
    if (result.is_new || has_body_data) {
      if (!result.is_new) CV_RETURN_IF_ERROR(keep_html_copy_of_stored_text(result.message_id, m));
      CV_RETURN_IF_ERROR(upsert_bodies(result.message_id, m, badges_json, zugferd_json,
                                       crypto_json));
    }
    if (!atts.empty()) {
      if (!result.is_new) CV_RETURN_IF_ERROR(remove_attachments(result.message_id));
      CV_RETURN_IF_ERROR(insert_attachments(result.message_id, atts));
    }
    CV_RETURN_IF_ERROR(add_labels(result.message_id, m.labels));
    if (result.is_new) {
      // A new row holds exactly the record's values, so its full-text row is made from
      // the record instead of being read back.
      fts_pending_.insert_or_assign(rowid, FtsRow::of(m, atts));
    } else if (!m.text_body.empty() || !atts.empty() || existing->changes_subject(m)) {
      // A record without body text (a header refresh) may still change the subject; the
      // row must follow it too, or a search keeps matching the old words.
      CV_RETURN_IF_ERROR(note_fts_rewrite(result.message_id));
    }
    return result;
  }

  // Writes the full-text rows noted for the batch: a new row's from its record, a stored
  // row's from the values stored now. They come after every other row of the batch,
  // because the index writes its pending terms out as a new segment whenever a later
  // statement of the transaction opens a savepoint (the message upsert does); so the
  // batch's terms reach the disk as one segment. First every old row goes: a stored row's,
  // and also a new row's whose rowid may be reused after a deletion that left its index
  // row behind (the old words must not match the new message); a rowid above every row of
  // the index cannot have one. Then the rows are inserted in ascending rowid order, which
  // the index can append without a flush.
  Status write_fts_rows() {
    std::optional<int64_t> last_indexed;
    for (const auto& [rowid, row] : fts_pending_) {
      if (row.text) {
        if (!last_indexed) last_indexed = last_indexed_rowid();
        if (rowid > *last_indexed) continue;
      }
      CV_ASSIGN_OR_RETURN(Statement * remove, cache_.get(kDeleteFtsSql));
      CV_RETURN_IF_ERROR(remove->bind_int64(1, rowid).run());
    }
    for (const auto& [rowid, row] : fts_pending_) {
      if (row.text) {
        CV_RETURN_IF_ERROR(insert_fts(rowid, *row.text));
      } else {
        CV_RETURN_IF_ERROR(insert_stored_fts(rowid, row.id));
      }
    }
    fts_pending_.clear();
    return ok_status();
  }

 private:
  // An unreadable kind counts as unrecognised: the folder-scoped lookup is used.
  Result<std::string> account_kind(const std::string& account_id) {
    auto it = kinds_.find(account_id);
    if (it != kinds_.end()) return it->second;
    std::string kind;
    Result<Statement*> stmt = cache_.get(kAccountKindSql);
    if (stmt.ok()) {
      (*stmt)->bind_text(1, account_id);
      Result<bool> row = (*stmt)->step();
      if (row.ok() && *row) kind = std::string((*stmt)->column_text(0));
    }
    kinds_.emplace(account_id, kind);
    return kind;
  }

  Result<std::optional<ExistingRow>> find_existing(const StoredMessage& m,
                                                   const std::string& kind) {
    bool account_wide = (kind == "corvane" || kind == "jmap") && !m.remote_uid.empty() &&
                        !has_uid_prefix(m.remote_uid);
    Statement* stmt = nullptr;
    if (account_wide) {
      CV_ASSIGN_OR_RETURN(stmt, cache_.get(kFindAccountWideSql));
      stmt->bind_text(1, m.account_id).bind_text(2, m.remote_uid).bind_text(3, m.folder_id);
    } else {
      CV_ASSIGN_OR_RETURN(stmt, cache_.get(kFindInFolderSql));
      stmt->bind_text(1, m.account_id).bind_text(2, m.folder_id).bind_text(3, m.remote_uid);
    }
    CV_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return std::optional<ExistingRow>();
    return std::optional<ExistingRow>(
        ExistingRow{std::string(stmt->column_text(0)), std::string(stmt->column_text(1))});
  }

  static Result<std::string> labels_to_json(const std::vector<std::string>& labels) {
    try {
      return nlohmann::json(labels).dump();
    } catch (const nlohmann::json::exception&) {
      return Error::message("cannot write labels as JSON: invalid UTF-8");
    }
  }

  Status upsert_row(const std::string& id, const StoredMessage& m, const std::string& labels) {
    CV_ASSIGN_OR_RETURN(Statement * stmt, cache_.get(kUpsertMessageSql));
    bool has_attachments = !m.attachments.empty() || m.has_attachments;
    stmt->bind_text(1, id)
        .bind_text(2, m.account_id)
        .bind_text(3, m.folder_id)
        .bind_text(4, m.remote_uid)
        .bind_text(5, m.message_id_header)
        .bind_text(6, m.subject)
        .bind_text(7, m.from_name)
        .bind_text(8, m.from_addr)
        .bind_text(9, m.to_addrs)
        .bind_text(10, m.cc_addrs)
        .bind_text(11, m.reply_to)
        .bind_text(12, m.in_reply_to)
        .bind_text(13, m.snippet)
        .bind_text(14, labels)
        .bind_text(15, m.received_at_utc)
        .bind_int64(16, m.is_read ? 1 : 0)
        .bind_int64(17, m.is_flagged ? 1 : 0)
        .bind_int64(18, has_attachments ? 1 : 0)
        .bind_int64(19, m.zugferd ? 1 : 0)
        .bind_int64(20, m.size_bytes);
    return stmt->run();
  }

  Status upsert_bodies(const std::string& id, const StoredMessage& m, const std::string& badges,
                       const std::optional<std::string>& zugferd,
                       const std::optional<std::string>& crypto) {
    CV_ASSIGN_OR_RETURN(Statement * stmt, cache_.get(kUpsertBodiesSql));
    stmt->bind_text(1, id).bind_text(2, m.text_body);
    if (html_is_text_copy(m)) {
      stmt->bind_blob(3, html_copy_mark());
    } else {
      stmt->bind_text(3, m.html_body);
    }
    stmt->bind_text(4, m.raw_headers).bind_text(5, badges);
    bind_optional(*stmt, 6, zugferd);
    bind_optional(*stmt, 7, crypto);
    return stmt->run();
  }

  // A record whose new text replaces the stored one while its HTML body leaves the stored
  // one in place: a stored HTML body made from the old text stays that old text's copy, so
  // the copy is written out before the text goes.
  Status keep_html_copy_of_stored_text(const std::string& id, const StoredMessage& m) {
    if (!replaces_stored_body(m.text_body) || replaces_stored_body(m.html_body)) return ok_status();
    CV_ASSIGN_OR_RETURN(Statement * find, cache_.get(kTextOfHtmlCopyMarkSql));
    find->bind_text(1, id).bind_blob(2, html_copy_mark());
    CV_ASSIGN_OR_RETURN(bool row, find->step());
    if (!row) return ok_status();
    const std::string html = text_to_html_body(find->column_text(0));
    CV_ASSIGN_OR_RETURN(Statement * set, cache_.get(kSetHtmlBodySql));
    return set->bind_text(1, id).bind_text(2, html).run();
  }

  // The stored attachments of a row whose record brings new ones go; their files after
  // the commit.
  Status remove_attachments(const std::string& id) {
    CV_ASSIGN_OR_RETURN(Statement * old_paths, cache_.get(kOldBlobPathsSql));
    old_paths->bind_text(1, id);
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, old_paths->step());
      if (!row) break;
      old_blobs_.emplace_back(old_paths->column_text(0));
    }
    CV_ASSIGN_OR_RETURN(Statement * remove, cache_.get(kDeleteAttachmentsSql));
    return remove->bind_text(1, id).run();
  }

  Status insert_attachments(const std::string& id, const std::vector<PreparedAttachment>& atts) {
    for (const PreparedAttachment& a : atts) {
      CV_ASSIGN_OR_RETURN(Statement * insert, cache_.get(kInsertAttachmentSql));
      insert->bind_text(1, a.id)
          .bind_text(2, id)
          .bind_text(3, a.source->file_name)
          .bind_text(4, a.source->content_type)
          .bind_int64(5, a.size_bytes)
          .bind_int64(6, a.source->is_inline ? 1 : 0);
      bind_optional(*insert, 7, a.source->content_id);
      insert->bind_blob(8, {}).bind_text(9, a.blob_path);
      bind_optional(*insert, 10, a.source->remote_blob_id);
      CV_RETURN_IF_ERROR(insert->run());
    }
    return ok_status();
  }

  Status add_labels(const std::string& id, const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
      std::string trimmed(unicode::trim_whitespace(label));
      if (trimmed.empty() || trimmed.size() > 64) continue;
      CV_ASSIGN_OR_RETURN(Statement * stmt, cache_.get(kInsertLabelSql));
      CV_RETURN_IF_ERROR(stmt->bind_text(1, id).bind_text(2, trimmed).run());
    }
    return ok_status();
  }

  Status note_fts_rewrite(const std::string& id) {
    CV_ASSIGN_OR_RETURN(Statement * stmt, cache_.get(kRowidSql));
    stmt->bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool found, stmt->step());
    if (!found) return Error::message("stored message row vanished");
    fts_pending_.insert_or_assign(stmt->column_int64(0), FtsRow{id, std::nullopt});
    return ok_status();
  }

  // The highest rowid the full-text index holds a row for (0 when none). Every indexed row
  // has its entry in the index's table of document sizes, keyed by the rowid. Should that
  // table not answer, every rowid counts as possibly indexed, and every old row is deleted.
  int64_t last_indexed_rowid() {
    Result<Statement*> stmt = cache_.get(kLastIndexedRowidSql);
    if (!stmt.ok()) return std::numeric_limits<int64_t>::max();
    Result<bool> found = (*stmt)->step();
    if (!found.ok()) return std::numeric_limits<int64_t>::max();
    return *found ? (*stmt)->column_int64(0) : 0;
  }

  // The full-text row of a stored message, from the values now stored.
  Status insert_stored_fts(int64_t rowid, const std::string& id) {
    CV_ASSIGN_OR_RETURN(Statement * source, cache_.get(kFtsSourceSql));
    source->bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool found, source->step());
    if (!found || source->column_int64(0) != rowid) {
      return Error::message("stored message row vanished");
    }
    CV_ASSIGN_OR_RETURN(Statement * names, cache_.get(kAttachmentNamesSql));
    names->bind_text(1, id);
    FtsText text{std::string(source->column_text(1)), std::string(source->column_text(2)),
                 std::string(source->column_text(3)), std::string(source->column_text(4)),
                 std::string(source->column_text(5)), ""};
    bool first = true;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, names->step());
      if (!row) break;
      if (!first) text.attachment_names += ' ';
      text.attachment_names += names->column_text(0);
      first = false;
    }
    return insert_fts(rowid, text);
  }

  Status insert_fts(int64_t rowid, const FtsText& text) {
    CV_ASSIGN_OR_RETURN(Statement * insert, cache_.get(kInsertFtsSql));
    insert->bind_int64(1, rowid)
        .bind_text(2, text.subject)
        .bind_text(3, text.from_name)
        .bind_text(4, text.from_addr)
        .bind_text(5, text.to_addrs)
        .bind_text(6, text.text_body)
        .bind_text(7, text.attachment_names);
    return insert->run();
  }

  Connection& conn_;
  StatementCache cache_;
  std::vector<std::string>& old_blobs_;
  std::map<std::string, std::string> kinds_;
  // Messages whose full-text row is written at the end of the batch, by rowid.
  std::map<int64_t, FtsRow> fts_pending_;
};

Result<Noted> note_slot(DbState& db) {
  return db.with_slot([](DbSlot& slot) -> Result<Noted> {
    if (!slot.connection) return slot.no_connection_error();
    // Encryption on without a key would mean writing attachment bytes in the clear.
    if (slot.encrypted && !slot.data_key) return storage::db_locked_error();
    Noted noted{slot.stamp(), std::nullopt};
    if (slot.encrypted) noted.blob_key = storage::derive_blob_subkey(slot.data_key->bytes());
    return noted;
  });
}

// The first byte of an attachment id (storage/blob_files.h: its first two hex digits name
// the sub-directory of the blob file). The files of one batch share it, so that the batch
// syncs one directory; batches pick theirs at random, which spreads the files over all
// 256 directories.
std::uint8_t random_directory() {
  std::uint8_t byte = 0;
  random_bytes(std::span<std::uint8_t>(&byte, 1));
  return byte;
}

// A random (version 4) id whose first byte is `directory`.
std::string attachment_id_in(std::uint8_t directory) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = new_uuid_v4();
  id[0] = kHex[directory >> 4];
  id[1] = kHex[directory & 0xf];
  return id;
}

void remove_all(AttachmentBlobs& blobs, const DbState& db, const std::vector<std::string>& paths,
                bool overwrite) {
  for (const std::string& path : paths) blobs.remove(db.blob_dir, path, overwrite);
}

// Removes the staged files of a batch unless release() handed them on.
class StagedGuard {
 public:
  StagedGuard(AttachmentBlobs& blobs, const std::vector<StagedAttachments>& staged)
      : blobs_(blobs), staged_(staged) {}
  ~StagedGuard() {
    if (!released_) {
      for (const StagedAttachments& s : staged_) discard_staged(blobs_, s, overwrite_);
    }
  }
  StagedGuard(const StagedGuard&) = delete;
  StagedGuard& operator=(const StagedGuard&) = delete;
  void release() { released_ = true; }
  // Plain bytes of a store that turned to encryption must not be left readable on disk.
  void overwrite_on_discard() { overwrite_ = true; }

 private:
  AttachmentBlobs& blobs_;
  const std::vector<StagedAttachments>& staged_;
  bool released_ = false;
  bool overwrite_ = false;
};

}  // namespace

Result<StagingKey> note_staging_key(DbState& db) {
  CV_ASSIGN_OR_RETURN(Noted noted, note_slot(db));
  return StagingKey{noted.stamp, std::move(noted.blob_key)};
}

Result<StagedAttachments> stage_attachments(DbState& db, StoredMessage& m, const StagingKey& key,
                                            AttachmentBlobs& blobs,
                                            std::optional<std::uint8_t> blob_directory) {
  const std::uint8_t directory = blob_directory ? *blob_directory : random_directory();
  StagedAttachments staged{key.stamp, {}};
  std::optional<storage::KeyView> view;
  if (key.blob_key) view = key.blob_key->view();
  for (std::size_t k = 0; k < m.attachments.size(); ++k) {
    const StoredAttachment& a = m.attachments[k];
    if (a.content.empty()) continue;
    std::string id = attachment_id_in(directory);
    Result<storage::StagedBlobFile> file = blobs.stage(db.blob_dir, id, a.content, view);
    if (!file.ok()) {
      discard_staged(blobs, staged, false);
      return std::move(file).error();
    }
    staged.files.push_back({k, std::move(id), std::move(file).value()});
  }
  for (const StagedAttachment& f : staged.files) {
    StoredAttachment& a = m.attachments[f.index];
    a.size_bytes = static_cast<int64_t>(a.content.size());
    std::string().swap(a.content);  // the bytes are in the file now; give the memory back
  }
  return staged;
}

void discard_staged(AttachmentBlobs& blobs, const StagedAttachments& staged, bool overwrite) {
  for (const StagedAttachment& f : staged.files) blobs.discard(f.file, overwrite);
}

Result<std::vector<StoreResult>> store_messages(DbState& db,
                                                const std::vector<StoredMessage>& batch) {
  return store_messages(db, batch, default_attachment_blobs());
}

Result<std::vector<StoreResult>> store_messages(DbState& db,
                                                const std::vector<StoredMessage>& batch,
                                                AttachmentBlobs& blobs) {
  return store_messages(db, batch, blobs, {});
}

struct WrittenBatch::State {
  State(DbState& db, AttachmentBlobs& blobs) : db(db), blobs(blobs) {}
  ~State() {
    // Never committed: no row points at the new files, so none may stay.
    if (!committed) remove_all(blobs, db, new_blobs, overwrite_on_discard || stamp.encrypted);
  }
  DbState& db;
  AttachmentBlobs& blobs;
  storage::SlotStamp stamp;
  std::vector<std::vector<PreparedAttachment>> prepared;
  std::vector<std::string> new_blobs;
  bool overwrite_on_discard = false;
  bool committed = false;
};

WrittenBatch::WrittenBatch() = default;
WrittenBatch::WrittenBatch(WrittenBatch&&) noexcept = default;
WrittenBatch& WrittenBatch::operator=(WrittenBatch&&) noexcept = default;
WrittenBatch::~WrittenBatch() = default;

Result<WrittenBatch> write_batch_files(DbState& db, const std::vector<StoredMessage>& batch,
                                       AttachmentBlobs& blobs,
                                       const std::vector<StagedAttachments>& staged) {
  StagedGuard staged_guard(blobs, staged);
  if (!staged.empty() && staged.size() != batch.size()) {
    return Error::message("staged attachments do not match the batch");
  }
  WrittenBatch written;
  written.state_ = std::make_unique<WrittenBatch::State>(db, blobs);
  WrittenBatch::State& state = *written.state_;
  if (batch.empty()) return written;
  CV_ASSIGN_OR_RETURN(Noted noted, note_slot(db));
  state.stamp = noted.stamp;
  for (const StagedAttachments& s : staged) {
    // Written under another store's blob key (or in the clear before encryption was on).
    if (!s.files.empty() && s.stamp != noted.stamp) {
      staged_guard.overwrite_on_discard();
      return Error::message(kEncryptionChangedText).with_code(ErrorCode::kEncryptionChanged);
    }
  }

  // Attachment bytes never go into the database. The batch's files are written and synced
  // together, and are all in place before the transaction that refers to them begins, so
  // no committed row points at a missing or half-written file.
  std::vector<std::vector<PreparedAttachment>>& prepared = state.prepared;
  prepared.resize(batch.size());
  const std::uint8_t directory = random_directory();
  std::vector<BlobWrite> writes;
  std::vector<std::pair<size_t, size_t>> written_entries;
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::vector<StagedAttachment>* files = staged.empty() ? nullptr : &staged[i].files;
    std::size_t next_file = 0;
    for (size_t k = 0; k < batch[i].attachments.size(); ++k) {
      const StoredAttachment& a = batch[i].attachments[k];
      const StagedAttachment* file = nullptr;
      if (files && next_file < files->size() && (*files)[next_file].index == k) {
        file = &(*files)[next_file++];
      }
      if (file) {
        PreparedAttachment entry{file->attachment_id, &a, "", a.size_bytes};
        writes.push_back({entry.id, {}, &file->file});
        written_entries.emplace_back(i, prepared[i].size());
        prepared[i].push_back(std::move(entry));
        continue;
      }
      PreparedAttachment entry{attachment_id_in(directory), &a, "", a.size_bytes};
      if (!a.content.empty()) {
        writes.push_back({entry.id, a.content});
        written_entries.emplace_back(i, prepared[i].size());
        entry.size_bytes = static_cast<int64_t>(a.content.size());
      }
      prepared[i].push_back(std::move(entry));
    }
  }
  std::size_t staged_files = 0;
  std::size_t staged_writes = 0;
  for (const StagedAttachments& st : staged) staged_files += st.files.size();
  for (const BlobWrite& w : writes) staged_writes += w.staged != nullptr ? 1 : 0;
  if (staged_files != staged_writes) return Error::message("staged attachments do not match the batch");
  if (!writes.empty()) {
    std::optional<storage::KeyView> key;
    if (noted.blob_key) key = noted.blob_key->view();
    // From here on the blob writer owns the staged files, also when it fails.
    staged_guard.release();
    CV_ASSIGN_OR_RETURN(state.new_blobs, blobs.store_batch(db.blob_dir, writes, key));
    for (size_t k = 0; k < written_entries.size(); ++k) {
      prepared[written_entries[k].first][written_entries[k].second].blob_path = state.new_blobs[k];
    }
  }
  staged_guard.release();  // none, or the blob writer took them
  return written;
}

Result<std::vector<StoreResult>> commit_written_batch(
    DbState& db, const std::vector<StoredMessage>& batch, WrittenBatch& written,
    const std::function<Status(storage::Connection&)>& also) {
  if (!written.state_ || written.state_->committed) {
    return Error::message("batch files were not written for this commit");
  }
  WrittenBatch::State& state = *written.state_;
  if (state.prepared.size() != batch.size()) {
    return Error::message("the written files are of another batch");
  }
  if (batch.empty()) return std::vector<StoreResult>();
  std::vector<std::string> old_blobs;
  Result<std::vector<StoreResult>> stored =
      db.with_slot([&](DbSlot& slot) -> Result<std::vector<StoreResult>> {
        if (!slot.unchanged_since(state.stamp)) {
          state.overwrite_on_discard = true;
          return Error::message(kEncryptionChangedText).with_code(ErrorCode::kEncryptionChanged);
        }
        if (!slot.connection) return slot.no_connection_error();
        Connection& conn = *slot.connection;
        CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
        std::vector<StoreResult> results;
        results.reserve(batch.size());
        {
          // The writer's statements are reset (back in the cache) before the commit.
          RecordWriter writer(conn, old_blobs);
          for (size_t i = 0; i < batch.size(); ++i) {
            CV_ASSIGN_OR_RETURN(StoreResult r, writer.write(batch[i], state.prepared[i]));
            results.push_back(std::move(r));
          }
          CV_RETURN_IF_ERROR(writer.write_fts_rows());
        }
        if (also) CV_RETURN_IF_ERROR(also(conn));
        CV_RETURN_IF_ERROR(tx.commit());
        return results;
      });
  // On failure the batch's files go with `written`.
  if (!stored.ok()) return stored;
  state.committed = true;
  db.change_counter.fetch_add(1, std::memory_order_relaxed);
  remove_all(state.blobs, db, old_blobs, state.stamp.encrypted);
  return stored;
}

Result<std::vector<StoreResult>> store_messages(
    DbState& db, const std::vector<StoredMessage>& batch, AttachmentBlobs& blobs,
    const std::vector<StagedAttachments>& staged,
    const std::function<Status(storage::Connection&)>& also) {
  CV_ASSIGN_OR_RETURN(WrittenBatch written, write_batch_files(db, batch, blobs, staged));
  return commit_written_batch(db, batch, written, also);
}

Result<StoreResult> build_and_store_message(DbState& db, const StoredMessage& message) {
  CV_ASSIGN_OR_RETURN(std::vector<StoreResult> results, store_messages(db, {message}));
  if (results.empty()) return StoreResult{"", false};
  return results.back();
}

std::vector<StoredAttachment> stored_attachments(const std::vector<ParsedAttachment>& attachments) {
  std::vector<StoredAttachment> out;
  out.reserve(attachments.size());
  for (const ParsedAttachment& a : attachments) {
    out.push_back({a.file_name, a.content_type, a.content, a.content_id, std::nullopt,
                   static_cast<int64_t>(a.content.size()), a.is_inline});
  }
  return out;
}

Result<bool> find_message_id_by_remote_uid(DbState& db, const std::string& account_id,
                                           const std::string& remote_uid) {
  return db.with_connection([&](Connection& conn) -> Result<bool> {
    CV_ASSIGN_OR_RETURN(
        Statement stmt,
        conn.prepare_cached("SELECT id FROM messages WHERE account_id = ?1 AND remote_uid = ?2 LIMIT 1"));
    stmt.bind_text(1, account_id).bind_text(2, remote_uid);
    return stmt.step();
  });
}

Status delete_local_message(DbState& db, const std::string& message_id) {
  return delete_local_message(db, message_id, default_attachment_blobs());
}

Status delete_local_message(DbState& db, const std::string& message_id, AttachmentBlobs& blobs) {
  std::vector<std::string> paths;
  bool encrypted = false;
  Status deleted = db.with_slot([&](DbSlot& slot) -> Status {
    if (!slot.connection) return slot.no_connection_error();
    Connection& conn = *slot.connection;
    encrypted = slot.encrypted;
    CV_ASSIGN_OR_RETURN(Statement select, conn.prepare_cached(kOldBlobPathsSql));
    select.bind_text(1, message_id);
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, select.step());
      if (!row) break;
      paths.emplace_back(select.column_text(0));
    }
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    CV_ASSIGN_OR_RETURN(
        Statement fts,
        conn.prepare_cached("DELETE FROM messages_fts_v3 WHERE rowid = (SELECT rowid FROM messages "
                     "WHERE id = ?1)"));
    CV_RETURN_IF_ERROR(fts.bind_text(1, message_id).run());
    CV_ASSIGN_OR_RETURN(Statement row, conn.prepare_cached("DELETE FROM messages WHERE id = ?1"));
    CV_RETURN_IF_ERROR(row.bind_text(1, message_id).run());
    return tx.commit();
  });
  if (!deleted.ok()) return deleted;
  remove_all(blobs, db, paths, encrypted);
  return ok_status();
}

}  // namespace corvane::mail
