// The schema of a new database, the repeat-safety of the migration, and the migration of a
// database an older version left behind.
#include "storage/schema.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

using corvane::testing::TempDir;

// Every table, full-text shadow table and index the program keeps, as "type name".
const std::vector<std::string> kWantSchemaObjects = {
    "index idx_attachments_blob_size",
    "index idx_attachments_msg",
    "index idx_calendar_account_href",
    "index idx_chat_messages_channel",
    "index idx_contacts_account_href",
    "index idx_contacts_name",
    "index idx_crypto_keys_email",
    "index idx_events_start",
    "index idx_folders_account",
    "index idx_folders_special",
    "index idx_folders_special_use",
    "index idx_mail_change_queue_account",
    "index idx_mail_change_queue_folder",
    "index idx_message_labels_label",
    "index idx_messages_account_date",
    "index idx_messages_account_from",
    "index idx_messages_account_remote_uid",
    "index idx_messages_attachments",
    "index idx_messages_flagged",
    "index idx_messages_folder_date",
    "index idx_messages_folder_read",
    "index idx_messages_folder_unread_date",
    "index idx_messages_received",
    "index idx_messages_unread",
    "index idx_messages_zugferd",
    "index idx_notes_account",
    "index idx_notes_updated",
    "index idx_outbox_pending",
    "index idx_tasks_account",
    "table accounts",
    "table attachments",
    "table calendar_events",
    "table chat_channels",
    "table chat_messages",
    "table contacts",
    "table crypto_keys",
    "table dav_pending_deletes",
    "table folders",
    "table kv_settings",
    "table mail_change_queue",
    "table message_bodies",
    "table message_labels",
    "table messages",
    "table messages_fts_v3",
    "table messages_fts_v3_config",
    "table messages_fts_v3_data",
    "table messages_fts_v3_docsize",
    "table messages_fts_v3_idx",
    "table notes",
    "table outbox",
    "table tasks",
};

// Steps the statement to its end and collects the first column of each row as text. Failures are
// recorded without stopping the test: a statement that cannot be prepared gives an empty list, and
// one that fails midway gives the rows read so far, so the caller's comparison still runs.
std::vector<std::string> column(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().text());
  if (!st.ok()) return out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row.ok()) << sql;
    // The error has to be ruled out before the result is read; a false value after that means
    // there are no more rows.
    if (!row.ok() || !*row) break;
    out.emplace_back(st->column_text(0));
  }
  return out;
}

// For queries that yield exactly one row. No row gives an empty string instead of an index past
// the end, and of several rows the first is returned; both cases have been recorded as a failure
// by then.
std::string one(Connection& conn, const std::string& sql) {
  auto rows = column(conn, sql);
  EXPECT_EQ(rows.size(), 1u) << sql;
  return rows.empty() ? std::string() : rows[0];
}

// Named objects, as "type name"; SQLite's own (automatic indexes, statistics) left out.
std::vector<std::string> schema_objects(Connection& conn) {
  // In LIKE a bare underscore matches any one character, so it is escaped to mean itself. The C++
  // backslashes are doubled and reach SQLite as `\_` and `'\'`. Sorting by type and then name puts
  // indexes before tables, which is the order kWantSchemaObjects is written in.
  return column(conn,
                "SELECT type || ' ' || name FROM sqlite_master "
                "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type, name");
}

// Takes the defining SQL along with the names, and SQLite's own objects too, so that two snapshots
// differ even when an object was rebuilt under its old name with other columns. Automatic indexes
// have NULL as their SQL, and joining NULL with || would turn the whole line into NULL, hence the
// COALESCE.
std::vector<std::string> schema_text(Connection& conn) {
  return column(conn,
                "SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') "
                "FROM sqlite_master ORDER BY name");
}

// Reads the whole file in one go. A file that cannot be opened yields an empty string and no
// error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens the database without migrating it; tests call migrate_schema themselves, often after
// setting up some older state first. They declare the TempDir before the Connection, so that the
// connection is closed before the directory object goes.
Connection open_fresh(const TempDir& dir) {
  auto conn = open_plain_database(dir / "corvane-desktop.db");
  EXPECT_TRUE(conn.ok());
  return std::move(conn).value();
}

// Fills a new database from the SQL script of a version 4 store, rows included, and leaves the
// migration to the caller. CORVANE_TEST_DATA_DIR has to expand to a string literal, because it is
// joined to the path by literal concatenation.
Connection open_v4_fixture(const TempDir& dir) {
  Connection conn = open_fresh(dir);
  Status loaded = conn.exec(read_file(CORVANE_TEST_DATA_DIR "/storage/schema_v4.sql"));
  EXPECT_TRUE(loaded.ok()) << loaded.error().text();
  return conn;
}

// Runs the migration on an empty file and compares the outcome as a whole: version, journal mode,
// objects, step markers and the absence of triggers.
TEST(MigrateSchema, NewDatabaseGetsTheWholeSchema) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  Status migrated = migrate_schema(conn);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();

  // The version is written out here and in several tests below, while
  // CurrentVersionGainsIndexesAddedLater compares with kSchemaVersion. Raising the constant
  // therefore means changing these literals too.
  EXPECT_EQ(one(conn, "PRAGMA user_version"), "5");
  EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "wal");
  // Equality of the full lists catches a surplus object as well as a missing one, so a new table
  // or index needs its entry in kWantSchemaObjects at its sorted place. The list has no
  // messages_fts_v3_content, since FTS5 makes that shadow table only when it stores the indexed
  // text itself.
  EXPECT_EQ(schema_objects(conn), kWantSchemaObjects);
  // A new database carries the markers of both steps, the same two that a migrated older one ends
  // up with.
  EXPECT_EQ(column(conn, "SELECT key || '=' || value FROM kv_settings ORDER BY key"),
            (std::vector<std::string>{"schema_v2_bodies_split=1",
                                      "schema_v5_contentless_fts_labels=1"}));
  EXPECT_EQ(one(conn, "SELECT count(*) FROM message_labels"), "0");
  // Without triggers SQLite does not keep messages_fts_v3 or message_labels in step with messages;
  // code that writes a message has to update them itself.
  EXPECT_TRUE(column(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger'").empty());
}

// Checks the end of each table's column list instead of the whole list. A column appended later to
// one of these tables shifts its tail and has to be added here.
TEST(MigrateSchema, TablesHaveTheirAddedColumns) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  struct Case {
    const char* table;
    std::vector<std::string> tail;  // the last columns, in order
  };
  const std::vector<Case> cases = {
      {"folders", {"sort_order", "parent_remote_id"}},
      {"messages", {"size_bytes", "crypto_info_json"}},
      {"attachments", {"content", "blob_path", "remote_blob_id"}},
      {"outbox", {"status", "crypto_json", "accepted_copies"}},
      {"tasks", {"created_at_utc"}},
      {"contacts",
       {"notes", "department", "birthday", "anniversary", "website", "emails_json", "phones_json",
        "addresses_json", "urls_json", "categories_json", "photo_data_url", "remote_etag",
        "remote_base", "sync_pending", "sync_error"}},
      {"calendar_events",
       {"color", "calendar_slug", "rrule", "attendees_json", "categories_json",
        "reminder_minutes", "show_as", "organizer", "url", "is_private", "remote_etag",
        "remote_base", "sync_pending", "sync_error", "exdates_json", "overrides_json",
        "rdates_json", "time_zone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto cols = column(conn, std::string("SELECT name FROM pragma_table_info('") + c.table + "')");
    // Stops here when the table is missing or too short, because stepping back from cols.end() by
    // more than its length would be undefined.
    ASSERT_GE(cols.size(), c.tail.size());
    // Only the last columns are compared, and their order counts. For outbox the final three names
    // must be status, crypto_json and accepted_copies, in that order, whatever stands before them.
    EXPECT_EQ(std::vector<std::string>(cols.end() - c.tail.size(), cols.end()), c.tail);
  }
  // tasks ends with created_at_utc, so remote_href stands somewhere before it and is looked up by
  // name, not by position.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM pragma_table_info('tasks') WHERE name = 'remote_href'"),
            "1");
}

// Migrates the version 4 fixture, takes snapshots, migrates again and compares. The fixture is
// used instead of an empty store because its rows would show a label inserted twice or a body
// overwritten by the second run.
TEST(MigrateSchema, RunningAgainChangesNothing) {
  struct Case {
    const char* name;
    bool reset_version;  // also force every step to run again
  };
  const std::vector<Case> cases = {{"current version", false}, {"version reset to 4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection conn = open_v4_fixture(dir);
    ASSERT_TRUE(migrate_schema(conn).ok());
    // The snapshots are taken after the first migration, so they describe the finished state that
    // the second run must reproduce.
    const auto schema = schema_text(conn);
    // ORDER BY 1 sorts by the joined text, which keeps the comparison independent of the order in
    // which rows are stored.
    const auto labels = column(conn, "SELECT message_id || ':' || label FROM message_labels ORDER BY 1");
    const auto bodies = column(conn, "SELECT message_id || ':' || text_body FROM message_bodies ORDER BY 1");
    if (c.reset_version) {
      // Only the version goes back; the markers in kv_settings stay. The second run thus meets a
      // store that calls itself old although its steps are already recorded as done.
      ASSERT_TRUE(conn.exec("PRAGMA user_version = 4").ok());
    }
    Status again = migrate_schema(conn);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(schema_text(conn), schema);
    EXPECT_EQ(column(conn, "SELECT message_id || ':' || label FROM message_labels ORDER BY 1"), labels);
    EXPECT_EQ(column(conn, "SELECT message_id || ':' || text_body FROM message_bodies ORDER BY 1"), bodies);
    EXPECT_EQ(one(conn, "PRAGMA user_version"), "5");
  }
}

// Follows the fixture's rows through the whole migration: bodies into message_bodies, labels into
// message_labels, text into the full-text index, and defaults into the added columns.
TEST(MigrateSchema, OlderDatabaseMovesBodiesAndLabelsAndIndexesText) {
  TempDir dir;
  Connection conn = open_v4_fixture(dir);
  Status migrated = migrate_schema(conn);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();

  EXPECT_EQ(one(conn, "PRAGMA user_version"), "5");
  EXPECT_EQ(schema_objects(conn), kWantSchemaObjects);  // the older full-text table is gone
  EXPECT_EQ(column(conn, "SELECT key || '=' || value FROM kv_settings ORDER BY key"),
            (std::vector<std::string>{"schema_v2_bodies_split=1",
                                      "schema_v5_contentless_fts_labels=1"}));

  // Bodies moved; an entry that existed already is kept as it was.
  EXPECT_EQ(column(conn, "SELECT message_id || '|' || text_body || '|' || html_body || '|' || "
                         "raw_headers || '|' || auth_badges_json FROM message_bodies ORDER BY 1"),
            (std::vector<std::string>{
                "m1|Numbers are up|<p>Numbers are up</p>|Subject: Quarterly report|{\"spf\":\"pass\"}",
                "m2|kept body|||{}", "m3||||{}", "m4||||{}", "m5||||{}"}));
  // The three text columns still exist in messages after the move, but they are empty in every
  // row, so no body is held twice.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM messages WHERE length(text_body) > 0 OR "
                      "length(html_body) > 0 OR length(raw_headers) > 0"),
            "0");
  // Unlike the three text columns, auth_badges_json is copied and not cleared: m1 has the same
  // value here and in message_bodies.
  EXPECT_EQ(one(conn, "SELECT auth_badges_json FROM messages WHERE id = 'm1'"), "{\"spf\":\"pass\"}");

  // Labels: trimmed, empty and over-long ones dropped, repeats once, broken texts skipped.
  EXPECT_EQ(column(conn, "SELECT message_id || ':' || label FROM message_labels ORDER BY 1"),
            (std::vector<std::string>{"m1:Travel", "m1:Work", "m2:Privat",
                                      "m2:" + std::string(64, 'y')}));
  // The source text stays exactly as it was, outer spaces included; only the rows made from it are
  // cleaned. Its four entries give two rows: "  Travel " is trimmed, the empty one is dropped and
  // the second "Work" is a repeat. The 64 characters of m2's label are still within the allowed
  // length.
  EXPECT_EQ(one(conn, "SELECT labels_json FROM messages WHERE id = 'm1'"),
            " [\"Work\", \"  Travel \", \"\", \"Work\"] ");

  // Full text: attachment names and bodies are searchable and point at the right message.
  struct Query {
    const char* match;
    std::vector<std::string> want_ids;
  };
  // These are FTS5 queries. A name and colon limit the search to one column, double quotes make a
  // phrase, and a trailing star matches by prefix. The file names have to be quoted, because a dot
  // is a syntax error in a bare word.
  const std::vector<Query> queries = {
      {"attachment_names:\"b.txt\"", {"m1"}},
      {"attachment_names:\"a.pdf\"", {"m1"}},
      {"numbers", {"m1"}},
      {"kept", {"m2"}},
      {"holi*", {"m2"}},
      {"bernd", {"m1"}},
      {"\"see you\"", {}},  // m2's old in-row body was replaced by its kept entry
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.match);
    // The index is tied to a message only by its rowid, so this join fails to find the right id if
    // the migration filled the index under other rowids. The match text lands between single
    // quotes in the SQL and therefore must not contain one.
    EXPECT_EQ(column(conn, std::string("SELECT m.id FROM messages_fts_v3 f JOIN messages m ON "
                                       "m.rowid = f.rowid WHERE messages_fts_v3 MATCH '") +
                               q.match + "' ORDER BY m.id"),
              q.want_ids);
  }

  // Columns added by ALTER exist with their defaults on old rows.
  EXPECT_EQ(one(conn, "SELECT blob_path || '|' || COALESCE(remote_blob_id, 'null') FROM "
                      "attachments WHERE id = 'a1'"),
            "|null");
  // COALESCE makes NULL visible as a word, so that it can be told apart from an empty string. That
  // matters for the row above, where blob_path defaults to the empty string and remote_blob_id to
  // NULL.
  EXPECT_EQ(one(conn, "SELECT COALESCE(remote_href, 'null') FROM tasks WHERE id = 't1'"), "null");
}

// Breaks the fixture so that one particular step fails, then checks what is left behind. The first
// case fails in the bodies split, so no marker is set; the second gets past it, so that step's
// marker stays while the later one is absent.
TEST(MigrateSchema, AFailedStepLeavesTheVersionAndItsMarkerUnset) {
  struct Case {
    const char* name;
    const char* damage;  // run on the fixture before migrating
    std::vector<std::string> want_markers;
  };
  const std::vector<Case> cases = {
      {"bodies split cannot read the old columns",
       "ALTER TABLE messages DROP COLUMN raw_headers", {}},
      {"full-text rebuild cannot read attachment names",
       "ALTER TABLE attachments RENAME COLUMN file_name TO name", {"schema_v2_bodies_split=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection conn = open_v4_fixture(dir);
    // The damage goes in after the fixture is loaded and before the migration, so that the step
    // itself meets the missing column.
    ASSERT_TRUE(conn.exec(c.damage).ok());
    Status migrated = migrate_schema(conn);
    EXPECT_FALSE(migrated.ok());
    // A failed step must end its transaction. One left open would make the next BEGIN on this
    // connection fail and would keep the database locked.
    EXPECT_FALSE(conn.in_transaction());
    // The version moves only after all steps have succeeded. In the second case it is still 4
    // although the bodies split is finished and marked, so the next start tries the migration
    // again.
    EXPECT_EQ(one(conn, "PRAGMA user_version"), "4");
    EXPECT_EQ(column(conn, "SELECT key || '=' || value FROM kv_settings ORDER BY key"),
              c.want_markers);
    // The query itself needs the table, so message_labels exists even after a failure, but no row
    // from an unfinished step may remain in it.
    EXPECT_EQ(one(conn, "SELECT count(*) FROM message_labels"), "0");
  }
}

// A store already at the current version still gets an index it lacks, so an index can be
// introduced without raising the version. The probe row shows that existing data is not touched on
// the way.
TEST(MigrateSchema, CurrentVersionGainsIndexesAddedLater) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  ASSERT_TRUE(conn.exec("DROP INDEX idx_messages_account_from").ok());
  ASSERT_TRUE(conn.exec("INSERT INTO kv_settings (key, value) VALUES ('probe', 'kept')").ok());
  Status again = migrate_schema(conn);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(schema_objects(conn), kWantSchemaObjects);
  EXPECT_EQ(one(conn, "SELECT value FROM kv_settings WHERE key = 'probe'"), "kept");
  EXPECT_EQ(one(conn, "PRAGMA user_version"), std::to_string(corvane::storage::kSchemaVersion));
}

// Stores made before the folder's date index carried the account id get the wider index,
// with their messages and under the same name.
TEST(MigrateSchema, CurrentVersionWidensTheFolderDateIndex) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  // Keeps the definition the migration writes, so that the rebuilt index can be compared with it
  // word for word further down.
  const std::string wide = one(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_messages_folder_date'");
  // Guards the rest of the test: if the current index did not contain account_id, the narrow one
  // made below would not differ in the way that matters.
  EXPECT_NE(wide.find("account_id"), std::string::npos) << wide;
  // Replaces the index by its narrow form under the same name and adds two messages, so that the
  // migration has to notice the definition and not just the name, and has rows to index.
  ASSERT_TRUE(conn.exec("DROP INDEX idx_messages_folder_date;"
                        "CREATE INDEX idx_messages_folder_date ON messages(folder_id, received_at_utc DESC);"
                        "INSERT INTO accounts (id, kind, display_name, email) VALUES ('a', 'imap_smtp', 'A', 'a@x');"
                        "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'a', 'INBOX', 'INBOX');"
                        "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
                        "('m1', 'a', 'f', '1', '2026-01-01T00:00:00+00:00'), "
                        "('m2', 'a', 'f', '2', '2026-01-02T00:00:00+00:00');")
                  .ok());
  ASSERT_TRUE(migrate_schema(conn).ok());
  // The same SQL text as before proves that the index was replaced; a check by name alone would
  // pass with the narrow one still in place.
  EXPECT_EQ(one(conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_messages_folder_date'"), wide);
  EXPECT_EQ(schema_objects(conn), kWantSchemaObjects);
  // INDEXED BY makes SQLite reject the statement when it cannot use that index, so a result at all
  // shows that the index serves this query. Newest first puts m2, of 2 January, before m1, of 1
  // January.
  EXPECT_EQ(column(conn, "SELECT id FROM messages INDEXED BY idx_messages_folder_date "
                         "WHERE folder_id = 'f' ORDER BY received_at_utc DESC"),
            (std::vector<std::string>{"m2", "m1"}));
  // integrity_check compares the index entries with the table's rows, so it would report a message
  // missing from the rebuilt index.
  EXPECT_EQ(one(conn, "PRAGMA integrity_check"), "ok");
}

// The full-text index merges less eagerly than FTS5's defaults, in new stores and in stores
// made before; a store that has the settings is not written at all.
TEST(MigrateSchema, FullTextIndexGetsItsMergeSettings) {
  // Both values are above FTS5's defaults: automerge is 4 there, and hashsize is 1 MiB against the
  // 4194304 bytes, or 4 MiB, wanted here.
  const std::vector<std::string> want = {"automerge=16", "hashsize=4194304"};
  // FTS5 stores explicit settings as k and v rows in this shadow table. A setting left at its
  // default has no row, so it would show up as a missing line in the result.
  const char* settings =
      "SELECT k || '=' || v FROM messages_fts_v3_config WHERE k IN ('automerge', 'hashsize') ORDER BY k";
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  EXPECT_EQ(column(conn, settings), want);

  // A store made with the defaults, one with a setting of its own.
  ASSERT_TRUE(conn.exec("DELETE FROM messages_fts_v3_config WHERE k = 'automerge';"
                        "INSERT INTO messages_fts_v3 (messages_fts_v3, rank) VALUES ('hashsize', 1048576);")
                  .ok());
  ASSERT_TRUE(migrate_schema(conn).ok());
  // The hashsize of 1048576 is back at 4194304, so the migration looks at the value and does not
  // settle for finding some setting there.
  EXPECT_EQ(column(conn, settings), want);

  // total_changes() counts the rows inserted, updated or deleted since this connection was opened.
  // An equal count after another run means that the run wrote nothing, and it has to be read on
  // the same connection to mean anything.
  const std::string changes = one(conn, "SELECT total_changes()");
  ASSERT_TRUE(migrate_schema(conn).ok());
  EXPECT_EQ(one(conn, "SELECT total_changes()"), changes);
}

// A current database is not repaired (only the tables added later are made), and the
// optional sender index (which needs the messages table) cannot stop the start.
TEST(MigrateSchema, CurrentVersionSkipsTheMigrationEvenWhereTheIndexCannotBeMade) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  // Builds a store that claims version 5 but has only this one table, so that any repair by the
  // migration would be visible as an extra object.
  ASSERT_TRUE(conn.exec("CREATE TABLE kv_settings (key TEXT PRIMARY KEY, value TEXT)").ok());
  ASSERT_TRUE(conn.exec("PRAGMA user_version = 5").ok());
  Status migrated = migrate_schema(conn);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();
  // Exactly the queue and its two indexes were added. The tables a full migration makes are
  // absent, and the index on messages was passed over without turning the result into an error.
  EXPECT_EQ(schema_objects(conn),
            (std::vector<std::string>{"index idx_mail_change_queue_account",
                                      "index idx_mail_change_queue_folder", "table kv_settings",
                                      "table mail_change_queue"}));
  // No marker was written, which shows that neither of the marked steps ran.
  EXPECT_EQ(one(conn, "SELECT count(*) FROM kv_settings"), "0");
  EXPECT_EQ(one(conn, "PRAGMA user_version"), "5");
}

// A store of the current version written before the outbox kept its accepted copies gets
// the column on open; its rows keep everything they had.
TEST(MigrateSchema, CurrentVersionGainsTheOutboxAcceptedCopies) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  // Puts the store back to the shape it had without the column, with the version still current.
  ASSERT_TRUE(conn.exec("ALTER TABLE outbox DROP COLUMN accepted_copies").ok());
  ASSERT_TRUE(conn.exec("INSERT INTO accounts (id, kind, display_name, email, color) "
                        "VALUES ('a', 'demo', 'A', 'a@example.org', '#000')").ok());
  ASSERT_TRUE(conn.exec("INSERT INTO outbox (id, account_id, to_addrs, created_at_utc) "
                        "VALUES ('o', 'a', 'b@example.org', '2024-01-01T00:00:00+00:00')").ok());
  Status migrated = migrate_schema(conn);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();
  // The row written before the column came back reads NULL there, shown as 'none', and its
  // recipient is unchanged.
  EXPECT_EQ(one(conn, "SELECT to_addrs || '|' || ifnull(accepted_copies, 'none') FROM outbox"),
            "b@example.org|none");
  // Adding a column that exists is an error in SQLite, so a further run succeeds only if the
  // migration checks for the column first.
  ASSERT_TRUE(migrate_schema(conn).ok());
}

// A store of the current version made before changes were queued gets the queue, and
// keeps what it holds.
TEST(MigrateSchema, CurrentVersionGainsTheChangeQueue) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  // Dropping a table takes its indexes along, so the migration has to make three objects again;
  // the comparison with the full list below covers them.
  ASSERT_TRUE(conn.exec("DROP TABLE mail_change_queue").ok());
  ASSERT_TRUE(conn.exec("INSERT INTO kv_settings (key, value) VALUES ('probe', 'kept')").ok());
  Status migrated = migrate_schema(conn);
  ASSERT_TRUE(migrated.ok()) << migrated.error().text();
  EXPECT_EQ(schema_objects(conn), kWantSchemaObjects);
  // Leaves out change_json so that its default can be checked below. The account, message and
  // folder named here are not in the store, and the queue must take the entry all the same.
  ASSERT_TRUE(conn.exec("INSERT INTO mail_change_queue (account_id, message_id, kind, folder_id, "
                        "folder_remote_id, remote_uid) VALUES ('a', 'm', 'flags', 'f', 'INBOX', '7')")
                  .ok());
  // Runs once more with an entry waiting, which must neither be lost nor doubled.
  ASSERT_TRUE(migrate_schema(conn).ok());
  EXPECT_EQ(one(conn, "SELECT kind || ' ' || remote_uid || ' ' || change_json FROM mail_change_queue"),
            "flags 7 {}");
  EXPECT_EQ(one(conn, "SELECT value FROM kv_settings WHERE key = 'probe'"), "kept");
}

// A version above the known one counts as success, yet nothing is created and the number is not
// lowered: the file stays without a single object.
TEST(MigrateSchema, NewerVersionIsLeftAlone) {
  TempDir dir;
  Connection conn = open_fresh(dir);
  ASSERT_TRUE(conn.exec("PRAGMA user_version = 6").ok());
  ASSERT_TRUE(migrate_schema(conn).ok());
  EXPECT_EQ(one(conn, "SELECT count(*) FROM sqlite_master"), "0");
  EXPECT_EQ(one(conn, "PRAGMA user_version"), "6");
}

TEST(TotalBlobBytes, CountsOnlyAttachmentsInBlobFiles) {
  TempDir dir;
  Connection conn = open_v4_fixture(dir);
  ASSERT_TRUE(migrate_schema(conn).ok());
  auto none = total_blob_bytes(conn);
  ASSERT_TRUE(none.ok());
  // With no attachment kept in a blob file the total is a plain 0, not an error.
  EXPECT_EQ(*none, 0);
  // Turns a2 into an attachment kept in a blob file: it gets a path, and its content in the row is
  // emptied. No file is created at that path.
  ASSERT_TRUE(conn.exec("UPDATE attachments SET blob_path = 'ab/a2.bin', content = x'' "
                        "WHERE id = 'a2'")
                  .ok());
  auto some = total_blob_bytes(conn);
  ASSERT_TRUE(some.ok());
  // The 2 can come neither from the content, which is empty, nor from a file, as none was written.
  // It is the size recorded for a2 in the database.
  EXPECT_EQ(*some, 2);
}

}  // namespace
}  // namespace corvane::storage
