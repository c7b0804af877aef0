// The header check that stands between a container file and the deletion of the plain
// database beside it.
#include "storage/container_header.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

// Writes the value least significant byte first: 65536 becomes 00 00 01 00. The four bytes from
// `at` must already exist in the string.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A header of `magic` with the given Argon2id parameters, padded to `size` bytes.
std::string header(std::string_view magic, std::size_t size, std::uint32_t memory = 65536,
                   std::uint32_t iterations = 3, std::uint32_t lanes = 4) {
  // The non-zero filler makes up everything behind the parameters. The last parameter ends at byte
  // 20, so `size` must be at least that.
  std::string bytes(size, '\x5a');
  // The seven-character magic and its NUL replace exactly eight bytes. A magic of another length
  // would change the total size and shift the filler.
  bytes.replace(0, 8, std::string(magic) + std::string(1, '\0'));
  put_u32(bytes, 8, memory);
  put_u32(bytes, 12, iterations);
  put_u32(bytes, 16, lanes);
  return bytes;
}

TEST(CheckContainerHeader, AcceptsOnlyCompletePlausibleHeaders) {
  struct Case {
    const char* name;
    // Selects the expected magic and the size rule: whole pages of 4126 bytes after a 128-byte
    // header, or any length from 80 bytes upwards.
    ContainerFormat format;
    std::string content;
    std::string want;  // empty: accepted
  };
  // Limits are tested from both sides, such as memory 4096 against 4095 and lanes 16 against 17.
  // Two pages give 128 + 2 * 4126 = 8380 bytes and pass, while 128 + 4125 is one byte short of a
  // page. The SQLite case is 4254 bytes long, a valid size for one page, so only its magic can be
  // the reason for refusal.
  const std::vector<Case> cases = {
      {"page container, header only", ContainerFormat::kPages, header("CVVFS02", 128), ""},
      {"page container with two pages", ContainerFormat::kPages,
       header("CVVFS02", 128 + 2 * 4126), ""},
      {"edge parameters", ContainerFormat::kPages, header("CVVFS02", 128, 4096, 1, 1), ""},
      {"upper parameters", ContainerFormat::kPages, header("CVVFS02", 128, 524288, 20, 16), ""},
      {"empty", ContainerFormat::kPages, "", "empty file"},
      {"short", ContainerFormat::kPages, header("CVVFS02", 127), "shorter than its header"},
      {"torn page", ContainerFormat::kPages, header("CVVFS02", 128 + 4125),
       "size is not a whole number of pages"},
      {"plain SQLite database", ContainerFormat::kPages,
       "SQLite format 3" + std::string(1, '\0') + std::string(128 + 4126 - 16, '\0'),
       "wrong magic"},
      {"whole-file magic in a page container", ContainerFormat::kPages, header("CVENC01", 128),
       "wrong magic"},
      {"memory too small", ContainerFormat::kPages, header("CVVFS02", 128, 4095),
       "Argon2id parameters out of range"},
      {"no iterations", ContainerFormat::kPages, header("CVVFS02", 128, 65536, 0),
       "Argon2id parameters out of range"},
      {"too many lanes", ContainerFormat::kPages, header("CVVFS02", 128, 65536, 3, 17),
       "Argon2id parameters out of range"},
      {"whole file, smallest", ContainerFormat::kWholeFile, header("CVENC01", 80), ""},
      {"whole file, any length above", ContainerFormat::kWholeFile, header("CVENC01", 5001), ""},
      {"whole file, one byte short", ContainerFormat::kWholeFile, header("CVENC01", 79),
       "shorter than its header"},
      {"whole file, page magic", ContainerFormat::kWholeFile, header("CVVFS02", 128),
       "wrong magic"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "container";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the check opens it. Truncation matters because all cases share one path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    Status checked = check_container_header(path, c.format);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.ok());
      // The exact text is compared, so a header refused for a different reason than the intended
      // one fails the test.
      EXPECT_EQ(checked.error().text(), c.want);
    }
  }
}

// The link points at a header that the table above accepts, so its refusal can only come from the
// link itself and not from the content behind it.
TEST(CheckContainerHeader, RefusesALinkAndAFolder) {
  testing::TempDir dir;
  std::ofstream(dir / "real", std::ios::binary) << header("CVVFS02", 128);
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "folder");
  Status link = check_container_header(dir / "link", ContainerFormat::kPages);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text(), "a symbolic link");
  // The folder exists and is no link, so it gets past the link check and must be stopped by the
  // file type.
  Status folder = check_container_header(dir / "folder", ContainerFormat::kPages);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "not a regular file");
}

}  // namespace
}  // namespace corvane::storage
