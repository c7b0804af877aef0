// The plain store's VFS that gathers write-ahead log frames into large writes: what a
// commit hands to the kernel, reading buffered frames back, and write errors at write-out.
#include "storage/wal_coalescing_vfs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

using corvane::testing::query_int;
using corvane::testing::query_text;
using corvane::testing::TempDir;

// A row's payload, different for every row and long enough to fill pages.
std::string payload(std::int64_t id, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (id * 7 + i * 13) % 26);
  return s;
}

Status insert_rows(Connection& conn, std::int64_t first, std::int64_t count, std::size_t size) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare("INSERT INTO t (id, body) VALUES (?1, ?2)"));
  for (std::int64_t id = first; id < first + count; ++id) {
    st.reset();
    st.bind_int64(1, id).bind_text(2, payload(id, size));
    CV_RETURN_IF_ERROR(st.run());
  }
  return ok_status();
}

// Every row from 0 to `count` is there with its own payload, and nothing else.
void expect_rows(Connection& conn, std::int64_t count, std::size_t size) {
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM t"), count);
  auto st = conn.prepare("SELECT id, body FROM t ORDER BY id");
  ASSERT_TRUE(st.ok());
  std::int64_t want = 0;
  while (true) {
    auto row = st->step();
    ASSERT_TRUE(row.ok()) << row.error().text();
    if (!*row) break;
    ASSERT_EQ(st->column_int64(0), want);
    ASSERT_EQ(st->column_text(1), payload(want, size)) << "row " << want;
    ++want;
  }
  EXPECT_EQ(want, count);
  EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "ok");
}

TEST(WalCoalescingVfs, PlainStoresOpenOnIt) {
  TempDir dir;
  auto conn = open_plain_database(dir / "a.db");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(conn->raw(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  ASSERT_NE(vfs, nullptr);
  EXPECT_STREQ(vfs->zName, kWalCoalescingVfsName);
}

// A transaction far larger than the page cache spills frames into the log and reads them
// back before it commits; checkpoints then copy the log and restart it, many times over.
TEST(WalCoalescingVfs, SpilledFramesReadBackAndCheckpointsKeepEveryRow) {
  TempDir dir;
  constexpr std::size_t kSize = 1500;
  std::int64_t rows = 0;
  {
    auto conn = open_plain_database(dir / "a.db");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(conn->exec("PRAGMA cache_size = 10; PRAGMA wal_autocheckpoint = 50;"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
                           "CREATE INDEX t_body ON t (body);")
                    .ok());
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(conn->exec("BEGIN").ok());
      ASSERT_TRUE(insert_rows(*conn, rows, 800, kSize).ok());
      // Rewrites pages that the transaction spilled already.
      ASSERT_TRUE(conn->exec("UPDATE t SET body = body WHERE id % 5 = 0").ok());
      ASSERT_TRUE(conn->exec("COMMIT").ok());
      rows += 800;
      expect_rows(*conn, rows, kSize);
      const char* checkpoint = round % 2 == 0 ? "PRAGMA wal_checkpoint(RESTART)"
                                              : "PRAGMA wal_checkpoint(TRUNCATE)";
      EXPECT_EQ(query_int(*conn, checkpoint), 0);
    }
    // A rolled back transaction that spilled leaves nothing behind.
    ASSERT_TRUE(conn->exec("BEGIN").ok());
    ASSERT_TRUE(insert_rows(*conn, rows, 500, kSize).ok());
    ASSERT_TRUE(conn->exec("ROLLBACK").ok());
    ASSERT_TRUE(conn->exec("BEGIN").ok());
    ASSERT_TRUE(insert_rows(*conn, rows, 10, kSize).ok());
    ASSERT_TRUE(conn->exec("COMMIT").ok());
    rows += 10;
    expect_rows(*conn, rows, kSize);
  }
  auto again = open_plain_database(dir / "a.db");
  ASSERT_TRUE(again.ok()) << again.error().text();
  expect_rows(*again, rows, kSize);
}

// A commit in a child that ends right after the commit returns, closing nothing: the
// parent finds every commit, however small (all of it still fits the buffer) or large.
TEST(WalCoalescingVfs, ProcessEndingRightAfterACommitLosesNothing) {
  struct Case {
    const char* synchronous;
    int rows_per_commit;
  };
  const std::vector<Case> cases = {
      {"NORMAL", 1}, {"NORMAL", 3}, {"NORMAL", 200}, {"FULL", 1}, {"FULL", 200}};
  constexpr std::size_t kSize = 700;
  constexpr int kCommits = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.synchronous) + " " + std::to_string(c.rows_per_commit));
    TempDir dir;
    const auto path = dir / "a.db";
    {
      auto conn = open_plain_database(path);
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)").ok());
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto conn = open_plain_database(path);
      if (!conn.ok()) _exit(2);
      if (!conn->exec(std::string("PRAGMA synchronous = ") + c.synchronous).ok()) _exit(3);
      for (int i = 0; i < kCommits; ++i) {
        if (!conn->exec("BEGIN").ok()) _exit(4);
        if (!insert_rows(*conn, i * c.rows_per_commit, c.rows_per_commit, kSize).ok()) _exit(5);
        if (!conn->exec("COMMIT").ok()) _exit(6);
      }
      _exit(0);  // no close, no checkpoint: the log holds every commit
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto conn = open_plain_database(path);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    expect_rows(*conn, std::int64_t{kCommits} * c.rows_per_commit, kSize);
  }
}

// Another connection (of this process, on a log file of its own) sees every commit as soon
// as it returned, in synchronous = NORMAL where no sync marks it.
TEST(WalCoalescingVfs, AnotherConnectionSeesEachCommitAtOnce) {
  TempDir dir;
  auto writer = open_plain_database(dir / "a.db");
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  ASSERT_TRUE(writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)").ok());
  auto reader = open_plain_database(dir / "a.db");
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  constexpr std::size_t kSize = 900;
  std::int64_t rows = 0;
  for (const int count : {1, 2, 40, 1, 300, 5}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(writer->exec("BEGIN").ok());
    ASSERT_TRUE(insert_rows(*writer, rows, count, kSize).ok());
    ASSERT_TRUE(writer->exec("COMMIT").ok());
    rows += count;
    expect_rows(*reader, rows, kSize);
  }
}

// The default VFS, but the writes to a write-ahead log larger than one frame (only the
// coalescing VFS makes those) fail while `g_fail_large_log_writes` is set.
std::atomic<bool> g_fail_large_log_writes{false};
sqlite3_io_methods g_failing_log_methods{};
const sqlite3_io_methods* g_real_log_methods = nullptr;
sqlite3_vfs g_failing_vfs{};

int failing_log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (g_fail_large_log_writes.load() && amount > 4096 + 24) return SQLITE_IOERR_WRITE;
  return g_real_log_methods->xWrite(file, data, amount, offset);
}

int failing_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = base->xOpen(base, name, file, flags, out);
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0 && file->pMethods != nullptr) {
    // One table of the default VFS serves every log.
    if (g_real_log_methods == nullptr) {
      g_real_log_methods = file->pMethods;
      g_failing_log_methods = *file->pMethods;
      g_failing_log_methods.xWrite = failing_log_write;
    }
    if (file->pMethods == g_real_log_methods) file->pMethods = &g_failing_log_methods;
  }
  return rc;
}

const char* failing_coalescing_vfs() {
  static const bool registered = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    g_failing_vfs = *base;
    g_failing_vfs.zName = "failing-log-writes";
    g_failing_vfs.pAppData = base;
    g_failing_vfs.xOpen = failing_open;
    g_failing_vfs.pNext = nullptr;
    if (sqlite3_vfs_register(&g_failing_vfs, 0) != SQLITE_OK) return false;
    return register_wal_coalescing_vfs_for_testing("cvwal-failing", &g_failing_vfs).ok();
  }();
  return registered ? "cvwal-failing" : nullptr;
}

// A write error found when the buffer is written out is the error of the call that wrote
// it out (the commit, or the statement whose spilled pages went out), the transaction
// stays out of the store, and the connection goes on once the disk works again.
TEST(WalCoalescingVfs, WriteErrorAtWriteOutFailsTheCallThatWroteOut) {
  const char* vfs = failing_coalescing_vfs();
  ASSERT_NE(vfs, nullptr);
  struct Case {
    const char* name;
    const char* synchronous;
    int cache_pages;     // small: the transaction spills and reads its frames back
    bool fails_at_commit;  // else the inserts themselves fail
  };
  const std::vector<Case> cases = {
      {"commit, NORMAL", "NORMAL", 2000, true},
      {"commit, FULL", "FULL", 2000, true},
      {"spilled transaction", "NORMAL", 10, false},
  };
  constexpr std::size_t kSize = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fail_large_log_writes.store(false);
    TempDir dir;
    auto opened = Connection::open(dir / "a.db",
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   vfs);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Connection& conn = *opened;
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = " +
                          std::string(c.synchronous) + "; PRAGMA cache_size = " +
                          std::to_string(c.cache_pages) +
                          "; CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);")
                    .ok());
    ASSERT_TRUE(conn.exec("BEGIN").ok());
    ASSERT_TRUE(insert_rows(conn, 0, 20, kSize).ok());
    ASSERT_TRUE(conn.exec("COMMIT").ok());

    ASSERT_TRUE(conn.exec("BEGIN").ok());
    if (c.fails_at_commit) {
      ASSERT_TRUE(insert_rows(conn, 20, 30, kSize).ok());  // all of it held in the buffer
      g_fail_large_log_writes.store(true);
      const Status committed = conn.exec("COMMIT");
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(sqlite3_extended_errcode(conn.raw()), SQLITE_IOERR_WRITE);
    } else {
      g_fail_large_log_writes.store(true);
      const Status inserted = insert_rows(conn, 20, 2000, kSize);
      ASSERT_FALSE(inserted.ok());
      EXPECT_EQ(sqlite3_extended_errcode(conn.raw()), SQLITE_IOERR_WRITE);
    }
    (void)conn.exec("ROLLBACK");  // SQLite may have rolled back already
    g_fail_large_log_writes.store(false);

    // The failed transaction left nothing; the next one is kept.
    expect_rows(conn, 20, kSize);
    ASSERT_TRUE(conn.exec("BEGIN").ok());
    ASSERT_TRUE(insert_rows(conn, 20, 30, kSize).ok());
    ASSERT_TRUE(conn.exec("COMMIT").ok());
    expect_rows(conn, 50, kSize);
    auto again = open_plain_database(dir / "a.db");
    ASSERT_TRUE(again.ok()) << again.error().text();
    expect_rows(*again, 50, kSize);
  }
}

}  // namespace
}  // namespace corvane::storage
