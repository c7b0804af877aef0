/*
 * Fills both body texts from their own properties and turns to the compressed RTF only while no
 * HTML has been found. The RTF is decompressed and then extracted, and a failure at either step
 * returns what was gathered so far.
 */
#include "pst/body.h"

#include "core/unicode.h"
#include "pst/rtf.h"
#include "pst/text_decoding.h"

namespace corvane::pst {
namespace {

// Whether the text is empty after trimming white space; stops at the first other
// character instead of trimming a whole body.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!(b == ' ' || (b >= 0x09 && b <= 0x0D))) return false;
    } else {
      // The lead byte gives the character's length, so 0xE2 takes 3 bytes; substr clamps a
      // sequence that is cut off at the end of the text.
      len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (!unicode::trim_whitespace(text.substr(start, len)).empty()) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

PstBody read_pst_body(const PstItem& item) {
  PstBody body;
  body.text = pst_item_string(item, 0x1000).value_or("");
  auto html = pst_item_raw_property(item.properties, 0x1013);
  if (html) {
    if (html->type == kPtUnicode) {
      body.html = pst_item_string(item, 0x1013).value_or("");
    } else {
      const Bytes& b = html->bytes;
      const std::string_view as_text(reinterpret_cast<const char*>(b.data()), b.size());
      // The order matters: a byte order mark is stripped first, other valid UTF-8 is kept as it
      // is, and only the remaining bytes are read in the item's code page.
      if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        body.html = decode_text(ByteView(b).subspan(3), "UTF-8", false);
      } else if (unicode::is_valid_utf8(as_text)) {
        body.html = std::string(as_text);
      } else {
        body.html = decode_text(b, pst_code_page_encoding(item.code_page));
      }
    }
  }
  if (!body.html.empty()) return body;
  auto rtf = pst_item_bytes(item.properties, 0x1009);
  if (!rtf || rtf->empty()) return body;
  auto raw = decompress_rtf(*rtf);
  if (!raw.ok()) return body;
  auto extracted = extract_rtf_body(*raw);
  if (!extracted.ok()) return body;
  // Recovered plain text replaces the stored text only when that is blank; recovered HTML leaves
  // the text alone.
  if (extracted->html) {
    body.html = std::move(extracted->text);
  } else if (is_blank(body.text)) {
    body.text = std::move(extracted->text);
  }
  return body;
}

}  // namespace corvane::pst
