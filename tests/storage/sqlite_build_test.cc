// The compiled-in SQLite is the pinned amalgamation with the options the store relies on.
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/sqlite.h"

namespace {

// Owns one private in-memory database for the length of a test, so tests share no tables or
// settings.
struct Db {
  sqlite3* db = nullptr;
  // SQLite set up as the program sets it up, before its first use in this process.
  Db() {
    // SQLite takes global settings only until it is initialised, which the first open does, so
    // this call has to come first.
    corvane::storage::ensure_sqlite_configured();
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  }
  ~Db() { sqlite3_close(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  // Gives the first column of the first row, or an empty string for no row or NULL. The statement
  // must be finalized, as sqlite3_close refuses to close a connection that still has one.
  std::string one(const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

TEST(SqliteBuild, IsPinnedVersionWithCompileOptions) {
  Db d;
  // A prefix test: any patch release of 3.53 passes.
  EXPECT_EQ(d.one("select sqlite_version()").rfind("3.53.", 0), 0u);
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  EXPECT_EQ(d.one("pragma foreign_keys"), "1");
  EXPECT_EQ(d.one("pragma page_size"), "4096");
  EXPECT_EQ(d.one("pragma synchronous"), "2");
  EXPECT_EQ(d.one("select sqlite_compileoption_used('ENABLE_FTS5')"), "1");
  EXPECT_EQ(d.one("select sqlite_compileoption_used('USE_URI')"), "1");
}

TEST(SqliteBuild, ContentlessDeleteFtsDeletesByRowid) {
  Db d;
  // Without contentless_delete=1 a contentless table rejects DELETE.
  ASSERT_EQ(d.exec("CREATE VIRTUAL TABLE t USING fts5(a, content='', contentless_delete=1)"),
            SQLITE_OK)
      << sqlite3_errmsg(d.db);
  ASSERT_EQ(d.exec("INSERT INTO t(rowid, a) VALUES (7, 'hello world'), (8, 'hello there')"),
            SQLITE_OK);
  EXPECT_EQ(d.one("SELECT count(*) FROM t WHERE t MATCH 'hello'"), "2");
  ASSERT_EQ(d.exec("DELETE FROM t WHERE rowid = 7"), SQLITE_OK) << sqlite3_errmsg(d.db);
  EXPECT_EQ(d.one("SELECT group_concat(rowid) FROM t WHERE t MATCH 'hello'"), "8");
}

}  // namespace
