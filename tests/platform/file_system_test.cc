/*
 * Runs the real file system object against the disk and checks content, sizes, permission bits,
 * error texts and descriptor flags. A shared fixture gives each test that object and a temporary
 * folder of its own, since gtest builds a new fixture for every test. Some results are confirmed
 * by a second route, stat or /proc, so that the object is not the only witness to its own work.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class RealFileSystemTest : public ::testing::Test {
 protected:
  FileSystem& fs_ = real_file_system();
  corvane::testing::TempDir dir_;
};

TEST_F(RealFileSystemTest, WholeFileRoundTrip) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The sizes are 0, 5 and 100003 bytes. The different ending of the long one shows that its last
  // piece arrives, and in its place. All three use one path, so from the second round the write
  // meets an existing file.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"small", "hello"},
      {"larger than one read chunk", std::string(100000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_ / "f";
    ASSERT_TRUE(fs_.write_file(path, bytes(c.content), /*sync=*/true).ok());
    auto back = fs_.read_file(path);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(text(*back), c.content);
    auto size = fs_.file_size(path);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, c.content.size());
  }
}

TEST_F(RealFileSystemTest, NewFilesArePrivate) {
  ASSERT_TRUE(fs_.write_file(dir_ / "secret", bytes("s")).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RealFileSystemTest, ErrorsCarryTheSystemText) {
  ASSERT_TRUE(fs_.write_file(dir_ / "exists", bytes("x")).ok());
  struct Case {
    const char* name;
    // Calls that return a Result are wrapped to give a plain Status; an unexpected success becomes
    // ok, which the loop's ASSERT_FALSE catches.
    std::function<Status()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"open missing",
       [&]() -> Status {
         auto f = fs_.open(dir_ / "missing", {});
         if (f.ok()) return ok_status();
         return f.error();
       },
       "No such file or directory (os error 2)"},
      {"exclusive create of an existing file",
       [&]() -> Status {
         auto f = fs_.open(dir_ / "exists", {.write = true, .create = true, .exclusive = true});
         if (f.ok()) return ok_status();
         return f.error();
       },
       "File exists (os error 17)"},
      {"remove missing", [&] { return fs_.remove(dir_ / "missing"); },
       "No such file or directory (os error 2)"},
      {"rename missing", [&] { return fs_.rename(dir_ / "missing", dir_ / "x"); },
       "No such file or directory (os error 2)"},
      {"directory over a file", [&] { return fs_.create_dir(dir_ / "exists"); },
       "File exists (os error 17)"},
      {"list a file", [&]() -> Status {
         auto l = fs_.list_dir(dir_ / "exists");
         if (l.ok()) return ok_status();
         return l.error();
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_EQ(s.error().kind(), ErrorKind::kLocal);
  }
}

TEST_F(RealFileSystemTest, PositionalReadsWritesAndTruncate) {
  // The same handle is written, read and truncated below, so these options must give read access
  // too.
  auto f = fs_.open(dir_ / "p", {.write = true, .create = true});
  ASSERT_TRUE(f.ok());
  File& file = **f;
  ASSERT_TRUE(file.write_at(4, bytes("tail")).ok());  // leaves a hole of zeros
  ASSERT_TRUE(file.write_at(0, bytes("head")).ok());
  std::uint8_t buf[16];
  // Asks for 16 bytes at offset 2 of an 8-byte file, so 8 - 2 = 6 come back.
  auto n = file.read_at(2, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);  // short only because the file ends
  EXPECT_EQ(std::string(buf, buf + *n), "adtail");
  ASSERT_TRUE(file.truncate(3).ok());
  EXPECT_EQ(*file.size(), 3u);
  ASSERT_TRUE(file.sync().ok());
  ASSERT_TRUE(file.close().ok());
  EXPECT_TRUE(file.close().ok());  // a second close is harmless
  EXPECT_EQ(text(*fs_.read_file(dir_ / "p")), "hea");
}

TEST_F(RealFileSystemTest, DirectoryOperations) {
  ASSERT_TRUE(fs_.create_dir(dir_ / "sub", 0700).ok());
  ASSERT_TRUE(fs_.create_dir(dir_ / "sub", 0700).ok());  // existing is fine
  ASSERT_TRUE(fs_.write_file(dir_ / "sub" / "b", bytes("2")).ok());
  ASSERT_TRUE(fs_.write_file(dir_ / "sub" / "a", bytes("1")).ok());
  // The target b exists, and the rename must replace it: afterwards b alone is listed and holds
  // the 1 that was in a.
  ASSERT_TRUE(fs_.rename(dir_ / "sub" / "a", dir_ / "sub" / "b").ok());
  ASSERT_TRUE(fs_.sync_dir(dir_ / "sub").ok());
  auto names = fs_.list_dir(dir_ / "sub");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"b"});
  EXPECT_EQ(text(*fs_.read_file(dir_ / "sub" / "b")), "1");
  EXPECT_TRUE(*fs_.exists(dir_ / "sub" / "b"));
  ASSERT_TRUE(fs_.remove(dir_ / "sub" / "b").ok());
  EXPECT_FALSE(*fs_.exists(dir_ / "sub" / "b"));
  // Even the parent is missing here, and the answer is still no rather than an error.
  EXPECT_FALSE(*fs_.exists(dir_ / "nothing" / "below"));
  // 0750 differs from the 0700 given at creation, so the check cannot pass without the change.
  ASSERT_TRUE(fs_.chmod(dir_ / "sub", 0750).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_TRUE(fs_.write_file(dir_ / "t", bytes("abcdef")).ok());
  ASSERT_TRUE(fs_.truncate(dir_ / "t", 2).ok());
  EXPECT_EQ(text(*fs_.read_file(dir_ / "t")), "ab");
}

TEST_F(RealFileSystemTest, DescriptorsAreCloseOnExec) {
  auto path = dir_ / "cloexec";
  auto f = fs_.open(path, {.write = true, .create = true});
  ASSERT_TRUE(f.ok());
  // Find our descriptor among the open ones and read its flags from the kernel.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The kernel's link shows the resolved path, so ours is made canonical before comparing. An
    // entry whose link cannot be read, for example one closed meanwhile, is passed over.
    if (ec || target != std::filesystem::canonical(path)) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string flags;
    // Reads word by word, so the value is the word after flags:, an octal number. With 02100002
    // the test against 02000000 leaves 02000000, which is not 0.
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << flags;  // O_CLOEXEC
    found = true;
  }
  // Without this, a loop that matched no descriptor would pass.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane::platform
