// Charset conversion of the bytes mail carries: declared charsets, the windows-1252 that
// real mail means by Latin-1 and US-ASCII, and the fallback for bytes of no known charset.
// Every function returns valid UTF-8 and drops nothing. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::charset {

// Decodes bytes in the given charset (may be empty: unknown) to valid UTF-8; nothing is
// dropped. The labels ISO-8859-1, US-ASCII and their aliases mean windows-1252, as in real
// mail (and in the WHATWG Encoding Standard). Bytes of a declared UTF-8 text, of an unknown
// charset or of none go through utf8_or_windows1252; a byte that is not valid in another
// declared charset is read as windows-1252 and the rest still converts.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Valid UTF-8 sequences kept, every other byte read as windows-1252.
std::string utf8_or_windows1252(std::string_view bytes);

// windows-1252 to UTF-8; the five unassigned bytes map to the C1 controls of the same value.
std::string windows1252_to_utf8(std::string_view bytes);

// The code point of one windows-1252 byte; the five unassigned bytes give the C1 control
// of the same value.
char32_t windows1252_code_point(unsigned char byte);

}  // namespace corvane::charset
