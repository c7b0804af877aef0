/*
 * Exercises the file helpers against a real file system, with each test working in its own
 * temporary folder. The first group checks that private folders end up with mode 0700 and
 * restricted files with 0600, and that symbolic links are refused. The second checks that removal
 * overwrites a plain file before unlinking it, yet leaves the content behind symbolic links and
 * second hard links unchanged. Small helpers read modes and contents back independently of the
 * code under test.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so for a symbolic link it reports the link itself and not the target. The mask drops
// the file type bits and keeps the permission, setuid, setgid and sticky bits, so a stray special
// bit also fails a comparison with 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. On failure the zeroed struct gives mode 0.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void write_file(const fs::path& p, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CreatePrivateDir, CreatesParentsAndResetsTheMode) {
  testing::TempDir tmp;
  const fs::path nested = tmp / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dir(nested).ok());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);

  // A folder that already exists with wider rights must be tightened, not merely accepted.
  const fs::path existing = tmp / "open";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(existing).ok());
  EXPECT_EQ(mode_of(existing), 0700u);
}

// With umask 000, parents made with 0777 would be world-writable, and another user could
// swap the data folder underneath them.
TEST(CreatePrivateDir, MissingParentsArePrivateWhateverTheUmask) {
  testing::TempDir tmp;
  // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
  // the test.
  const mode_t old_umask = ::umask(0);
  Status made = create_private_dir(tmp / "home" / "share" / "app");
  ::umask(old_umask);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(mode_of(tmp / "home"), 0700u);
  EXPECT_EQ(mode_of(tmp / "home" / "share"), 0700u);
  EXPECT_EQ(mode_of(tmp / "home" / "share" / "app"), 0700u);
}

// A link planted at "blobs" or "crash-reports" must neither be accepted as the folder
// nor get its target's mode changed.
TEST(PrivateModes, LinksAreRefusedAndTheirTargetsKeepTheirModes) {
  testing::TempDir tmp;
  const fs::path shared_dir = tmp / "shared";
  fs::create_directory(shared_dir);
  ::chmod(shared_dir.c_str(), 0755);
  const fs::path shared_file = tmp / "shared.txt";
  write_file(shared_file, "x");
  ::chmod(shared_file.c_str(), 0644);
  fs::create_directory(tmp / "data");
  fs::create_symlink(shared_dir, tmp / "data" / "blobs");
  fs::create_symlink(shared_file, tmp / "data" / ".vault.key");

  Status dir = create_private_dir(tmp / "data" / "blobs");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "refusing a symbolic link");
  EXPECT_EQ(mode_of(shared_dir), 0755u);

  Status file = restrict_file_permissions(tmp / "data" / ".vault.key");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "refusing a symbolic link");
  EXPECT_EQ(mode_of(shared_file), 0644u);
}

// Mode 0200 denies reading even to the owner, so an implementation that first opened the file for
// reading would fail here for an ordinary user.
TEST(RestrictFilePermissions, WorksOnAFileTheOwnerCannotRead) {
  testing::TempDir tmp;
  const fs::path file = tmp / "vault.enc.json";
  write_file(file, "{}");
  ::chmod(file.c_str(), 0200);
  ASSERT_TRUE(restrict_file_permissions(file).ok());
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(CreatePrivateDir, FailsWhenAFileIsInTheWay) {
  testing::TempDir tmp;
  write_file(tmp / "file", "x");
  auto status = create_private_dir(tmp / "file" / "sub");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::kLocal);
}

TEST(RestrictFilePermissions, SetsOwnerOnly) {
  testing::TempDir tmp;
  const fs::path file = tmp / "db";
  write_file(file, "data");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(restrict_file_permissions(file).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(restrict_file_permissions(tmp / "missing").ok());
}

TEST(RemoveFileIfExists, RemovesFilesOfEverySize) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::size_t size;
  };
  // 1 << 20 is 1 MiB, the boundary case where the content fills one buffer with nothing left over.
  const Case cases[] = {{"empty", 0}, {"small", 10}, {"exactly one buffer", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / c.name;
    write_file(file, std::string(c.size, 'p'));
    remove_file_if_exists(file);
    // symlink_status looks at the name itself, so a dangling link left behind would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
  remove_file_if_exists(tmp / "never-existed");  // nothing to do, nothing reported
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A descriptor opened before keeps the overwritten content readable after the unlink
// (a second hard link would not do: such a file is only unlinked).
TEST(RemoveFileIfExists, OverwritesWithOneRandomBufferRepeated) {
  testing::TempDir tmp;
  const std::size_t mib = 1 << 20;
  // Two and a half buffers: two full writes and one partial write, which must stop at the old end
  // of the file.
  const std::size_t size = 2 * mib + mib / 2;
  const fs::path file = tmp / "plain.db";
  write_file(file, std::string(size, '\0'));
  const int witness = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(witness, 0);

  remove_file_if_exists(file);

  EXPECT_FALSE(fs::exists(file));
  // One byte more than the file's size is requested, so a file that grew during overwriting would
  // return more than size and fail the check below.
  std::string after(size + 1, '\0');
  const ssize_t got = ::pread(witness, after.data(), after.size(), 0);
  ::close(witness);
  ASSERT_EQ(got, static_cast<ssize_t>(size));
  after.resize(size);
  // The file held only zeros, so one other byte proves that it was overwritten.
  EXPECT_NE(after.find_first_not_of('\0'), std::string::npos);
  // The second MiB must equal the first, and the last half MiB must equal the first half of that
  // buffer.
  EXPECT_EQ(after.compare(mib, mib, after, 0, mib), 0);
  EXPECT_EQ(after.compare(2 * mib, mib / 2, after, 0, mib / 2), 0);
}

TEST(RemoveFileIfExists, UnlinksASymlinkWithoutTouchingItsTarget) {
  testing::TempDir tmp;
  const fs::path target = tmp / "precious.txt";
  const std::string content(4096, 'k');
  write_file(target, content);
  const fs::path link = tmp / "vault.enc.json";
  fs::create_symlink(target, link);

  remove_file_if_exists(link);

  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_file(target), content);
}

// The other name of a hard link may be a file the user keeps elsewhere: only this name
// goes, the shared content stays as it was.
TEST(RemoveFileIfExists, OnlyUnlinksAFileWithASecondHardLink) {
  testing::TempDir tmp;
  const fs::path kept = tmp / "kept.db";
  const std::string content(8192, 'm');
  write_file(kept, content);
  const fs::path name = tmp / "corvane-desktop.db";
  fs::create_hard_link(kept, name);

  remove_file_if_exists(name);

  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
  EXPECT_EQ(read_file(kept), content);
}

// Neither the folder nor its content may go, and the call has no result to report that it did
// nothing.
TEST(RemoveFileIfExists, LeavesADirectoryAlone) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "blobs";
  fs::create_directory(dir);
  write_file(dir / "inner", "x");
  remove_file_if_exists(dir);
  EXPECT_EQ(read_file(dir / "inner"), "x");
}

}  // namespace
}  // namespace corvane
