/*
 * Picks the transfer encoding of an attached part from its bare media type, and brings bytes to CR
 * LF line ends.
 */
#include "core/ascii.h"
#include "mail/part_encoding.h"

namespace corvane::mail {

namespace {

// The result is a view into the argument and must not outlive that text. Without a ';' find gives
// npos, so substr keeps everything.
std::string_view media_type(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!content_type.empty() && blank(content_type.front())) content_type.remove_prefix(1);
  while (!content_type.empty() && blank(content_type.back())) content_type.remove_suffix(1);
  return content_type;
}

}  // namespace

PartEncoding attachment_part_encoding(std::string_view content_type) {
  return ascii::iequals(media_type(content_type), "message/rfc822") ? PartEncoding::kEightBit
                                                                   : PartEncoding::kBase64;
}

std::string_view part_encoding_name(PartEncoding encoding) {
  return encoding == PartEncoding::kEightBit ? "8bit" : "base64";
}

std::string crlf_lines(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the LF of a pair already written; otherwise "a\r\nb" would gain an empty line.
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  // Empty input stays empty, while "a" becomes "a\r\n".
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace corvane::mail
