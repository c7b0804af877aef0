// The data folder's lock, the refusal of linked store files and the tightening of modes.
#include "storage/data_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

// lstat reports on the link itself and not on its target. The mask drops the file type but keeps
// the setuid, setgid and sticky bits, so an unexpected one would show.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The mode of a newly created file depends on the umask, so the chmod afterwards sets the exact
// value. The temporary stream is already closed by then.
void write_file(const fs::path& p, const std::string& content, mode_t mode) {
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
}

TEST(DataDirLock, OneHolderAtATimeAndItsNoteForLaterLaunches) {
  testing::TempDir dir;
  // The result has three outcomes: an error, a lock, or success with an empty optional when
  // somebody else holds it.
  Result<std::optional<DataDirLock>> first = DataDirLock::try_acquire(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(mode_of(dir / "corvane-desktop.lock"), 0600u);
  // A lock that has been taken but not published yet has no note to read.
  EXPECT_EQ(read_lock_note(dir.path()), std::nullopt);

  // flock belongs to the open file, so a second open in this process stands for a
  // second process.
  Result<std::optional<DataDirLock>> second = DataDirLock::try_acquire(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  ASSERT_TRUE((*first)->publish("/run/user/1/corvane-desktop/a.sock").ok());
  EXPECT_EQ(read_lock_note(dir.path()), "/run/user/1/corvane-desktop/a.sock");
  // The second note is shorter than the first, so remains of the longer one would show up if the
  // old content were not cleared.
  ASSERT_TRUE((*first)->publish("/short").ok());
  EXPECT_EQ(read_lock_note(dir.path()), "/short");

  // Destroying the holder must release the lock, which the third attempt proves.
  first->reset();
  Result<std::optional<DataDirLock>> third = DataDirLock::try_acquire(dir.path());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value());
}

TEST(DataDirLock, RefusesALinkedLockFile) {
  testing::TempDir dir;
  // The target is an ordinary empty file, so only the link can be the reason for refusal.
  write_file(dir / "elsewhere", "", 0644);
  fs::create_symlink(dir / "elsewhere", dir / "corvane-desktop.lock");
  Result<std::optional<DataDirLock>> lock = DataDirLock::try_acquire(dir.path());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(), "refusing a symbolic link");
}

TEST(RefuseLinkedStoreFiles, NamesTheLinkedFile) {
  const std::vector<std::string> names = {
      "corvane-desktop.db",         "corvane-desktop.db-wal",      "corvane-desktop.db-shm",
      "corvane-desktop.db-journal", "corvane-desktop.cvvfs",       "corvane-desktop.db.cvenc",
      "vault.enc.json",             ".vault.key",                  "corvane-desktop.cvvfs.hdr.bak"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A new folder for each name means that the message can only refer to the one link inside it.
    testing::TempDir dir;
    EXPECT_TRUE(refuse_linked_store_files(dir.path()).ok());
    // The link dangles on purpose. A check that follows links would find nothing there and let it
    // pass.
    fs::create_symlink(dir / "missing-target", dir / name);
    Status refused = refuse_linked_store_files(dir.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "refusing to start: \"" + name +
                                          "\" in the data folder is a symbolic link; move it "
                                          "away and start again");
    // The refusal must not have created the target by opening through the link.
    EXPECT_FALSE(fs::exists(dir / "missing-target"));
  }
}

TEST(TightenDataDirModes, SecretsAndMailBecomeOwnerOnlyLinksStayUntouched) {
  testing::TempDir dir;
  for (const char* name : {".vault.key", "vault.enc.json", "corvane-desktop.db",
                           "corvane-desktop.db-wal", "corvane-desktop.cvvfs"}) {
    // Starts at 0644, so the 0600 expected later can only come from the tightening.
    write_file(dir / name, "x", 0644);
  }
  // Two levels of folders with different modes show that the walk goes down into subfolders and
  // corrects them as well.
  fs::create_directories(dir / "blobs" / "ab");
  ::chmod((dir / "blobs").c_str(), 0755);
  ::chmod((dir / "blobs" / "ab").c_str(), 0777);
  write_file(dir / "blobs" / "ab" / "ab12.cvblob", "x", 0644);
  write_file(dir / "blobs" / "cd.bin", "x", 0666);
  fs::create_directory(dir / "crash-reports");
  ::chmod((dir / "crash-reports").c_str(), 0755);
  // A file outside that a link inside points at keeps its mode.
  write_file(dir / "outside.txt", "x", 0644);
  fs::create_symlink(dir / "outside.txt", dir / "blobs" / "ef.bin");
  // Lies in the data folder but is not among the files whose mode gets tightened, so it must keep
  // 0644.
  write_file(dir / "custom-wallpaper.bin", "x", 0644);

  tighten_data_dir_modes(dir.path());

  for (const char* name : {".vault.key", "vault.enc.json", "corvane-desktop.db",
                           "corvane-desktop.db-wal", "corvane-desktop.cvvfs",
                           "blobs/ab/ab12.cvblob", "blobs/cd.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir / name), 0600u);
  }
  // Folders get 0700 and not 0600, because the owner needs the execute bit to enter them.
  for (const char* name : {"blobs", "blobs/ab", "crash-reports"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir / name), 0700u);
  }
  // chmod follows links, so a walk that did not skip the link in the blob folder would have
  // changed this file.
  EXPECT_EQ(mode_of(dir / "outside.txt"), 0644u);
  EXPECT_EQ(mode_of(dir / "custom-wallpaper.bin"), 0644u);
}

}  // namespace
}  // namespace corvane::storage
