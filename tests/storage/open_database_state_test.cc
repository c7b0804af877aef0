// The database step of start-up on a data directory.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

using corvane::testing::TempDir;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // Follows links and reports on the target. A failed stat records a test failure and yields mode
  // 0, as st starts zeroed; the mask drops the file-type bits and leaves the nine permission bits.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends. Existing
// content is replaced.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "data"; }

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A container whose header checks out: the magic, plausible Argon2id parameters (65536
// KiB, 3 iterations, 4 lanes), and the size of the format.
void write_container(const std::filesystem::path& path, bool pages) {
  // 128 + 4126 bytes is a header plus one whole page frame; the older format gets 200 bytes. The
  // filler is no real ciphertext: the file is meant to satisfy header checks only.
  std::string bytes(pages ? 128 + 4126 : 200, '\x11');
  // Seven letters and an appended NUL make the eight magic bytes; the NUL is added apart because a
  // string built from a C literal would end there.
  bytes.replace(0, 8, std::string(pages ? "CVVFS02" : "CVENC01") + std::string(1, '\0'));
  // Three little-endian 32-bit numbers: 0, 0, 1, 0 is 1 << 16 = 65536. They land in bytes 8 to 19,
  // right behind the magic.
  const unsigned char params[12] = {0, 0, 1, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  bytes.replace(8, 12, std::string(reinterpret_cast<const char*>(params), 12));
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the query on the state's connection and hands back the first column of the first row as
// text, so numbers compare as strings, such as "5". "<no row>" keeps an empty result apart from an
// empty value; an error fails the test and gives an empty string.
std::string one(DbState& db, const std::string& sql) {
  auto got = db.with_connection([&](Connection& conn) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(sql));
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::string("<no row>");
    return std::string(st.column_text(0));
  });
  EXPECT_TRUE(got.ok()) << sql;
  return got.ok() ? *got : std::string();
}

TEST(OpenDatabaseState, FreshDataFolderGetsAPrivateCurrentDatabase) {
  TempDir tmp;
  // Two nested levels that aren't there yet, so the open has to create the parents too.
  const auto data_dir = tmp / "Library" / "corvane-desktop";
  auto db = open_database_state(data_dir);
  ASSERT_TRUE(db.ok()) << db.error().text();

  EXPECT_FALSE((*db)->locked.load());
  EXPECT_FALSE((*db)->encryption_enabled.load());
  EXPECT_EQ((*db)->encrypted_blob_bytes.load(), 0u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "blobs"), 0700u);
  EXPECT_EQ(mode_of(data_dir / "corvane-desktop.db"), 0600u);
  EXPECT_EQ(one(**db, "PRAGMA user_version"), "5");
  EXPECT_EQ(one(**db, "PRAGMA journal_mode"), "wal");
  EXPECT_FALSE((*db)->with_slot([](DbSlot& slot) { return slot.encrypted; }));
}

TEST(OpenDatabaseState, AnEncryptedContainerMeansALockedStartWithoutPlainFiles) {
  struct Case {
    const char* name;
    const char* container;
  };
  const std::vector<Case> cases = {{"page container", "corvane-desktop.cvvfs"},
                                   {"older whole-file container", "corvane-desktop.db.cvenc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // One side is made a std::string so that the comparison is by content and not by pointer.
    write_container(dir / c.container, c.container == std::string("corvane-desktop.cvvfs"));
    // These hold no SQLite data, only something to be removed: beside a usable container the plain
    // files must be gone after the start.
    for (const char* name : {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm"})
      touch(dir / name);
    auto db = open_database_state(dir.path());
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE((*db)->locked.load());
    EXPECT_TRUE((*db)->encryption_enabled.load());
    EXPECT_EQ((*db)->auto_lock_minutes.load(), 15u);
    auto got = get_setting(**db, "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
    for (const char* name : {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm"})
      EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / c.container));
  }
}

// A stray container file (empty, cut short, or anything else) beside a working plain
// database must not cost that database: the start is refused and nothing is touched.
TEST(OpenDatabaseState, AStrayContainerBesideThePlainDatabaseRefusesAndTouchesNothing) {
  struct Case {
    const char* name;
    const char* container;
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty page container", "corvane-desktop.cvvfs", "", "empty file"},
      {"empty older container", "corvane-desktop.db.cvenc", "", "empty file"},
      {"foreign page container", "corvane-desktop.cvvfs", std::string(128, 'x'), "wrong magic"},
      {"short older container", "corvane-desktop.db.cvenc", "CVENC01", "shorter than its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string before;
    {
      // A real database this time, since its bytes are compared later. The inner scope closes it
      // first, so that what SQLite still held in its WAL is in the main file before that is read.
      auto db = open_database_state(dir.path());
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(put_setting(**db, "kept", "yes").ok());
    }
    before = read_all(dir / "corvane-desktop.db");
    // Other starts clear such files away, a locked start the first and a plain start the second.
    // Here both must survive, which shows that a refused start removes nothing.
    touch(dir / "corvane-desktop.db-wal");
    touch(dir / "corvane-desktop.cvvfs.migrating");
    std::ofstream(dir / c.container, std::ios::binary) << c.content;

    auto refused = open_database_state(dir.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              std::string("refusing to start: \"") + c.container +
                  "\" is not a usable encrypted database (" + c.reason +
                  "), and the plain database \"corvane-desktop.db\" beside it was left "
                  "untouched; move one of the two away and start again");
    EXPECT_EQ(read_all(dir / "corvane-desktop.db"), before);
    EXPECT_EQ(read_all(dir / "corvane-desktop.db-wal"), "data");
    EXPECT_EQ(read_all(dir / "corvane-desktop.cvvfs.migrating"), "data");
    EXPECT_EQ(read_all(dir / c.container), c.content);

    // With the stray file gone, the data is all there.
    std::filesystem::remove(dir / c.container);
    // This log was planted above and isn't the database's own, so it goes before the real open.
    std::filesystem::remove(dir / "corvane-desktop.db-wal");
    auto db = open_database_state(dir.path());
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_EQ(one(**db, "SELECT value FROM kv_settings WHERE key = 'kept'"), "yes");
  }
}

// Without plain data beside it there is nothing to lose: even an empty container file
// means a locked start (unlocking then reports the damage).
TEST(OpenDatabaseState, AContainerAloneStartsLockedWhateverItHolds) {
  TempDir dir;
  // Four bytes that can't be a header. Alone they still mean a locked start, while an unusable
  // container beside a plain database is refused in the test above.
  touch(dir / "corvane-desktop.cvvfs");
  auto db = open_database_state(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_TRUE((*db)->locked.load());
}

// A link planted where a store file will be must not be followed: SQLite would create or
// open its target.
TEST(OpenDatabaseState, RefusesLinkedStoreFilesAndCreatesNoTarget) {
  for (const char* name : {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm",
                           "corvane-desktop.db-journal", ".vault.key", "vault.enc.json"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The link sits in a subfolder and points at a name outside it that doesn't exist, so anything
    // that follows the link and creates a file shows up as dir / "target".
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_symlink(dir / "target", dir / "data" / name);
    auto db = open_database_state(dir / "data");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text(), std::string("refusing to start: \"") + name +
                                     "\" in the data folder is a symbolic link; move it away "
                                     "and start again");
    // symlink_status doesn't follow links, so even a dangling link under that name would count as
    // existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "target")));
  }
}

TEST(OpenDatabaseState, RefusesALinkedBlobFolderAndKeepsItsTargetsMode) {
  TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  // A chmod through this link would turn the outside folder from 0755 to 0700, the mode the blob
  // folder gets in a fresh data folder.
  std::filesystem::create_symlink(dir / "shared", dir / "data" / "blobs");
  auto db = open_database_state(dir / "data");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text(), "refusing a symbolic link");
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
}

TEST(OpenDatabaseState, LaxModesOfRestoredFilesAreTightened) {
  TempDir dir;
  {
    // The first start makes a valid database; the modes are loosened only after it is closed, and
    // the second start has to tighten them.
    auto db = open_database_state(dir.path());
    ASSERT_TRUE(db.ok());
  }
  for (const char* name : {".vault.key", "vault.enc.json"}) touch(dir / name);
  for (const char* name : {"corvane-desktop.db", ".vault.key", "vault.enc.json"}) {
    ::chmod((dir / name).c_str(), 0644);
  }
  std::filesystem::create_directories(dir / "blobs" / "ab");
  // A file two levels down shows that the tightening walks into the blob tree and doesn't stop at
  // its top.
  touch(dir / "blobs" / "ab" / "ab1.cvblob");
  ::chmod((dir / "blobs" / "ab" / "ab1.cvblob").c_str(), 0644);
  ::chmod((dir / "blobs" / "ab").c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);

  auto db = open_database_state(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(mode_of(dir.path()), 0700u);
  for (const char* name : {"corvane-desktop.db", ".vault.key", "vault.enc.json",
                           "blobs/ab/ab1.cvblob"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir / name), 0600u);
  }
  EXPECT_EQ(mode_of(dir / "blobs" / "ab"), 0700u);
}

TEST(OpenDatabaseState, LeftoverMigrationFileGoesALoneJournalStays) {
  struct Case {
    const char* name;
    bool with_migrating;
    bool journal_left;
  };
  // A journal is removed only together with its migration file: with both present both go, a
  // journal by itself is kept.
  const std::vector<Case> cases = {{"file and journal", true, false},
                                   {"lone journal", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.with_migrating) touch(dir / "corvane-desktop.cvvfs.migrating");
    touch(dir / "corvane-desktop.cvvfs.migrating-journal");
    ASSERT_TRUE(open_database_state(dir.path()).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "corvane-desktop.cvvfs.migrating"));
    EXPECT_EQ(std::filesystem::exists(dir / "corvane-desktop.cvvfs.migrating-journal"),
              c.journal_left);
  }
}

TEST(OpenDatabaseState, BlobBytesCountAtAPlainStart) {
  TempDir dir;
  {
    auto db = open_database_state(dir.path());
    ASSERT_TRUE(db.ok());
    // Of the two rows only x names a blob_path, y keeps its byte inline, so the expected total is
    // 1000 and not 1007. No file ab/x is written, so the number comes from size_bytes and not from
    // the disk.
    ASSERT_TRUE((*db)->with_connection([](Connection& conn) {
                      return conn.exec(
                          "INSERT INTO accounts (id, kind, display_name, email) VALUES ('a', 'imap_smtp', 'A', 'a@x');"
                          "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'a', 'INBOX', 'Inbox');"
                          "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES ('m', 'a', 'f', '1', 't');"
                          "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, blob_path) VALUES "
                          "('x', 'm', 'x.pdf', 'application/pdf', 1000, x'', 'ab/x'),"
                          "('y', 'm', 'y.pdf', 'application/pdf', 7, x'00', '');");
                    }).ok());
  }
  auto db = open_database_state(dir.path());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->encrypted_blob_bytes.load(), 1000u);
}

TEST(OpenDatabaseState, UncreatableDataFolderIsAnError) {
  TempDir dir;
  touch(dir / "file");
  // The parent is a regular file, so no folder can be created below it; the failure must come back
  // as an error and not as an exception.
  auto db = open_database_state(dir / "file" / "sub");
  EXPECT_FALSE(db.ok());
}

}  // namespace
}  // namespace corvane::storage
