#include "storage/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "storage/blob_files.h"
#include "storage/posix_io.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, CreatesPrivateFileAndMissingPrivateParents) {
  testing::TempDir dir;
  fs::path path = dir / "a" / "b" / "file.json";
  ASSERT_TRUE(write_file_atomic(path, as_bytes("first")).ok());
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"file.json"});
}

TEST(WriteFileAtomicTest, ReplacesContentAndNarrowsNothingElse) {
  testing::TempDir dir;
  fs::path path = dir / "key";
  {
    std::ofstream(path) << "an old and much longer content";
  }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(path, as_bytes("new")).ok());
  EXPECT_EQ(slurp(path), "new");
  // The replacement is a new file of mode 0600, not the old inode rewritten.
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_file_atomic(path, {}).ok());
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
}

TEST(WriteFileAtomicTest, FailureLeavesTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  // A directory in place of the target: the rename fails after the data was written.
  fs::create_directory(dir / "target");
  std::ofstream(dir / "target" / "inside") << "kept";
  Status status = write_file_atomic(dir / "target", as_bytes("data"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(slurp(dir / "target" / "inside"), "kept");

  // A parent that is a file cannot be created.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(write_file_atomic(dir / "plain" / "child", as_bytes("data")).ok());
  EXPECT_EQ(slurp(dir / "plain"), "x");
}

// Once the rename took effect the new content is what readers see: a failing sync of the
// directory must not be reported as a failed write (callers would undo a write that is
// in place).
TEST(WriteFileAtomicTest, AFailedDirectorySyncAfterTheRenameIsNoFailedWrite) {
  testing::TempDir dir;
  struct Reset {
    ~Reset() { io::fail_dir_syncs_for_testing(0); }
  } reset;
  io::fail_dir_syncs_for_testing(EIO);
  ASSERT_TRUE(write_file_atomic(dir / "vault.enc.json", as_bytes("{}")).ok());
  EXPECT_EQ(slurp(dir / "vault.enc.json"), "{}");
  const std::array<std::uint8_t, kKeySize> key = {7};
  ASSERT_TRUE(write_blob_file(as_bytes("attachment"), dir / "ab" / "ab.cvblob", KeyView(key)).ok());
  Result<std::string> plain = store_attachment_blob(dir / "blobs", "cd", as_bytes("x"), std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "cd/cd.bin");
  EXPECT_EQ(slurp(dir / "blobs" / *plain), "x");
  EXPECT_EQ(names_in(dir / "ab"), std::vector<std::string>{"ab.cvblob"});
}

}  // namespace
}  // namespace corvane::storage
