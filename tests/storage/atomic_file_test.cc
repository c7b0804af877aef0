#include "storage/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "storage/blob_files.h"
#include "core/files.h"
#include "platform/file_replace.h"
#include "storage/posix_io.h"
#include "support/planted_temporaries.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

using corvane::testing::names_in;
using corvane::testing::slurp;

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

// A hard link or symbolic link planted under the temporary name must receive none of the
// bytes (a vault or a blob would overwrite the file it points to): each writer passes
// over the taken names, writes a file of its own and leaves the planted links alone.
TEST(WriteFileAtomicTest, LinksPlantedUnderTheTemporaryNameReceiveNothing) {
  const std::array<std::uint8_t, kKeySize> key = {9};
  const std::string content = "secret vault content";
  struct Case {
    const char* name;
    fs::path relative;  // the target below the test's folder
    std::function<Status(const fs::path& dir)> write;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"vault file", "vault.enc.json",
       [&](const fs::path& dir) { return write_file_atomic(dir / "vault.enc.json", as_bytes(content)); },
       false},
      {"plain blob", "blobs/ab/ab01.bin",
       [&](const fs::path& dir) -> Status {
         CV_RETURN_IF_ERROR(store_attachment_blob(dir / "blobs", "ab01", as_bytes(content), std::nullopt));
         return ok_status();
       },
       false},
      {"encrypted blob", "blobs/ab/ab01.cvblob",
       [&](const fs::path& dir) -> Status {
         CV_RETURN_IF_ERROR(store_attachment_blob(dir / "blobs", "ab01", as_bytes(content), KeyView(key)));
         return ok_status();
       },
       true},
      {"batch of plain blobs", "blobs/ab/ab01.bin",
       [&](const fs::path& dir) -> Status {
         BlobBatchWriter writer(dir / "blobs", std::nullopt);
         CV_RETURN_IF_ERROR(writer.add("ab01", as_bytes(content)));
         return writer.commit();
       },
       false},
      {"batch of encrypted blobs", "blobs/ab/ab01.cvblob",
       [&](const fs::path& dir) -> Status {
         BlobBatchWriter writer(dir / "blobs", KeyView(key));
         CV_RETURN_IF_ERROR(writer.add("ab01", as_bytes(content)));
         return writer.commit();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::TempDir victims;
    const fs::path target = dir / c.relative;
    ASSERT_TRUE(create_private_dir(target.parent_path()).ok());
    testing::PlantedTemporaries planted(victims.path(), target, platform::dot_tmp_name);
    Status written = c.write(dir.path());
    ASSERT_TRUE(written.ok()) << written.error().text();
    planted.expect_victims_untouched();
    planted.expect_links_in_place();
    if (c.encrypted) {
      std::string plain;
      Result<std::uint64_t> n = decrypt_blob_to(target, KeyView(key), [&](ByteView p) {
        plain.append(reinterpret_cast<const char*>(p.data()), p.size());
        return ok_status();
      });
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(plain, content);
    } else {
      EXPECT_EQ(slurp(target), content);
    }
    // Only the target and the two planted links: no temporary file of ours stays.
    EXPECT_EQ(names_in(target.parent_path()).size(), 3u);
  }
}

}  // namespace
}  // namespace corvane::storage
