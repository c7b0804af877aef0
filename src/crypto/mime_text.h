// Two byte-level helpers of the message-protection steps: cutting a MIME entity into its
// header block and body, and turning bare line feeds into CRLF. Neither decodes anything
// and neither fails. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::crypto {

struct MimeEntityParts {
  std::string_view header;  // the bytes before the first blank line (views into the input)
  std::string_view body;    // the bytes after it
};

// The first blank line ends the header block: at the first position where either "\n\n"
// or "\r\n\r\n" starts ("\n\n" tested first at each position). Without one the header
// block is empty and the body is the whole input.
MimeEntityParts split_mime_entity(std::string_view entity);

// A copy with a carriage return inserted before every line feed that does not already
// follow one (a line feed at the very start included). Lone carriage returns stay.
std::string to_crlf(std::string_view text);

}  // namespace corvane::crypto
