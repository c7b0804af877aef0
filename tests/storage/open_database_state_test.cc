// The database step of start-up on a data directory.
#include <sys/stat.h>

#include <fstream>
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
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

void touch(const std::filesystem::path& path) { std::ofstream(path) << "data"; }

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
    touch(dir / c.container);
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

TEST(OpenDatabaseState, LeftoverMigrationFileGoesALoneJournalStays) {
  struct Case {
    const char* name;
    bool with_migrating;
    bool journal_left;
  };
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
  auto db = open_database_state(dir / "file" / "sub");
  EXPECT_FALSE(db.ok());
}

}  // namespace
}  // namespace corvane::storage
