/*
 * Checks the Base64 and hex codecs against fixed texts, malformed input and random data, and
 * checks the shape of generated UUIDs. Decoders return a result that is tested for success before
 * its value is read, so a refusal ends the test instead of reading a missing value. The random
 * byte source is tested by itself and also supplies the input for the Base64 round trip.
 */
#include "core/encoding.h"

#include <array>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/random.h"

namespace corvane {
namespace {

// Turns decoded bytes into a string so they compare with the plain text, NUL bytes included.
std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, EncodesTheTestVectors) {
  // The lengths cover no padding, one pad and two pads. The last row needs an explicit length
  // because its text ends in a NUL byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, DecodingIsStrict) {
  // Unused bits must be zero, so each byte string has one spelling. In Zm9= the symbol 9 is 61,
  // binary 111101, and its low two bits carry no data; Zm8= with 60, binary 111100, is the
  // accepted form of "fo".
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing padding", "Zg"},
      {"missing one pad", "Zm8"},
      {"extra padding", "Zg==="},
      {"padding only", "===="},
      {"three pads", "Z==="},
      {"pad in the middle", "Zg==Zm9v"},
      {"pad before data", "Zm=v"},
      {"line break", "Zm9v\nYmFy"},
      {"trailing CRLF", "Zm9v\r\n"},
      {"blank", "Zm9v YmFy"},
      {"url-safe alphabet", "-_-_"},
      {"non-ascii byte", "Zm9\xc3"},
      {"unused bits set, one pad", "Zm9="},
      {"unused bits set, two pads", "Zh=="},
      {"nul byte", std::string("Zm9v\0\0\0\0", 8)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto got = base64_decode(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "invalid Base64 text");
    EXPECT_EQ(got.error().kind(), ErrorKind::kMalformed);
  }
}

// Two equal draws of 32 random bytes have a chance of 1 in 2^256, so a failure means the buffer
// was not filled.
TEST(RandomBytes, TwoDrawsDifferAndAreNotZero) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

// Lengths 0 to 69 pass through each remainder modulo 3, and so through each padding form, many
// times.
TEST(Base64, RandomBytesRoundTrip) {
  for (std::size_t n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    const auto bytes = random_bytes(n);
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  auto mixed = hex_decode("00aBfF");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(*mixed, (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  for (const char* bad : {"0", "abc", "zz", "0x12", "12 34", "1g"}) {
    SCOPED_TRACE(bad);
    auto got = hex_decode(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "invalid hex text");
  }
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Index 14 follows the second hyphen and holds the version digit. Index 19 follows the third and
// holds the variant, whose top bits are binary 10, which leaves 8, 9, a or b.
TEST(Uuid, V4IsHyphenatedLowerCaseWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE(is_lower_hex(id[k]));
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Without hyphens the version digit moves from 14 to 12, and the variant digit from 19 to 16.
TEST(Uuid, SimpleIs32LowerCaseHexOfAV4) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_uuid_simple();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE(is_lower_hex(c));
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
