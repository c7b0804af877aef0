// Raw-byte readers of MIME entities for the security analysis of incoming mail and the
// protection of outgoing mail. Nothing here decodes a transfer encoding or a charset, and
// the signed bytes of a multipart/signed entity are returned exactly as carried: a part in
// 8-bit text that is not UTF-8 must reach the signature check unaltered.
//
// All functions are pure and thread-safe; views returned point into the argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::crypto {

struct MimeEntityParts {
  std::string_view header;  // the bytes before the first blank line
  std::string_view body;    // the bytes after it
};

// Splits at the first "\n\n" or "\r\n\r\n" (whichever starts first; at one position "\n\n"
// is tested first). Without a blank line the header is empty and the body is everything.
MimeEntityParts split_mime_entity(std::string_view entity);

// The values of every field named `name` (lower case) in header order: folded lines joined
// by one space, values trimmed, invalid UTF-8 replaced by U+FFFD.
std::vector<std::string> find_header_values(std::string_view header, std::string_view name);

// The first Content-Type value as written, or nothing.
std::optional<std::string> content_type_of(std::string_view header);

struct TwoParts {
  std::string_view part1;
  std::string_view part2;
};

// The two parts of a multipart entity (boundary from Content-Type), or nothing when the
// entity has no boundary or does not hold exactly two parts: a signed or encrypted
// multipart with extra parts is refused, not shown in part. Each part loses one leading
// and one trailing line break; everything from the closing delimiter on is dropped.
std::optional<TwoParts> split_two_part_multipart(std::string_view entity);

// A copy with a carriage return before every line feed that does not already follow one.
std::string to_crlf(std::string_view text);

}  // namespace corvane::crypto
