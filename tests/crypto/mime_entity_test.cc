// The raw-byte MIME readers of the security analysis: where the header ends, folded and
// repeated fields, the two-part rule of signed and encrypted multiparts, and CRLF repair.
#include <gtest/gtest.h>

#include "crypto/mime_entity.h"

namespace corvane::crypto {
namespace {

TEST(SplitMimeEntity, FirstBlankLineDecidesAndMissingOneLeavesAllBody) {
  struct Case {
    const char* name;
    std::string input;
    std::string header;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"lf", "A: 1\n\nbody", "A: 1", "body"},
      {"crlf", "A: 1\r\n\r\nbody\r\n", "A: 1", "body\r\n"},
      {"lf pair before crlf pair", "A: 1\n\nB\r\n\r\nC", "A: 1", "B\r\n\r\nC"},
      {"no blank line", "A: 1\r\nB: 2", "", "A: 1\r\nB: 2"},
      {"one byte", "x", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MimeEntityParts p = split_mime_entity(c.input);
    EXPECT_EQ(p.header, c.header);
    EXPECT_EQ(p.body, c.body);
  }
  // Without a blank line the header is empty, so there is no field to read and the content type is
  // absent, not an empty string.
  EXPECT_FALSE(content_type_of(split_mime_entity("no header here").header));
}

TEST(FindHeaderValues, FoldsContinuationsAndKeepsOrder) {
  // The first line starts with a space but has no field before it to continue; it must be dropped
  // without disturbing the From field after it.
  const std::string header =
      " stray continuation\r\nFrom: a@x\r\nContent-Type: multipart/signed;\r\n\tprotocol=\"x\"\r\n"
      "FROM:  b@y  \r\nX: 1";
  // Field names match without regard to case, outer blanks of a value are trimmed, and repeated
  // fields come back in header order.
  EXPECT_EQ(find_header_values(header, "from"), (std::vector<std::string>{"a@x", "b@y"}));
  // The line break and the tab of the folded line together become one space.
  EXPECT_EQ(content_type_of(header), "multipart/signed; protocol=\"x\"");
  EXPECT_TRUE(find_header_values(header, "subject").empty());
}

TEST(SplitTwoPartMultipart, ExactlyTwoPartsAndBoundaryForms) {
  struct Case {
    const char* name;
    std::string entity;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The line break before a delimiter belongs to the delimiter, so the parts are P1 and P2 without
  // one. With the quoted protocol value, AAA is only text: the boundary is BBB, and the --AAA
  // lines before the first --BBB are preamble. Two boundary parameters are refused even when both
  // say AAA, because mail readers could pick different ones and so see different parts.
  const std::vector<Case> cases = {
      {"quoted boundary, epilogue dropped",
       "Content-Type: multipart/signed; boundary=\"b 1\"\r\n\r\npre\r\n--b 1\r\nP1\r\n--b 1\r\nP2\r\n"
       "--b 1--\r\nepilogue --b 1\r\n",
       std::pair<std::string, std::string>{"P1", "P2"}},
      {"unquoted boundary with later parameters",
       "Content-Type: multipart/encrypted; boundary=xyz; protocol=\"application/pgp-encrypted\"\n\n"
       "--xyz\nA\n--xyz\nB\n--xyz--\n",
       std::pair<std::string, std::string>{"A", "B"}},
      {"third part", "Content-Type: multipart/signed; boundary=q\r\n\r\n--q\r\nA\r\n--q\r\nB\r\n--q\r\nC\r\n--q--",
       std::nullopt},
      {"one part", "Content-Type: multipart/signed; boundary=q\r\n\r\n--q\r\nA\r\n--q--", std::nullopt},
      {"no boundary", "Content-Type: multipart/signed\r\n\r\n--q\r\nA\r\n--q\r\nB\r\n--q--", std::nullopt},
      {"unclosed quote", "Content-Type: multipart/signed; boundary=\"q\r\n\r\n--q\r\nA\r\n--q\r\nB", std::nullopt},
      {"no content type", "X: 1\r\n\r\n--q\r\nA\r\n--q\r\nB\r\n--q--", std::nullopt},
      {"boundary= inside another parameter's quoted value",
       "Content-Type: multipart/signed; protocol=\"x; boundary=AAA\"; boundary=\"BBB\"\r\n\r\n"
       "--AAA\r\nX\r\n--AAA\r\nY\r\n--BBB\r\nP1\r\n--BBB\r\nP2\r\n--BBB--\r\n",
       std::pair<std::string, std::string>{"P1", "P2"}},
      {"two boundary parameters",
       "Content-Type: multipart/signed; boundary=AAA; boundary=BBB\r\n\r\n--AAA\r\nA\r\n--AAA\r\nB\r\n--AAA--",
       std::nullopt},
      {"two boundary parameters, one in RFC 2231 form",
       "Content-Type: multipart/signed; boundary*=''AAA; BOUNDARY=AAA\r\n\r\n--AAA\r\nA\r\n--AAA\r\nB\r\n--AAA--",
       std::nullopt},
      {"parameter name in capitals, folded",
       "Content-Type: multipart/signed;\r\n BOUNDARY=\"q\"\r\n\r\n--q\r\nA\r\n--q\r\nB\r\n--q--",
       std::pair<std::string, std::string>{"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TwoParts> got = split_two_part_multipart(c.entity);
    // Presence is compared first and ends the test on a mismatch, so c.want is known to hold a
    // pair when it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->part1, c.want->first);
      EXPECT_EQ(got->part2, c.want->second);
    }
  }
}

// A signature covers exact bytes, so any charset conversion would break it. The literal is split
// after \xdf because a hex escape takes in every hex digit that follows, and e is one.
TEST(SplitTwoPartMultipart, KeepsEightBitBytesOfTheSignedPart) {
  // Latin-1 "Grüße" is not UTF-8; the signed part must come back byte for byte.
  const std::string part1 = "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdf" "e\r\n";
  // part1 ends with its own CRLF and a second one precedes the delimiter. Only the second is
  // removed, so trimming all trailing line breaks would fail the comparison.
  const std::string entity = "Content-Type: multipart/signed; boundary=b\r\n\r\n--b\r\n" + part1 +
                             "\r\n--b\r\nSIG\r\n--b--\r\n";
  std::optional<TwoParts> got = split_two_part_multipart(entity);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->part1, part1);
}

TEST(ToCrlf, InsertsOnlyMissingCarriageReturns) {
  EXPECT_EQ(to_crlf("a\r\nb\r\n"), "a\r\nb\r\n");
  // The first LF has no byte before it and still gets its CR, while the lone CR between c and d is
  // not treated as a line ending.
  EXPECT_EQ(to_crlf("\na\nb\r\nc\rd"), "\r\na\r\nb\r\nc\rd");
  EXPECT_EQ(to_crlf(""), "");
}

}  // namespace
}  // namespace corvane::crypto
