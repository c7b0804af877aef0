// The plain database connection, the settings table and the shared slot.
#include "storage/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db_state.h"
#include "storage/wal_coalescing_vfs.h"
#include "support/sql_query.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

using corvane::testing::query_text;
using corvane::testing::TempDir;

// Creates kv_settings itself because open_plain_database leaves a new file without that table, as
// MissingTableIsAnErrorNotAnAbsentKey shows. The connection is moved out, so the caller owns the
// only handle and the file closes with it.
Connection open_with_settings_table(const std::filesystem::path& path) {
  auto conn = open_plain_database(path);
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS kv_settings (key TEXT PRIMARY KEY, "
                         "value TEXT NOT NULL)")
                  .ok());
  return std::move(conn).value();
}

void write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

TEST(OpenPlainDatabase, AppliesThePragmaBatch) {
  TempDir dir;
  auto conn = open_plain_database(dir / "corvane-desktop.db");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  struct Case {
    const char* pragma;
    const char* want;
  };
  // Each value is what SQLite reads back as text, not what one would write: synchronous 1 is
  // NORMAL, temp_store 2 is MEMORY, and a negative cache_size counts KiB instead of pages. The
  // journal limit is 64 * 1024 * 1024 = 67108864 bytes.
  const std::vector<Case> cases = {
      {"journal_mode", "wal"},         {"journal_size_limit", "67108864"},
      {"synchronous", "1"},            {"foreign_keys", "1"},
      {"cache_size", "-32000"},        {"temp_store", "2"},
      {"busy_timeout", "5000"},
  };
  // Asked on the connection that was just opened, because settings such as foreign_keys and
  // busy_timeout belong to a connection and a second one would show its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    EXPECT_EQ(query_text(*conn, std::string("PRAGMA ") + c.pragma), c.want);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "corvane-desktop.db"));
}

// The VFS plain stores open on, for as long as it lives, with one difference: the first
// sleep of any connection (SQLite's busy handler waiting for a lock) fulfils `slept`. It
// takes that VFS's name, and is found first under it.
class SleepSignallingVfs {
 public:
  // The members are initialised in the order they are declared, so the comma expression in
  // default_ registers the coalescing VFS before base_ looks it up by name. vfs_ is then a copy of
  // that VFS, with its name and all its functions.
  SleepSignallingVfs()
      : default_(((void)ensure_wal_coalescing_vfs_registered(), sqlite3_vfs_find(nullptr))),
        base_(sqlite3_vfs_find(kWalCoalescingVfsName)),
        vfs_(*base_) {
    vfs_.pNext = nullptr;
    vfs_.xSleep = &SleepSignallingVfs::sleep;
    // Set before the registration, since sleep() reads it as soon as a connection on this VFS has
    // to wait.
    current_ = this;
    // Registering as the default puts the copy at the head of SQLite's list, which is why a search
    // by name meets it before the base with the same name.
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  // The former default goes back to the head first, then the copy leaves the list, and a search by
  // name finds the base again. A connection keeps a pointer to its VFS, so those opened through
  // this one must be closed before it goes; in the test below conn is declared later and so
  // destroyed earlier.
  ~SleepSignallingVfs() {
    sqlite3_vfs_register(default_, 1);
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  // May be called once per object: a promise hands out its future a single time and throws on the
  // second request.
  std::future<void> first_sleep() { return slept_.get_future(); }
  // Fulfils it without a sleep (once whatever should have slept is over).
  void signal() {
    // Both the sleep and the test's own call can arrive here, and a busy handler may sleep many
    // times. The exchange lets one of them through, since a second set_value would throw.
    if (!signalled_.exchange(true)) slept_.set_value();
  }

 private:
  // xSleep is a plain C function pointer, so the object is reached through current_. The signal
  // comes before the real sleep, so the lock can be released while the opener waits. The base gets
  // its own pointer, not the copy's.
  static int sleep(sqlite3_vfs*, int microseconds) {
    current_->signal();
    return current_->base_->xSleep(current_->base_, microseconds);
  }
  // One pointer for the whole program, so only one object of this class may live at a time.
  static inline SleepSignallingVfs* current_ = nullptr;
  sqlite3_vfs* default_;
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  std::promise<void> slept_;
  std::atomic<bool> signalled_{false};
};

// Another connection holding the lock while this one switches to WAL: with the time-out
// set only after the switch, the open failed at once with "database is locked". The lock
// goes only once the opening connection has found it taken and waits.
TEST(OpenPlainDatabase, WaitsForAnotherConnectionsLockBeforeSwitchingToWal) {
  TempDir dir;
  const auto path = dir / "corvane-desktop.db";
  auto holder = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(holder.ok());
  // The exclusive transaction stays open after exec returns, which keeps the lock held until the
  // COMMIT in the release thread.
  ASSERT_TRUE(holder->exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);").ok());
  // Created after the holder has opened, so the holder does not run on it and only the open under
  // test can give the signal.
  SleepSignallingVfs vfs;
  std::future<void> waiting = vfs.first_sleep();
  std::thread release([&] {
    waiting.wait();
    EXPECT_TRUE(holder->exec("COMMIT").ok());
  });
  auto conn = open_plain_database(path);
  vfs.signal();  // an open that never waited lets the holder go now
  // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  release.join();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "wal");
  // rfind with position 0 matches at the very start only. The time-out must lead the batch so that
  // it is already in force when the switch to WAL meets a lock.
  EXPECT_EQ(std::string(kPlainPragmaBatch).rfind("PRAGMA busy_timeout = 5000;\n", 0), 0u);
}

TEST(OpenPlainDatabase, NeverOpensThroughASymbolicLink) {
  TempDir dir;
  // The link points to a file that does not exist. An open that followed it would create
  // elsewhere.db, so its absence shows that the link was not followed.
  std::filesystem::create_symlink(dir / "elsewhere.db", dir / "corvane-desktop.db");
  auto conn = open_plain_database(dir / "corvane-desktop.db");
  EXPECT_FALSE(conn.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.db"));
}

TEST(OpenPlainDatabase, ReportsTheSqliteErrorForAnUnopenablePath) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so this open cannot succeed.
  auto conn = open_plain_database(dir / "missing-folder" / "corvane-desktop.db");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "unable to open database file");
}

TEST(OpenPlainDatabase, RefusesAFileThatIsNoDatabase) {
  TempDir dir;
  {
    // The inner scope closes the stream, so all 8192 bytes are in the file before it is opened.
    std::ofstream out(dir / "corvane-desktop.db");
    out << std::string(8192, 'z');
  }
  auto conn = open_plain_database(dir / "corvane-desktop.db");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(), "file is not a database");
}

TEST(Settings, AbsentKeyIsNothingAndPutReplacesInOneRow) {
  TempDir dir;
  Connection conn = open_with_settings_table(dir / "db");
  auto missing = get_setting(conn, "app_settings");
  ASSERT_TRUE(missing.ok());
  // Two layers: the Result says that the query worked, the empty optional inside says that no row
  // has the key.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(put_setting(conn, "k", "first").ok());
  ASSERT_TRUE(put_setting(conn, "k", "second").ok());
  auto got = get_setting(conn, "k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or("<none>"), "second");
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM kv_settings"), "1");
}

TEST(Settings, KeysAndValuesAreBoundNotSpliced) {
  TempDir dir;
  Connection conn = open_with_settings_table(dir / "db");
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  // The nul case passes its length, 3, because a string built from the bare literal would end at
  // the nul. The empty value must come back as a present empty string, not as an absent key.
  const std::vector<Case> cases = {
      {"quotes", "it's", "'); DROP TABLE kv_settings; --"},
      {"unicode", "schlüssel", "Grüße ✉"},
      {"empty value", "empty", ""},
      {"embedded nul", std::string("a\0b", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put_setting(conn, c.key, c.value).ok());
    auto got = get_setting(conn, c.key);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.value);
  }
  // Four cases with four different keys give four rows, which also shows that the DROP TABLE text
  // was stored and not run.
  EXPECT_EQ(query_text(conn, "SELECT count(*) FROM kv_settings"), "4");
}

TEST(Settings, MissingTableIsAnErrorNotAnAbsentKey) {
  TempDir dir;
  auto conn = open_plain_database(dir / "db");
  ASSERT_TRUE(conn.ok());
  auto got = get_setting(*conn, "k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no such table: kv_settings");
}

TEST(DbStateAccess, LockedSlotRefusesEveryAccessorInGerman) {
  TempDir dir;
  auto db = DbState::create_locked(DbPaths::in(dir.path()));
  EXPECT_TRUE(db->locked.load());
  EXPECT_TRUE(db->encryption_enabled.load());
  EXPECT_EQ(db->auto_lock_minutes.load(), 15u);

  auto got = get_setting(*db, "k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
  EXPECT_EQ(got.error().text(false), got.error().text(true));
  Status put = put_setting(*db, "k", "v");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
}

TEST(DbStateAccess, PlainSlotServesAccessorsUntilTheConnectionIsTakenOut) {
  TempDir dir;
  DbPaths paths = DbPaths::in(dir.path());
  // 42 is an arbitrary size that must come back unchanged in encrypted_blob_bytes.
  auto db = DbState::create_plain(paths, open_with_settings_table(paths.plain_db_path), 42);
  EXPECT_FALSE(db->locked.load());
  EXPECT_EQ(db->encrypted_blob_bytes.load(), 42u);
  EXPECT_EQ(db->change_counter.load(), 1u);
  ASSERT_TRUE(put_setting(*db, "k", "v").ok());

  // What closing the store does: take the connection out of the slot.
  db->with_slot([](DbSlot& slot) { slot.connection.reset(); });
  // Nothing here has set the locked flag; the empty slot alone is enough for the same refusal as
  // in a locked store.
  auto got = get_setting(*db, "k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
}

// What a subsystem keeps beside a store's records is the store's own: one object per type
// and store, the same on every call, and kept while a holder has it after the store went.
TEST(DbStateAccess, CompanionsBelongToTheirStore) {
  struct Counter {
    int value = 0;
  };
  // Laid out exactly like Counter, so only the type can tell the two companions apart.
  struct Other {
    int value = 0;
  };
  TempDir dir;
  auto a = DbState::create_locked(DbPaths::in(dir.path() / "a"));
  auto b = DbState::create_locked(DbPaths::in(dir.path() / "b"));
  a->companion<Counter>()->value = 7;
  EXPECT_EQ(a->companion<Counter>()->value, 7);
  EXPECT_EQ(a->companion<Counter>().get(), a->companion<Counter>().get());
  EXPECT_EQ(b->companion<Counter>()->value, 0) << "a second store starts without the first's";
  EXPECT_EQ(a->companion<Other>()->value, 0) << "each type has its own";
  std::shared_ptr<Counter> held = a->companion<Counter>();
  // Drops the test's only pointer to the store; the companion lives on through held.
  a.reset();
  EXPECT_EQ(held->value, 7);
}

TEST(DbStateAccess, StampDetectsEverySwapOfTheSlot) {
  struct Case {
    const char* name;
    void (*change)(DbSlot&);
    bool unchanged;
  };
  // Generation 1 becomes 3 after a lock and an unlock, so the stamp no longer matches. Switching
  // encryption off leaves the generation alone and must still be noticed, so comparing generations
  // would not be enough. The lambdas capture nothing, which lets them convert to the plain
  // function pointer.
  const std::vector<Case> cases = {
      {"nothing happened", [](DbSlot&) {}, true},
      {"password changed: key replaced, generation kept",
       [](DbSlot& s) { s.kdf_iterations = 3; }, true},
      {"locked and unlocked again", [](DbSlot& s) { s.generation += 2; }, false},
      {"encryption switched off", [](DbSlot& s) { s.encrypted = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = DbState::create_locked(DbPaths::in(dir.path()));
    const SlotStamp noted = db->with_slot([](DbSlot& slot) { return slot.stamp(); });
    EXPECT_EQ(noted.generation, 1u);
    db->with_slot(c.change);
    EXPECT_EQ(db->with_slot([&](DbSlot& slot) { return slot.unchanged_since(noted); }),
              c.unchanged);
  }
}

TEST(RemovePlainDatabaseFiles, RemovesWhateverCompanionsExistAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
  };
  // The second case has companions but no main file: its absence must not stop the removal. In the
  // third there is nothing to remove.
  const std::vector<Case> cases = {
      {"all three", {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm"}},
      {"only the wal companion", {"corvane-desktop.db-wal"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& name : c.present) write_file(dir / name, 3 * 1024 * 1024 / 2);
    // Two neighbours that must survive: one shares the stem, the other begins with the database's
    // full name, so removal by prefix would take it too.
    write_file(dir / "corvane-desktop.cvvfs", 10);
    write_file(dir / "corvane-desktop.db.bak", 10);
    remove_plain_database_files(dir / "corvane-desktop.db");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      left.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"corvane-desktop.cvvfs", "corvane-desktop.db.bak"}));
  }
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  Connection conn = open_with_settings_table(dir / "db");
  {
    // Leaving the scope without a commit rolls back. It also has to end before the next begin,
    // because SQLite refuses a BEGIN inside an open transaction on the same connection.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(put_setting(conn, "dropped", "1").ok());
  }
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(put_setting(conn, "kept", "1").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_text(conn, "SELECT group_concat(key) FROM kv_settings"), "kept");
}

TEST(Statement, PrepareRefusesASecondStatement) {
  TempDir dir;
  Connection conn = open_with_settings_table(dir / "db");
  // SQLite compiles only the first statement of a text and hands back the rest, so without the
  // refusal the DELETE would be dropped silently. A lone trailing semicolon is still accepted.
  auto st = conn.prepare("SELECT 1; DELETE FROM kv_settings");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(conn.prepare("SELECT 1;").ok());
}

}  // namespace
}  // namespace corvane::storage

namespace corvane::storage {
namespace {

TEST(Statement, ABindFailureIsReportedByTheStepUntilReset) {
  TempDir dir;
  Connection conn = open_with_settings_table(dir / "db");
  auto st = conn.prepare("SELECT ?1");
  ASSERT_TRUE(st.ok());
  // The statement has one parameter, so index 2 fails. The chained calls cannot return the error;
  // it is kept for step(), and the valid bind that follows does not clear it.
  st->bind_text(2, "out of range").bind_text(1, "fine");
  auto row = st->step();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().text(), "column index out of range");
  // Clears the kept failure, after which the same statement can be bound and stepped again without
  // a new prepare.
  st->reset();
  st->bind_text(1, "again");
  auto retried = st->step();
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(st->column_text(0), "again");
}

}  // namespace
}  // namespace corvane::storage
