// Text decoders of the PST reader: code page to character set, the decode algorithm of
// the WHATWG Encoding Standard for those sets (malformed input becomes U+FFFD), 8-bit
// strings with byte-order-mark sniffing and UTF-16LE strings. Output is UTF-8. Pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pst/ndb.h"

namespace corvane::pst {

// The WHATWG name of the character set of a code page; "windows-1252" for every code
// page not in the table (1252, 0 and 20127 included).
std::string_view pst_code_page_encoding(std::uint32_t code_page);

// Decodes `bytes` in the named set (a name pst_code_page_encoding gives, or "UTF-16LE",
// "UTF-16BE"). A leading byte-order mark selects UTF-8, UTF-16LE or UTF-16BE instead
// and is removed when `sniff_bom` is set.
std::string decode_text(ByteView bytes, std::string_view encoding, bool sniff_bom = true);

// An 8-bit string: BOM sniffing, then the code page's set; ends at the first U+0000.
std::string decode_pst_string8(ByteView bytes, std::uint32_t code_page);

// Little-endian UTF-16 (a final odd byte ignored, unpaired surrogates as U+FFFD); ends at
// the first U+0000.
std::string decode_pst_unicode(ByteView bytes);


}  // namespace corvane::pst
