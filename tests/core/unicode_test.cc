#include "core/unicode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::unicode {
namespace {

TEST(Unicode, ToLowerIsFullAndLocaleIndependent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC xyz", "abc xyz"},
      {"ẞTRASSE", "ßtrasse"},
      {"İSTANBUL", "i\u0307stanbul"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ÄÖÜ", "äöü"},
      {"", ""},
      {"already lower", "already lower"},
      {"A\xff" "B", "a\xef\xbf\xbd" "b"},  // ill-formed byte becomes U+FFFD
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(to_lower(in), want);
  }
}

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\r\n x \n", "x"},
      {"\u00a0\u2028x\u3000\u2009", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
      {"\xe2\x80", "\xe2\x80"},  // truncated sequence is kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_whitespace(in), want);
  }
}

TEST(Unicode, CharacterProperties) {
  struct Case {
    const char* name;
    char32_t c;
    bool upper, lower, alpha, space;
  };
  const std::vector<Case> cases = {
      {"A", U'A', true, false, true, false},
      {"a", U'a', false, true, true, false},
      {"sharp s capital", U'\u1E9E', true, false, true, false},
      {"dotted I", U'\u0130', true, false, true, false},
      {"roman numeral one (Other_Uppercase)", U'\u2160', true, false, true, false},
      {"feminine ordinal (Other_Lowercase)", U'\u00AA', false, true, true, false},
      {"CJK ideograph", U'\u4E2D', false, false, true, false},
      {"digit", U'7', false, false, false, false},
      {"no-break space", U'\u00A0', false, false, false, true},
      {"beyond Unicode", static_cast<char32_t>(0x110000), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_uppercase(c.c), c.upper);
    EXPECT_EQ(is_lowercase(c.c), c.lower);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_whitespace(c.c), c.space);
  }
}

TEST(Unicode, CountsAndCutsWholeScalars) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::size_t count;
    std::size_t cut_at;       // scalars kept
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"ascii", "hello", true, 5, 3, "hel"},
      {"two-byte", "äöü", true, 3, 2, "äö"},
      {"four-byte", "a😀b", true, 3, 2, "a😀"},
      {"combining mark counts alone", "e\u0301x", true, 3, 1, "e"},
      {"cut beyond end", "ab", true, 2, 10, "ab"},
      {"cut to zero", "ab", true, 2, 0, ""},
      {"empty", "", true, 0, 3, ""},
      {"stray continuation", "a\x80" "b", false, 3, 2, "a\x80"},
      {"truncated at end", "a\xf0\x9f\x98", false, 2, 1, "a"},
      {"truncated kept whole", "a\xf0\x9f\x98", false, 2, 2, "a\xf0\x9f\x98"},
      {"overlong slash", "\xc0\xaf", false, 2, 1, "\xc0"},
      {"encoded surrogate", "\xed\xa0\x80", false, 3, 5, "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, 4, 4, "\xf4\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(count_scalars(c.text), c.count);
    EXPECT_EQ(truncate_scalars(c.text, c.cut_at), c.want_prefix);
  }
}

TEST(Unicode, RandomBytesNeverCrashAndCutsStayConsistent) {
  std::string text;
  std::uint32_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    text.resize(round % 17);
    for (auto& ch : text) {
      state = state * 1103515245u + 12345u;
      ch = static_cast<char>(state >> 16);
    }
    const std::size_t n = count_scalars(text);
    EXPECT_EQ(truncate_scalars(text, n), text);
    EXPECT_LE(n, text.size());
    for (std::size_t k = 0; k <= n; ++k) EXPECT_EQ(count_scalars(truncate_scalars(text, k)), k);
    (void)to_lower(text);
    EXPECT_LE(trim_whitespace(text).size(), text.size());
  }
}

}  // namespace
}  // namespace corvane::unicode
