#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

Connection open_memory() {
  auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.ok());
  return std::move(conn).value();
}

TEST(StatementCacheTest, ReusesTheCompiledStatementResetAndUnbound) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);").ok());
  const char* sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  sqlite3_stmt* first_raw = nullptr;
  {
    auto stmt = conn.prepare_cached(sql);
    ASSERT_TRUE(stmt.ok());
    first_raw = stmt->raw();
    stmt->bind_int64(1, 2);
    ASSERT_TRUE(*stmt->step());  // left in the middle of its rows
    EXPECT_EQ(stmt->column_int64(0), 2);
  }
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  auto again = conn.prepare_cached(sql);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->raw(), first_raw);
  EXPECT_FALSE(sqlite3_stmt_busy(again->raw()));  // reset: holds no read transaction
  // Bindings were cleared: NULL >= ... matches nothing.
  EXPECT_FALSE(*again->step());

  // The same text while it is in use gets a statement of its own; both are kept.
  auto nested = conn.prepare_cached(sql);
  ASSERT_TRUE(nested.ok());
  EXPECT_NE(nested->raw(), again->raw());
  again = Statement();
  nested = Statement();
  EXPECT_EQ(conn.cached_statement_count(), 2u);

  // Plain prepare() never keeps anything.
  { auto plain = conn.prepare("SELECT 1"); }
  EXPECT_EQ(conn.cached_statement_count(), 2u);
}

TEST(StatementCacheTest, ASchemaChangeIsSeenAndTheConnectionClosesWithStatementsCached) {
  testing::TempDir dir;
  auto conn = Connection::open(dir / "db.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');").ok());
  const char* sql = "SELECT * FROM t";
  { auto s = conn->prepare_cached(sql); ASSERT_TRUE(s.ok()); }
  ASSERT_TRUE(conn->exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'y'").ok());
  auto s = conn->prepare_cached(sql);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(1), "y");
  s = Statement();
  // Moving the connection keeps its cache; closing it finalizes the cached statements (a
  // close that had to wait for them would keep the file open).
  Connection moved = std::move(conn).value();
  EXPECT_EQ(moved.cached_statement_count(), 1u);
  sqlite3* raw = moved.raw();
  EXPECT_NE(sqlite3_next_stmt(raw, nullptr), nullptr);
}

}  // namespace
}  // namespace corvane::storage

namespace corvane::storage {
namespace {

// Every connection runs on the allocator that clears what SQLite frees; what SQLite grows
// through it (a text built up piece by piece, which reallocates again and again) comes
// out whole.
TEST(SqliteAllocatorTest, ConnectionsRunOnTheZeroingAllocator) {
  Result<Connection> conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE(sqlite_zeroing_allocator_installed());
  Result<Statement> st = conn->prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
      "SELECT length(group_concat(printf('%0100d', x), '')), "
      "substr(group_concat(printf('%0100d', x), ''), 299901) FROM c");
  ASSERT_TRUE(st.ok()) << st.error().text();
  Result<bool> row = st->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->column_int64(0), 300000);
  EXPECT_EQ(st->column_text(1), std::string(96, '0') + "3000");
}

}  // namespace
}  // namespace corvane::storage
