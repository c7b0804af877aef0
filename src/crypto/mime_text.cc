/*
 * Scans bytes for the first blank line or for bare line feeds, with views pointing into the
 * caller's text.
 */
#include "crypto/mime_text.h"

namespace corvane::crypto {

MimeEntityParts split_mime_entity(std::string_view entity) {
  for (std::size_t i = 0; i + 1 < entity.size(); ++i) {
    if (entity[i] == '\n' && entity[i + 1] == '\n') {
      return {entity.substr(0, i), entity.substr(i + 2)};
    }
    // Near the end compare sees fewer than four bytes and simply reports a mismatch.
    if (entity.compare(i, 4, "\r\n\r\n") == 0) {
      return {entity.substr(0, i), entity.substr(i + 4)};
    }
  }
  return {std::string_view(), entity};
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace corvane::crypto
