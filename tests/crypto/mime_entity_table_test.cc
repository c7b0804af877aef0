/*
 * Drives the header/body split and the line-ending repair with small literal inputs, one table
 * each, comparing results byte for byte. Both functions work on plain strings and keep no state,
 * so the rows are independent and their order does not matter.
 */
#include "crypto/mime_entity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::crypto {
namespace {

TEST(SplitMimeEntity, FirstBlankLineOfEitherFormEndsTheHeader) {
  struct Case {
    std::string name;
    std::string input;
    std::string header;
    std::string body;
  };
  // The blank line itself goes to neither half: "A: 1\n\nbody" loses both newlines. The earliest
  // pair wins whatever its form, and later pairs stay in the body untouched.
  const std::vector<Case> cases = {
      {"crlf", "A: 1\r\nB: 2\r\n\r\nbody\r\n", "A: 1\r\nB: 2", "body\r\n"},
      {"lf", "A: 1\n\nbody", "A: 1", "body"},
      {"lf pair before crlf pair", "A: 1\n\nx\r\n\r\ny", "A: 1", "x\r\n\r\ny"},
      {"crlf pair before lf pair", "A: 1\r\n\r\nx\n\ny", "A: 1", "x\n\ny"},
      {"no blank line", "A: 1\r\nbody", "", "A: 1\r\nbody"},
      {"empty", "", "", ""},
      {"one byte", "\n", "", "\n"},
      {"blank line first", "\n\nbody", "", "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimeEntityParts parts = split_mime_entity(c.input);
    EXPECT_EQ(parts.header, c.header);
    EXPECT_EQ(parts.body, c.body);
  }
}

TEST(ToCrlf, InsertsCarriageReturnsOnlyWhereMissing) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Only the byte before each LF matters. In "\n\n" neither LF follows a CR, so both gain one and
  // the result is four bytes.
  const std::vector<Case> cases = {
      {"bare lf", "a\nb\n", "a\r\nb\r\n"},
      {"already crlf", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"mixed", "a\r\nb\nc", "a\r\nb\r\nc"},
      {"leading lf", "\nx", "\r\nx"},
      {"lone cr stays", "a\rb\n", "a\rb\r\n"},
      {"double lf", "\n\n", "\r\n\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_crlf(c.input), c.want);
  }
}

}  // namespace
}  // namespace corvane::crypto
