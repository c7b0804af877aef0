/*
 * Checks a locked holder for key bytes: it takes a key over and clears the caller's copy, keeps
 * its page locked as long as one shared holder remains, and gives the lock back with the last. The
 * kernel's own VmLck count, read before, during and after, is the witness.
 */
#include "storage/locked_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace corvane::storage {
namespace {

// VmLck of this process in kB, from /proc/self/status.
long locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LockedKeyTest, TakesTheKeyAndWipesTheSource) {
  std::array<std::uint8_t, kKeySize> source;
  // Starts at 1, so the source isn't zero before it is wiped.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i + 1);
  const auto expected = source;
  LockedKey key{std::span<std::uint8_t, kKeySize>(source)};
  EXPECT_EQ(source, (std::array<std::uint8_t, kKeySize>{}));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), key.bytes().begin()));
  EXPECT_TRUE(key.mapped());
}

TEST(LockedKeyTest, PageIsLockedWhileTheKeyLives) {
  const long before = locked_kib();
  ASSERT_GE(before, 0);
  std::array<std::uint8_t, kKeySize> source{};
  source[0] = 7;
  {
    SharedKey key = make_locked_key(source);
    if (!key->locked()) GTEST_SKIP() << "mlock is not permitted here";
    EXPECT_GT(locked_kib(), before);
    SharedKey second_holder = key;
    key.reset();
    // Still held by the second holder: the page stays locked and readable.
    EXPECT_GT(locked_kib(), before);
    EXPECT_EQ(second_holder->bytes()[0], 7);
  }
  // The block's end dropped the last holder, so the count is back where it began.
  EXPECT_EQ(locked_kib(), before);
}

TEST(LockedKeyTest, PageSizeIsAtLeastFourKiB) {
  EXPECT_GE(LockedKey::page_size(), 4096u);
}

}  // namespace
}  // namespace corvane::storage
