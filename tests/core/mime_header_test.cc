#include "core/mime_header.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::mime {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

TEST(MimeHeader, DecodeHeaderText) {
  const std::vector<Case> cases = {
      {"padded word before another", "=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=", "Hello world"},
      {"unpadded words", "=?UTF-8?B?SGVsbG8?= =?UTF-8?B?IHdvcmxk?=", "Hello world"},
      {"file name split at the dot", "=?UTF-8?B?UmVjaG51bmc=?= =?UTF-8?B?LnBkZg==?=",
       "Rechnung.pdf"},
      {"multibyte split across base64 words", "=?UTF-8?B?ww==?= =?UTF-8?B?pA==?=", "\u00e4"},
      {"multibyte split across Q words", "=?utf-8?q?=C3?=\r\n =?UTF-8?Q?=A4?=", "\u00e4"},
      {"different charsets", "=?ISO-8859-2?Q?=B3?= =?UTF-8?Q?_K=C3=B6ln?=", "\u0142 K\u00f6ln"},
      {"different charsets are not joined", "=?UTF-8?B?ww==?= =?ISO-8859-1?B?pA==?=",
       "\u00c3\u00a4"},
      {"text between words keeps them apart", "=?UTF-8?Q?=C3?= x =?UTF-8?Q?=A4?=",
       "\u00c3 x \u00a4"},
      {"plain text around a word", "Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus Bonn",
       "Re: Gr\u00fc\u00dfe aus Bonn"},
      {"underscore is a space", "=?UTF-8?Q?a_b?=", "a b"},
      {"language after the charset", "=?utf-8*de?q?Gr=C3=BC=C3=9Fe?=", "Gr\u00fc\u00dfe"},
      {"latin-1 label reads windows-1252", "=?iso-8859-1?q?=80_=93x=94?=",
       "\u20ac \u201cx\u201d"},
      {"unknown encoding stays", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"unclosed word stays", "=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
      {"raw windows-1252 bytes", "Gr\xfc\xdf" "e", "Gr\u00fc\u00dfe"},
      {"raw UTF-8 kept", "Gr\u00fc\u00dfe \xff", "Gr\u00fc\u00dfe \u00ff"},
      {"NUL does not cut", "vor\0nach"s, "vor\ufffdnach"},
      {"folded", "eins\r\n zwei\n\tdrei", "eins zwei\tdrei"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_header_text(c.input), c.want);
  }
}

TEST(MimeHeader, DecodeBase64Lenient) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"one quantum", "QUJD", "ABC"},
      {"lines of a body", "SGVs\r\nbG8g\r\nd29y\r\nbGQ=\r\n", "Hello world"},
      {"missing final padding", "SGVsbG8", "Hello"},
      {"padding ends the data", "QQ==Qg==", "A"},
      {"bytes after the padded end dropped", "QUJDRA==\r\n=AAA==", "ABCD"},
      {"one pad ends a three-character quantum", "QUI=QUJD", "AB"},
      {"padding inside a quantum drops its bits", "QU=JD", "A$"},
      {"bytes outside the alphabet skipped", "Q*U\tJ D", "ABC"},
      {"break inside a quantum", "QUJDR\r\nEVG", "ABCDEF"},
      {"only junk", "*** \r\n", ""},
      {"all values", "+/+/", "\xfb\xff\xbf"},
      {"high bytes skipped", "QU\xffJD", "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_base64_lenient(c.input), c.want);
  }
}

// The fast path over whole quanta must not change what the character-by-character
// reading gives, wherever skipped bytes and padding fall.
TEST(MimeHeader, DecodeBase64LenientAgreesWithPlainReading) {
  auto plain_reading = [](std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    int sextets = 0;  // in the current quantum
    int pads = 0;     // "=" seen since the last alphabet character
    for (unsigned char c : text) {
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      if (v < 0) {
        if (c != '=') continue;
        ++pads;
        if (sextets >= 2 && sextets + pads >= 4) break;
        bits = 0, count = 0;
        continue;
      }
      if (pads > 0) sextets = 0, pads = 0;
      sextets = (sextets + 1) % 4;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return out;
  };
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(21);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 200);
    for (int i = 0; i < length; ++i) {
      const unsigned r = rng() % 100;
      if (r < 85) text += alphabet[rng() % 64];
      else if (r < 91) text += "\r\n";
      else if (r < 95) text += '=';
      else text += static_cast<char>(rng() % 256);
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(decode_base64_lenient(text), plain_reading(text));
  }
}

TEST(MimeHeader, Params) {
  struct ParamCase {
    const char* name;
    std::string input;
    std::string value;
    std::string param;
    std::optional<std::string> want;
  };
  const std::vector<ParamCase> cases = {
      {"quoted", "attachment; filename=\"a b.pdf\"", "attachment", "filename", "a b.pdf"},
      {"upper-case type", "TEXT/HTML; Charset=UTF-8", "text/html", "charset", "UTF-8"},
      {"escaped quote", "x/y; name=\"a\\\"b\"", "x/y", "name", "a\"b"},
      {"unquoted with spaces", "attachment; filename=Rechnung M\xe4rz.pdf", "attachment",
       "filename", "Rechnung M\u00e4rz.pdf"},
      {"RFC 2231 charset", "attachment; filename*=UTF-8''%E2%82%AC.txt", "attachment",
       "filename", "\u20ac.txt"},
      {"RFC 2231 bytes that do not fit the charset", "attachment; filename*=utf-8''Gr%FC%DFe",
       "attachment", "filename", "Gr\u00fc\u00dfe"},
      {"RFC 2231 sections", "a; name*1=\" zwei\"; name*0*=ISO-8859-1''%FC", "a", "name",
       "\u00fc zwei"},
      {"extended form wins", "a; filename=\"alt\"; filename*=UTF-8''neu", "a", "filename",
       "neu"},
      {"encoded words in a quoted value",
       "application/pdf; name=\"=?UTF-8?B?UmVjaG51bmc=?= =?UTF-8?B?LnBkZg==?=\"",
       "application/pdf", "name", "Rechnung.pdf"},
      {"first occurrence", "a; name=eins; name=zwei", "a", "name", "eins"},
      {"comment", "text/plain (Text); charset=utf-8", "text/plain", "charset", "utf-8"},
      {"absent", "text/plain", "text/plain", "charset", std::nullopt},
      {"empty", "attachment; filename=\"\"", "attachment", "filename", ""},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    MimeParams params = parse_mime_params(c.input);
    EXPECT_EQ(params.value, c.value);
    EXPECT_EQ(params.param(c.param), c.want);
  }
}

TEST(MimeHeader, SplitFields) {
  const std::string block = "Subject: eins\r\n zwei\r\nX-Bin: a\0b\nno colon line\nTo : x@y\n"s;
  std::vector<HeaderField> fields = split_header_fields(block);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "Subject");
  EXPECT_EQ(fields[0].value, " eins\r\n zwei");
  EXPECT_EQ(fields[1].value, " a\0b"s);
  EXPECT_EQ(fields[2].name, "To");
  EXPECT_EQ(last_field(fields, "subject"), &fields[0]);
}

TEST(MimeHeader, FirstMessageId) {
  const std::vector<Case> cases = {
      {"angle brackets", " <a@b> (comment)", "a@b"},
      {"several", "<a@b> <c@d>", "a@b"},
      {"bare", " a@b ", "a@b"},
      {"comment first", "(x) a@b", "a@b"},
      {"raw 8-bit", "<caf\xe9@b>", "caf\u00e9@b"},
      {"folded inside", "<a\r\n @b>", "a@b"},
      {"empty", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_message_id(c.input), c.want);
  }
}

}  // namespace
}  // namespace corvane::mime
