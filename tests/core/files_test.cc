#include "core/files.h"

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

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void write_file(const fs::path& p, const std::string& content) {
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

  const fs::path existing = tmp / "open";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(existing).ok());
  EXPECT_EQ(mode_of(existing), 0700u);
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
  const Case cases[] = {{"empty", 0}, {"small", 10}, {"exactly one buffer", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / c.name;
    write_file(file, std::string(c.size, 'p'));
    remove_file_if_exists(file);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
  remove_file_if_exists(tmp / "never-existed");  // nothing to do, nothing reported
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A second hard link keeps the overwritten content visible after the unlink.
TEST(RemoveFileIfExists, OverwritesWithOneRandomBufferRepeated) {
  testing::TempDir tmp;
  const std::size_t mib = 1 << 20;
  const std::size_t size = 2 * mib + mib / 2;
  const fs::path file = tmp / "plain.db";
  const fs::path witness = tmp / "witness";
  write_file(file, std::string(size, '\0'));
  fs::create_hard_link(file, witness);

  remove_file_if_exists(file);

  EXPECT_FALSE(fs::exists(file));
  const std::string after = read_file(witness);
  ASSERT_EQ(after.size(), size);
  EXPECT_NE(after.find_first_not_of('\0'), std::string::npos);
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
