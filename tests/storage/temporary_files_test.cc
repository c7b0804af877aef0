/*
 * Checks which file names count as leftover temporary files and what the start-up clean-up does
 * with such files on disk. The clean-up test plants leftovers next to files that must survive,
 * runs the removal once and compares what is left. It holds one leftover open across the removal,
 * so that the bytes behind the deleted name can still be read.
 */
#include "storage/temporary_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";

// Makes missing parent folders first. The stream is a temporary, so the content is written and the
// file closed by the end of the statement.
void spit(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(TemporaryFileName, Table) {
  const std::string uuid = kUuid;
  // To match, a name needs at least one character, then ".tmp.", then a lower-case UUID that ends
  // the name. "x.tmp." with the UUID is the shortest match here.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vault.enc.json.tmp." + uuid, true},
      {"ab12.cvblob.tmp." + uuid, true},
      {".vault.key.tmp." + uuid, true},
      {"x.tmp." + uuid, true},
      {".tmp." + uuid, false},                                // no name before it
      {"vault.enc.json.tmp." + uuid.substr(1), false},        // too short
      {"vault.enc.json.tmp.0F8E2C1A-7B3D-4E5F-9A6B-1C2D3E4F5A6B", false},  // upper case
      {"vault.enc.json.tmp.0f8e2c1a_7b3d-4e5f-9a6b-1c2d3e4f5a6b", false},
      {"vault.enc.json.tmp." + uuid + ".bak", false},
      {"notes.tmp.txt", false},
      {"vault.enc.json", false},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_temporary_file_name(name), want);
  }
}

// Leftovers of a crash go at start-up, in the data folder and below "blobs"; everything
// else stays, and what the leftovers held is overwritten before the unlink.
TEST(RemoveStaleTemporaryFiles, RemovesLeftoversAndOverwritesThem) {
  testing::TempDir dir;
  const std::string tmp = std::string(".tmp.") + kUuid;
  const fs::path plain_blob = dir / "blobs" / "ab" / ("ab12.bin" + tmp);
  spit(dir / ("vault.enc.json" + tmp), "{\"acc\": \"sealed\"}");
  spit(dir / (".vault.key" + tmp), std::string(32, 'k'));
  spit(plain_blob, "plain attachment bytes");
  spit(dir / "blobs" / ("x-1.bin" + tmp), "more plain bytes");
  // The last two have temporary names but stay because of their place: crash-reports is not
  // searched, and "deeper" lies one folder further below blobs than the search goes.
  const std::vector<fs::path> kept = {dir / "vault.enc.json", dir / "blobs" / "ab" / "ab12.bin",
                                      dir / "notes.tmp.txt", dir / "crash-reports" / ("r" + tmp),
                                      dir / "blobs" / "ab" / "deeper" / ("c.bin" + tmp)};
  for (const fs::path& path : kept) spit(path, "keep");
  // A link planted under a temporary name is unlinked, its target left alone.
  spit(dir / "elsewhere", "target");
  fs::create_symlink(dir / "elsewhere", dir / ("link" + tmp));

  // Opened before the removal, since an open descriptor keeps the file's data reachable after its
  // name is gone.
  const int held = ::open(plain_blob.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // Four files and the link make five.
  EXPECT_EQ(remove_stale_temporary_files(dir.path()), 5u);

  EXPECT_FALSE(fs::exists(dir / ("vault.enc.json" + tmp)));
  EXPECT_FALSE(fs::exists(dir / (".vault.key" + tmp)));
  EXPECT_FALSE(fs::exists(plain_blob));
  EXPECT_FALSE(fs::exists(dir / "blobs" / ("x-1.bin" + tmp)));
  EXPECT_FALSE(fs::is_symlink(dir / ("link" + tmp)));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  std::ifstream target(dir / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "target");

  std::string left(64, '\0');
  const ssize_t n = ::pread(held, left.data(), left.size(), 0);
  ::close(held);
  // All 22 bytes are still there, so the content was overwritten in place and the file not cut
  // short; a truncated file would give fewer and hide whether anything was overwritten.
  ASSERT_EQ(n, static_cast<ssize_t>(std::string("plain attachment bytes").size()));
  left.resize(static_cast<std::size_t>(n));
  EXPECT_NE(left, "plain attachment bytes");

  // A missing folder counts as nothing to remove.
  EXPECT_EQ(remove_stale_temporary_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace corvane::storage
