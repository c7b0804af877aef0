#include "core/secret.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

bool all_zero(const char* data, std::size_t n) {
  return std::all_of(data, data + n, [](char c) { return c == 0; });
}

TEST(SecretString, TakingAStringWipesItsWholeBuffer) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Short texts live inside the std::string object, long ones on the heap; both must go.
  const std::vector<Case> cases = {{"inline", "pw"}, {"heap", std::string(200, 'x') + "tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = c.text;
    if (source.size() > 15) source.reserve(source.size() + 50);  // spare heap capacity too
    const char* buffer = source.data();
    const std::size_t capacity = source.capacity();
    SecretString secret(std::move(source));
    EXPECT_EQ(secret.view(), c.text);
    EXPECT_TRUE(source.empty());
    ASSERT_EQ(source.data(), buffer);  // still the same storage, now all zeros
    EXPECT_TRUE(all_zero(buffer, capacity));
  }
}

TEST(SecretString, MovesAndClonesWithoutSharing) {
  SecretString a(std::string_view("correct horse"));
  EXPECT_EQ(std::strlen(a.c_str()), a.size());
  SecretString copy = a.clone();
  EXPECT_NE(copy.c_str(), a.c_str());
  EXPECT_TRUE(copy.equals(a));

  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_STREQ(a.c_str(), "");
  EXPECT_EQ(b.view(), "correct horse");

  b = SecretString("other");
  EXPECT_EQ(b.view(), "other");
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(copy.equals(b));
  EXPECT_TRUE(copy.equals("correct horse"));
  EXPECT_FALSE(copy.equals("correct horsf"));
}

TEST(SecretBytes, OwnsItsBytes) {
  std::vector<std::uint8_t> key = {1, 2, 3, 4, 5};
  const std::uint8_t* old = key.data();
  const std::size_t capacity = key.capacity();
  SecretBytes secret(std::move(key));
  EXPECT_EQ(secret.size(), 5u);
  EXPECT_EQ(secret.view()[4], 5);
  EXPECT_TRUE(key.empty());
  ASSERT_EQ(key.data(), old);
  EXPECT_TRUE(std::all_of(old, old + capacity, [](std::uint8_t b) { return b == 0; }));

  SecretBytes zeroed(32);
  EXPECT_EQ(zeroed.size(), 32u);
  EXPECT_TRUE(std::all_of(zeroed.data(), zeroed.data() + 32, [](std::uint8_t b) { return b == 0; }));
  zeroed.data()[0] = 9;
  SecretBytes moved = std::move(zeroed);
  EXPECT_TRUE(zeroed.empty());
  EXPECT_EQ(moved.view()[0], 9);
  EXPECT_TRUE(moved.clone().equals(moved));
  EXPECT_FALSE(moved.equals(secret));
}

TEST(SecretEquals, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(secret_equals(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace corvane
