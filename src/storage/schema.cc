#include "storage/schema.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include "core/json.h"
#include "core/unicode.h"

namespace corvane::storage {
namespace {

// Never run VACUUM on this database, here or anywhere else: messages_fts_v3 is keyed on
// the implicit rowid of `messages`, and VACUUM may renumber implicit rowids, which would
// attach every full-text row to the wrong message.
//
// Tables first, each followed by its own indexes, then the full-text table, then the
// indexes added later. Columns that older databases gained by ALTER are not listed here;
// kAddedColumns adds them to new and old databases alike.
constexpr const char* kCreateBatch = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  server_url TEXT,
  imap_host TEXT,
  imap_port INTEGER,
  imap_tls TEXT,
  smtp_host TEXT,
  smtp_port INTEGER,
  smtp_tls TEXT,
  username TEXT,
  caldav_url TEXT,
  carddav_url TEXT,
  color TEXT NOT NULL DEFAULT '#2563EB',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_sync_utc TEXT,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  name TEXT NOT NULL,
  special_use TEXT NOT NULL DEFAULT 'custom',
  sort_order INTEGER NOT NULL DEFAULT 50,
  UNIQUE(account_id, remote_id)
);
CREATE INDEX IF NOT EXISTS idx_folders_account ON folders(account_id);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  remote_uid TEXT NOT NULL,
  message_id_header TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  reply_to TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  text_body TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  raw_headers TEXT NOT NULL DEFAULT '',
  auth_badges_json TEXT NOT NULL DEFAULT '{}',
  zugferd_json TEXT,
  labels_json TEXT NOT NULL DEFAULT '[]',
  received_at_utc TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  is_flagged INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  has_zugferd INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  UNIQUE(account_id, folder_id, remote_uid)
);
CREATE INDEX IF NOT EXISTS idx_messages_folder_date ON messages(folder_id, received_at_utc DESC, account_id);
CREATE INDEX IF NOT EXISTS idx_messages_account_date ON messages(account_id, received_at_utc DESC);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  is_inline INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_msg ON attachments(message_id);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  to_addrs TEXT NOT NULL,
  cc_addrs TEXT NOT NULL DEFAULT '',
  bcc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  text_body TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]',
  created_at_utc TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  status TEXT NOT NULL DEFAULT 'queued'
);
CREATE TABLE IF NOT EXISTS calendar_events (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  start_utc TEXT NOT NULL,
  end_utc TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  color TEXT NOT NULL DEFAULT '#2563EB'
);
CREATE INDEX IF NOT EXISTS idx_events_start ON calendar_events(start_utc);
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  organization TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_contacts_name ON contacts(display_name);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  title TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  due_date TEXT,
  priority TEXT NOT NULL DEFAULT 'normal',
  completed INTEGER NOT NULL DEFAULT 0,
  created_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_href TEXT,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  updated_at_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(updated_at_utc DESC);
CREATE TABLE IF NOT EXISTS chat_channels (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  unread_count INTEGER NOT NULL DEFAULT 0,
  sort_ts TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  updated_at_utc TEXT NOT NULL,
  PRIMARY KEY (account_id, channel_id)
);
CREATE TABLE IF NOT EXISTS chat_messages (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  created_at_utc TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY (account_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_channel ON chat_messages(account_id, channel_id, created_at_utc);
CREATE TABLE IF NOT EXISTS kv_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS crypto_keys (
  id TEXT PRIMARY KEY,
  account_id TEXT,
  protocol TEXT NOT NULL,
  is_own INTEGER NOT NULL DEFAULT 0,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL,
  issuer TEXT NOT NULL DEFAULT '',
  not_after_utc TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  public_material TEXT NOT NULL,
  created_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS message_bodies (
  message_id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text_body TEXT NOT NULL DEFAULT '',
  html_body TEXT NOT NULL DEFAULT '',
  raw_headers TEXT NOT NULL DEFAULT '',
  auth_badges_json TEXT NOT NULL DEFAULT '{}',
  zugferd_json TEXT,
  crypto_info_json TEXT
);
CREATE TABLE IF NOT EXISTS message_labels (
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  PRIMARY KEY (message_id, label)
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts_v3 USING fts5(
  subject, from_name, from_addr, to_addrs, text_body, attachment_names,
  content='',
  contentless_delete=1,
  prefix='2 3',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE INDEX IF NOT EXISTS idx_message_labels_label ON message_labels(label COLLATE NOCASE, message_id);
CREATE INDEX IF NOT EXISTS idx_outbox_pending ON outbox(attempts, created_at_utc);
CREATE INDEX IF NOT EXISTS idx_crypto_keys_email ON crypto_keys(lower(email), protocol);
CREATE INDEX IF NOT EXISTS idx_messages_account_remote_uid ON messages(account_id, remote_uid);
CREATE INDEX IF NOT EXISTS idx_messages_folder_read ON messages(folder_id, is_read);
CREATE INDEX IF NOT EXISTS idx_messages_folder_unread_date ON messages(folder_id, received_at_utc DESC) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_messages_unread ON messages(account_id, folder_id) WHERE is_read = 0;
CREATE INDEX IF NOT EXISTS idx_messages_flagged ON messages(folder_id, received_at_utc DESC) WHERE is_flagged = 1;
CREATE INDEX IF NOT EXISTS idx_messages_zugferd ON messages(folder_id, received_at_utc DESC) WHERE has_zugferd = 1;
CREATE INDEX IF NOT EXISTS idx_messages_attachments ON messages(folder_id, received_at_utc DESC) WHERE has_attachments = 1;
CREATE INDEX IF NOT EXISTS idx_messages_received ON messages(received_at_utc DESC);
CREATE INDEX IF NOT EXISTS idx_folders_special ON folders(account_id, special_use);
CREATE INDEX IF NOT EXISTS idx_folders_special_use ON folders(special_use, id);
CREATE INDEX IF NOT EXISTS idx_calendar_account_href ON calendar_events(account_id, remote_href);
CREATE INDEX IF NOT EXISTS idx_contacts_account_href ON contacts(account_id, remote_href);
CREATE INDEX IF NOT EXISTS idx_tasks_account ON tasks(account_id, completed, due_date);
CREATE INDEX IF NOT EXISTS idx_notes_account ON notes(account_id, updated_at_utc DESC);
)sql";

// Columns added to tables of older databases. On a database that has a column already
// the statement fails with "duplicate column name", which is expected and ignored.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE tasks ADD COLUMN remote_href TEXT",
    "ALTER TABLE attachments ADD COLUMN blob_path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE attachments ADD COLUMN remote_blob_id TEXT",
    "ALTER TABLE messages ADD COLUMN crypto_info_json TEXT",
    "ALTER TABLE outbox ADD COLUMN crypto_json TEXT",
    "ALTER TABLE folders ADD COLUMN parent_remote_id TEXT",
    "ALTER TABLE contacts ADD COLUMN department TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE contacts ADD COLUMN birthday TEXT",
    "ALTER TABLE contacts ADD COLUMN anniversary TEXT",
    "ALTER TABLE contacts ADD COLUMN website TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE contacts ADD COLUMN emails_json TEXT",
    "ALTER TABLE contacts ADD COLUMN phones_json TEXT",
    "ALTER TABLE contacts ADD COLUMN addresses_json TEXT",
    "ALTER TABLE contacts ADD COLUMN urls_json TEXT",
    "ALTER TABLE contacts ADD COLUMN categories_json TEXT",
    "ALTER TABLE contacts ADD COLUMN photo_data_url TEXT",
    "ALTER TABLE calendar_events ADD COLUMN calendar_slug TEXT",
    "ALTER TABLE calendar_events ADD COLUMN rrule TEXT",
    "ALTER TABLE calendar_events ADD COLUMN attendees_json TEXT",
    "ALTER TABLE calendar_events ADD COLUMN categories_json TEXT",
    "ALTER TABLE calendar_events ADD COLUMN reminder_minutes INTEGER",
    "ALTER TABLE calendar_events ADD COLUMN show_as TEXT",
    "ALTER TABLE calendar_events ADD COLUMN organizer TEXT",
    "ALTER TABLE calendar_events ADD COLUMN url TEXT",
    "ALTER TABLE calendar_events ADD COLUMN is_private INTEGER NOT NULL DEFAULT 0",
    // What a CalDAV/CardDAV item was on the server when last read or written (its ETag
    // and text, the base an edit is merged against) and whether a local change still
    // waits for the server (sync_pending, with the last refusal in sync_error).
    "ALTER TABLE calendar_events ADD COLUMN remote_etag TEXT",
    "ALTER TABLE calendar_events ADD COLUMN remote_base TEXT",
    "ALTER TABLE calendar_events ADD COLUMN sync_pending INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE calendar_events ADD COLUMN sync_error TEXT",
    "ALTER TABLE contacts ADD COLUMN remote_etag TEXT",
    "ALTER TABLE contacts ADD COLUMN remote_base TEXT",
    "ALTER TABLE contacts ADD COLUMN sync_pending INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE contacts ADD COLUMN sync_error TEXT",
};

// Columns added since the current schema version was first written: (table, column, the
// statement that adds it). Each is added on every database of this version that lacks it,
// so no version step is needed; a column that cannot be added stops the start.
struct LaterColumn {
  const char* table;
  const char* column;
  const char* add;
};
constexpr LaterColumn kLaterColumns[] = {
    // Which copies of a message (by recipient set) the server accepted already, so that a
    // retry sends only the rest: a JSON array of arrays of lower-case addresses.
    {"outbox", "accepted_copies", "ALTER TABLE outbox ADD COLUMN accepted_copies TEXT"},
    // The exceptions of a recurring event: the occurrences left out and those changed.
    {"calendar_events", "exdates_json", "ALTER TABLE calendar_events ADD COLUMN exdates_json TEXT"},
    {"calendar_events", "overrides_json",
     "ALTER TABLE calendar_events ADD COLUMN overrides_json TEXT"},
    // The occurrences a series adds (RDATE), and the zone its times were written in.
    {"calendar_events", "rdates_json", "ALTER TABLE calendar_events ADD COLUMN rdates_json TEXT"},
    {"calendar_events", "time_zone", "ALTER TABLE calendar_events ADD COLUMN time_zone TEXT"},
};

// Tables added since the current schema version was first written. They are created on
// every database of this version that lacks them, so no version step is needed; a table
// that cannot be created stops the start.
constexpr const char* kLaterTables[] = {
    // Message changes on their way to the server, in the order they were made (seq), one
    // queue per account: kind 'flags', 'delete' or 'move', where the message was on the
    // server then, and what the change is (change_json).
    "CREATE TABLE IF NOT EXISTS mail_change_queue (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  account_id TEXT NOT NULL,\n"
    "  message_id TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  folder_id TEXT NOT NULL,\n"
    "  folder_remote_id TEXT NOT NULL,\n"
    "  remote_uid TEXT NOT NULL,\n"
    "  change_json TEXT NOT NULL DEFAULT '{}',\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  last_error TEXT\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_mail_change_queue_account ON mail_change_queue(account_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_mail_change_queue_folder ON mail_change_queue(folder_id)",
};

// Indexes added since the current schema version was first written. They are created on
// every database of this version that lacks them, so no version step is needed for them;
// they only speed reading up, so failing to create one never stops the start.
constexpr const char* kLaterIndexes[] = {
    // Whether the user had mail from a sender before: the detail's first-contact test
    // compares lower(from_addr) within one account.
    "CREATE INDEX IF NOT EXISTS idx_messages_account_from ON messages(account_id, "
    "lower(from_addr))",
};

constexpr const char* kFolderDateIndex =
    "CREATE INDEX idx_messages_folder_date ON messages(folder_id, received_at_utc DESC, account_id)";

constexpr const char* kBodiesSplitMarker = "schema_v2_bodies_split";
constexpr const char* kFtsLabelsMarker = "schema_v5_contentless_fts_labels";
constexpr std::size_t kMaxLabelBytes = 64;

Status run_one(Connection& conn, std::string_view sql) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(sql));
  return st.run();
}

// Whether a one-shot migration already ran: any row under its marker key counts.
Result<bool> marker_present(Connection& conn, const char* marker) {
  CV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare(std::string("SELECT value FROM kv_settings WHERE key = '") +
                                   marker + "'"));
  return st.step();
}

Status set_marker(Connection& conn, const char* marker) {
  return run_one(conn, std::string("INSERT OR REPLACE INTO kv_settings (key, value) VALUES ('") +
                           marker + "', '1')");
}

// The folder's date index carries the account id since the message list joins each row
// to its account: paging deep into a folder (OFFSET) then skips rows on the index alone
// instead of reading every skipped message's row. Stores made before get the wider index
// once; until then, and if the rebuild fails, the narrower one serves the same queries.
Status widen_folder_date_index(Connection& conn) {
  {
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare("SELECT sql FROM sqlite_schema WHERE type = 'index' AND "
                                     "name = 'idx_messages_folder_date'"));
    CV_ASSIGN_OR_RETURN(bool found, st.step());
    if (found && st.column_text(0).find("account_id") != std::string_view::npos) return ok_status();
  }
  CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn));
  CV_RETURN_IF_ERROR(run_one(conn, "DROP INDEX IF EXISTS idx_messages_folder_date"));
  CV_RETURN_IF_ERROR(run_one(conn, kFolderDateIndex));
  return tx.commit();
}

// How the full-text index merges its segments. With FTS5's defaults (automerge 4, hashsize
// 1 MiB) bulk writes pay twice: a batch of 1000 messages holds more pending terms than 1 MiB,
// so it flushed as several small segments, and each level was merged at four segments, so a
// term's postings were rewritten once per level. Flushing a batch as one segment and merging
// at sixteen per level cuts what a bulk import writes beyond the store itself (its log and
// merges) by a third or more, and the import of 100-message batches runs some 5 % faster
// than at eight. A search then reads at most fifteen segments per level instead of three
// (at 100,000 messages its first page still takes a few milliseconds); the settings change
// when segments are merged, never what a search finds. FTS5 keeps them in the index's own
// configuration table, so only a store that lacks these values is written.
constexpr std::pair<const char*, int64_t> kFullTextSettings[] = {
    {"automerge", 16},
    {"hashsize", int64_t{4} << 20},
};

Status tune_full_text_merging(Connection& conn) {
  for (const auto& [key, value] : kFullTextSettings) {
    {
      CV_ASSIGN_OR_RETURN(Statement st, conn.prepare("SELECT v FROM messages_fts_v3_config WHERE k = ?1"));
      st.bind_text(1, key);
      CV_ASSIGN_OR_RETURN(bool found, st.step());
      if (found && st.column_int64(0) == value) continue;
    }
    CV_ASSIGN_OR_RETURN(Statement set,
                        conn.prepare("INSERT INTO messages_fts_v3 (messages_fts_v3, rank) VALUES (?1, ?2)"));
    set.bind_text(1, key).bind_int64(2, value);
    CV_RETURN_IF_ERROR(set.run());
  }
  return ok_status();
}

// Whether the column is missing from a table that exists (a missing table is not repaired
// here).
Result<bool> lacks_column(Connection& conn, const char* table, const char* column) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(std::string("PRAGMA table_info(") + table + ")"));
  bool table_exists = false;
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return table_exists;
    table_exists = true;
    if (st.column_text(1) == std::string_view(column)) return false;
  }
}

// Later tables (as kLaterTables) that refer to the accounts table.
constexpr const char* kLaterAccountTables[] = {
    // CalDAV/CardDAV deletes the server has not confirmed yet (it could not be reached):
    // kept until a refresh sends them, so that the item neither comes back nor stays.
    "CREATE TABLE IF NOT EXISTS dav_pending_deletes (\n"
    "  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "  kind TEXT NOT NULL,\n"
    "  href TEXT NOT NULL,\n"
    "  etag TEXT,\n"
    "  PRIMARY KEY (account_id, kind, href)\n"
    ")",
};

Status add_later_columns(Connection& conn) {
  for (const char* sql : kLaterTables) CV_RETURN_IF_ERROR(run_one(conn, sql));
  // Beside the accounts they belong to (a store without them is not repaired here).
  bool has_accounts = false;
  {
    CV_ASSIGN_OR_RETURN(Statement accounts, conn.prepare("SELECT 1 FROM sqlite_master WHERE "
                                                         "type = 'table' AND name = 'accounts'"));
    CV_ASSIGN_OR_RETURN(has_accounts, accounts.step());
  }
  if (has_accounts) {
    for (const char* sql : kLaterAccountTables) CV_RETURN_IF_ERROR(run_one(conn, sql));
  }
  for (const LaterColumn& c : kLaterColumns) {
    CV_ASSIGN_OR_RETURN(bool lacking, lacks_column(conn, c.table, c.column));
    if (lacking) CV_RETURN_IF_ERROR(run_one(conn, c.add));
  }
  return ok_status();
}

void create_later_indexes(Connection& conn) {
  for (const char* sql : kLaterIndexes) {
    Status created = run_one(conn, sql);
    if (!created.ok()) spdlog::warn("an optional index could not be created");
  }
  if (Status widened = widen_folder_date_index(conn); !widened.ok()) {
    spdlog::warn("the folder date index could not be rebuilt: {}", widened.error().text());
  }
  // Only how much merging writes cost; the index works the same with FTS5's defaults.
  if (Status tuned = tune_full_text_merging(conn); !tuned.ok()) {
    spdlog::warn("the full-text index keeps its merge settings: {}", tuned.error().text());
  }
}

// Steps 2 and 3 run in one transaction, so a failure leaves no partly created schema.
Status create_tables_and_columns(Connection& conn) {
  CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn));
  CV_RETURN_IF_ERROR(conn.exec(kCreateBatch));
  // Fails for every column an older version already added; that is the usual case.
  for (const char* sql : kAddedColumns) (void)run_one(conn, sql);
  return tx.commit();
}

Status split_bodies(Connection& conn) {
  CV_ASSIGN_OR_RETURN(bool done, marker_present(conn, kBodiesSplitMarker));
  if (done) return ok_status();
  CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn));
  CV_RETURN_IF_ERROR(run_one(
      conn,
      "INSERT OR IGNORE INTO message_bodies (message_id, text_body, html_body, raw_headers, "
      "auth_badges_json, zugferd_json, crypto_info_json)\n"
      "SELECT id, text_body, html_body, raw_headers, auth_badges_json, zugferd_json, "
      "crypto_info_json\n"
      "FROM messages"));
  CV_RETURN_IF_ERROR(run_one(
      conn,
      "UPDATE messages SET text_body = '', html_body = '', raw_headers = ''\n"
      "WHERE length(text_body) > 0 OR length(html_body) > 0 OR length(raw_headers) > 0"));
  CV_RETURN_IF_ERROR(set_marker(conn, kBodiesSplitMarker));
  return tx.commit();
}

// The labels of a stored labels_json text, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> parse_labels(std::string_view text) {
  Result<nlohmann::json> parsed = json::parse_strict(text);
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    labels.push_back(item.get<std::string>());
  }
  return labels;
}

Status copy_labels(Connection& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare("SELECT id, labels_json FROM messages WHERE length(labels_json) > 2"));
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      rows.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)));
    }
  }
  CV_ASSIGN_OR_RETURN(
      Statement insert,
      conn.prepare("INSERT OR IGNORE INTO message_labels (message_id, label) VALUES (?1, ?2)"));
  for (const auto& [id, labels_json] : rows) {
    auto labels = parse_labels(labels_json);
    if (!labels) continue;
    for (const std::string& label : *labels) {
      std::string_view trimmed = unicode::trim_whitespace(label);
      if (trimmed.empty() || trimmed.size() > kMaxLabelBytes) continue;
      insert.reset();
      insert.bind_text(1, id).bind_text(2, trimmed);
      (void)insert.run();  // a single label that fails to insert is dropped
    }
  }
  return ok_status();
}

Status rebuild_fts_and_labels(Connection& conn) {
  CV_ASSIGN_OR_RETURN(bool done, marker_present(conn, kFtsLabelsMarker));
  if (done) return ok_status();
  CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn));
  CV_RETURN_IF_ERROR(run_one(conn, "INSERT INTO messages_fts_v3(messages_fts_v3) VALUES('delete-all')"));
  CV_RETURN_IF_ERROR(run_one(
      conn,
      "INSERT INTO messages_fts_v3 (rowid, subject, from_name, from_addr, to_addrs, text_body, "
      "attachment_names)\n"
      "SELECT m.rowid, m.subject, m.from_name, m.from_addr, m.to_addrs,\n"
      "COALESCE(b.text_body, m.text_body, ''),\n"
      "COALESCE((SELECT group_concat(a.file_name, ' ') FROM attachments a WHERE a.message_id = "
      "m.id), '')\n"
      "FROM messages m\n"
      "LEFT JOIN message_bodies b ON b.message_id = m.id"));
  // Full-text tables of older versions; one that cannot be dropped is left behind.
  (void)run_one(conn, "DROP TABLE IF EXISTS messages_fts_v2");
  (void)run_one(conn, "DROP TABLE IF EXISTS messages_fts");
  CV_RETURN_IF_ERROR(copy_labels(conn));
  CV_RETURN_IF_ERROR(set_marker(conn, kFtsLabelsMarker));
  return tx.commit();
}

}  // namespace

Status migrate_schema(Connection& conn) {
  int version = 0;
  if (auto st = conn.prepare("PRAGMA user_version"); st.ok()) {
    if (auto row = st->step(); row.ok() && *row) version = static_cast<int>(st->column_int64(0));
  }
  // A current database skips every migration step; only the optional indexes are added.
  if (version >= kSchemaVersion) {
    if (version == kSchemaVersion) {
      CV_RETURN_IF_ERROR(add_later_columns(conn));
      create_later_indexes(conn);
    }
    return ok_status();
  }

  CV_RETURN_IF_ERROR(create_tables_and_columns(conn));
  CV_RETURN_IF_ERROR(add_later_columns(conn));
  create_later_indexes(conn);
  CV_RETURN_IF_ERROR(split_bodies(conn));
  CV_RETURN_IF_ERROR(rebuild_fts_and_labels(conn));
  // Both only speed up queries, which work without them.
  (void)run_one(conn,
                "CREATE INDEX IF NOT EXISTS idx_attachments_blob_size ON attachments(size_bytes) "
                "WHERE length(blob_path) > 0");
  (void)conn.exec("PRAGMA optimize;");
  return conn.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";");
}

}  // namespace corvane::storage
