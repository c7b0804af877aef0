/*
 * Checks the way from a compressed RTF property to the body of an item: unpacking the bytes,
 * turning the RTF into plain text or embedded HTML, and choosing between stored text, stored HTML
 * and RTF. The first tests hand byte strings and RTF straight to the decompressor and the
 * extractor. The body test takes the whole path: lzfu_of packs RTF, item_with writes it as a
 * property into a small archive and opens that node again, and read_pst_body reads the item.
 */
#include "pst/rtf.h"

#include <gtest/gtest.h>

#include "pst/body.h"
#include "pst/item.h"
#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sizes go to offsets 0 and 4 and the type to offset 8; the CRC at 12 stays zero, which works
// because it is not checked. The type must be four letters, as a longer one would run into the
// CRC.
Bytes header(std::uint32_t comp_size, std::uint32_t raw_size, std::string_view type) {
  Bytes b(16, 0);
  put32(b, 0, comp_size);
  put32(b, 4, raw_size);
  std::copy(type.begin(), type.end(), b.begin() + 8);
  return b;
}

TEST(PstRtfDecompress, PublishedExampleAndForms) {
  // The first size counts everything after its own four bytes: 0x2d is 45, for 49 bytes in all.
  // The second is the unpacked length, 0x2b or 43, with the final CR and LF included.
  const Bytes example = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75,
                         0xf1, 0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67,
                         0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09,
                         0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f,
                         0xa0};
  auto out = decompress_rtf(example);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
  // The CRC field is not checked.
  Bytes bad_crc = example;
  bad_crc[12] ^= 0xFF;
  EXPECT_EQ(text_of(*decompress_rtf(bad_crc)), text_of(*out));

  Bytes mela = header(0, 100, "MELA");
  const Bytes body = bytes_of("{\\rtf1 x}");
  mela.insert(mela.end(), body.begin(), body.end());
  EXPECT_EQ(text_of(*decompress_rtf(mela)), "{\\rtf1 x}");  // RAWSIZE beyond the bytes present

  // A reference whose offset is the write position (208 after one literal) ends the stream.
  Bytes marker = header(20, 10, "LZFu");
  for (int b : {0x02, 0x41, 0x0D, 0x00, 0x42, 0x43}) marker.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(text_of(*decompress_rtf(marker)), "A");
  // A reference cut off at the end keeps what came before.
  Bytes cut = header(20, 10, "LZFu");
  for (int b : {0x02, 0x41, 0x0D}) cut.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(text_of(*decompress_rtf(cut)), "A");

  EXPECT_EQ(error_text(decompress_rtf(Bytes(15, 0))), "Komprimiertes RTF ist zu kurz.");
  // One byte over 32 MiB. The claimed size alone is enough for the refusal, as no data follows the
  // header.
  EXPECT_EQ(error_text(decompress_rtf(header(0, 33554433, "LZFu"))),
            "Entpacktes RTF überschreitet das Größenlimit.");
  EXPECT_EQ(error_text(decompress_rtf(header(0, 10, "ABCD"))), "Unbekanntes RTF-Kompressionsformat.");
}

TEST(PstRtfExtract, TextAndHtmlModes) {
  struct Case {
    std::string name;
    std::string rtf;
    bool html;
    std::string want;
  };
  const std::string html_head = "{\\rtf1\\ansi\\fromhtml1 ";
  const std::vector<Case> cases = {
      {"html tag kept, htmlrtf text dropped",
       html_head + "{\\*\\htmltag64 <p>}\\htmlrtf Hello\\htmlrtf0 }", true, "<p>"},
      {"escapes decoded by the code page", "{\\rtf1\\ansi\\ansicpg1252 Gr\\'fc\\'dfe\\par}", false,
       "Grüße\r\n"},
      {"uc1 drops the fallback", "{\\rtf1\\uc1 \\u8364?}", false, "€"},
      {"uc0 keeps it", "{\\rtf1\\uc0 \\u8364?}", false, "€?"},
      {"negative code point", "{\\rtf1 \\u-3913?}", false, "\xEF\x82\xB7"},
      {"escapes joined under UTF-8", "{\\rtf1\\ansicpg65001 \\'c3\\'bc}", false, "ü"},
      {"skipped destinations", "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\*\\generator X;}ok}", false, "ok"},
      {"bin skips its bytes", "{\\rtf1 a\\bin5 {}}}}b}", false, "ab"},
      {"40-letter word", "{\\rtf1 \\" + std::string(40, 'a') + "}", false, std::string(8, 'a')},
      {"par in an html tag", html_head + "{\\*\\htmltag0 \\par <br>}x}", true, "<br>x"},
      {"par under htmlrtf in html mode", html_head + "\\htmlrtf \\par\\htmlrtf0 y}", true, "y"},
      {"specials", "{\\rtf1 \\~\\_\\lquote\\rdblquote\\bullet\\endash\\tab}", false,
       "\xC2\xA0-‘”•-\t"},
      {"literal braces and backslash", "{\\rtf1 \\{\\}\\\\}", false, "{}\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract_rtf_body(bytes_of(c.rtf));
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_EQ(got->html, c.html);
    EXPECT_EQ(got->text, c.want);
  }
}

TEST(PstRtfExtract, GroupNestingLimit) {
  // None of the 513 groups is closed, and the text is still returned; one more opening brace is an
  // error.
  const std::string ok = std::string(513, '{') + "x";
  auto deep = extract_rtf_body(bytes_of(ok));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->text, "x");
  EXPECT_EQ(error_text(extract_rtf_body(bytes_of(std::string(514, '{')))),
            "RTF ist zu tief verschachtelt.");
  // Parsing starts at the first letter, after the backslash. Three letters, eleven digits and the
  // blank make 15.
  auto w = parse_rtf_control_word(bytes_of("par99999999999 x"), 0);
  EXPECT_EQ(w.word, "par");
  EXPECT_FALSE(w.has_parameter);  // eleven digits overflow 32 bits
  EXPECT_EQ(w.next, 15u);          // but are consumed, with the blank
  // The minus counts towards the eleven characters a number may take, so ten digits are read and
  // "123" is left: 2 + 11 = 13.
  auto negative = parse_rtf_control_word(bytes_of("li-1234567890123"), 0);
  EXPECT_TRUE(negative.has_parameter);
  EXPECT_EQ(negative.parameter, -1234567890);
  EXPECT_EQ(negative.next, 13u);
  EXPECT_TRUE(is_rtf_skip_destination("colorschememapping"));
  EXPECT_FALSE(is_rtf_skip_destination("par"));
}

Bytes lzfu_of(std::string_view rtf) {
  // Stored as literals only: one control byte of 0 before every 8 bytes.
  Bytes data;
  for (std::size_t i = 0; i < rtf.size(); i += 8) {
    data.push_back(0);
    for (std::size_t j = i; j < std::min(rtf.size(), i + 8); ++j) data.push_back(rtf[j]);
  }
  // The 12 is the rest of the header after the first size field. Nine bytes of RTF, for example,
  // become 11 bytes of data with two control bytes, and a compressed size of 23.
  Bytes v = header(static_cast<std::uint32_t>(data.size() + 12), static_cast<std::uint32_t>(rtf.size()), "LZFu");
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// The properties become the only node of a new archive, so the item has nothing but what a case
// lists. EXPECT stands here because ASSERT returns without a value and cannot be used in a
// function that returns one.
PstItem item_with(const std::vector<TestProp>& props, corvane::testing::TempDir& dir) {
  PstTestWriter w;
  w.add_node(0x200024, w.add_block(property_context(props)));
  auto reader = reader_on(dir, w.build());
  EXPECT_TRUE(reader.ok());
  auto item = open_pst_item_node(**lookup_pst_node(*reader, 0x200024), nullptr);
  EXPECT_TRUE(item.ok()) << error_text(item);
  return std::move(*item);
}

TEST(PstBody, PropertiesAndRtfFallbacks) {
  corvane::testing::TempDir dir;
  const Bytes text_rtf = lzfu_of("{\\rtf1\\ansi\\ansicpg1252 Gr\\'fc\\'dfe\\par}");
  const Bytes html_rtf = lzfu_of("{\\rtf1\\fromhtml1 {\\*\\htmltag64 <p>}}");
  struct Case {
    std::string name;
    std::vector<TestProp> props;
    std::string text, html;
  };
  // Each case names only the properties it needs, and an RTF that cannot be unpacked leaves the
  // other bodies as they are. The string with the NUL is given its length of 4, since it would
  // otherwise end after "<a>".
  const std::vector<Case> cases = {
      {"HTML property wins over RTF",
       {{0x1013, kPtBinary, bytes_of("<b>x</b>")}, {0x1009, kPtBinary, html_rtf}}, "", "<b>x</b>"},
      {"binary HTML keeps a trailing NUL", {{0x1013, kPtBinary, Bytes{'<', 'a', '>', 0}}}, "",
       std::string("<a>\0", 4)},
      {"HTML with a UTF-8 BOM", {{0x1013, kPtBinary, Bytes{0xEF, 0xBB, 0xBF, 'h'}}}, "", "h"},
      {"8-bit HTML by code page", {{0x1013, kPtBinary, Bytes{0xE4}}}, "", "ä"},
      {"RTF text replaces a blank body",
       {{0x1000, kPtUnicode, utf16le("  ")}, {0x1009, kPtBinary, text_rtf}}, "Grüße\r\n", ""},
      {"a body with text keeps it",
       {{0x1000, kPtUnicode, utf16le("mine")}, {0x1009, kPtBinary, text_rtf}}, "mine", ""},
      {"encapsulated HTML", {{0x1009, kPtBinary, html_rtf}}, "", "<p>"},
      {"short RTF is dropped", {{0x1000, kPtUnicode, utf16le("t")}, {0x1009, kPtBinary, Bytes(15, 0)}},
       "t", ""},
      {"empty RTF is ignored", {{0x1009, kPtBinary, Bytes{}}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PstBody body = read_pst_body(item_with(c.props, dir));
    EXPECT_EQ(body.text, c.text);
    EXPECT_EQ(body.html, c.html);
  }
}

}  // namespace
}  // namespace corvane::pst
