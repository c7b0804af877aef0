/*
 * Table-driven checks of two mail helpers: one picks the transfer encoding of an attachment from
 * its content type, the other rewrites text so that its lines end in CR LF. Both work on plain
 * strings, so the tables need no files and no setup.
 */
#include "mail/part_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::mail {
namespace {

TEST(PartEncoding, AttachedMessagesAsTheyAreEverythingElseBase64) {
  struct Case {
    std::string type;
    PartEncoding want;
  };
  // Case, outer blanks and parameters after the semicolon do not matter, but the type must match
  // as a whole: message/rfc8220 only shares the prefix and gets base64.
  const std::vector<Case> cases = {
      {"message/rfc822", PartEncoding::kEightBit},
      {"Message/RFC822", PartEncoding::kEightBit},
      {"  message/rfc822 ; name=\"x.eml\"", PartEncoding::kEightBit},
      {"message/rfc8220", PartEncoding::kBase64},
      {"message/global", PartEncoding::kBase64},
      {"text/plain", PartEncoding::kBase64},
      {"application/octet-stream", PartEncoding::kBase64},
      {"", PartEncoding::kBase64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(attachment_part_encoding(c.type), c.want);
  }
  EXPECT_EQ(part_encoding_name(PartEncoding::kEightBit), "8bit");
  EXPECT_EQ(part_encoding_name(PartEncoding::kBase64), "base64");
}

TEST(PartEncoding, LinesEndInCrLf) {
  struct Case {
    std::string name, in, want;
  };
  // A CR LF pair is one line end and is not doubled. In the second row the LF, the CR and the
  // missing final end each become CR LF.
  const std::vector<Case> cases = {
      {"CR LF kept", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone LF and CR", "a\nb\rc", "a\r\nb\r\nc\r\n"},
      {"last line ended", "a", "a\r\n"},
      {"CR at the end", "a\r", "a\r\n"},
      {"empty stays empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crlf_lines(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::mail
