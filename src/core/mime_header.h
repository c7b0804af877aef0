// Header fields of RFC 5322 / MIME entities, read from the raw bytes: field splitting,
// unfolding, encoded words (RFC 2047), parameters (RFC 2045, RFC 2231) and message ids.
//
// Every text these functions return is valid UTF-8: bytes outside encoded words are kept
// where they form valid UTF-8 and read as windows-1252 where they do not; a NUL byte
// becomes U+FFFD. Views returned point into the argument. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mime {

struct HeaderField {
  std::string_view name;   // as written, without the colon
  std::string_view value;  // raw bytes after the colon, folding line breaks included
};

// The fields of a header block. A line that starts with white space continues the field
// before it; a line without a colon is skipped.
std::vector<HeaderField> split_header_fields(std::string_view block);

// The first or the last field of that name (ASCII case-insensitive), if any.
const HeaderField* first_field(const std::vector<HeaderField>& fields, std::string_view name);
const HeaderField* last_field(const std::vector<HeaderField>& fields, std::string_view name);

// Line breaks of folding removed, white space at both ends trimmed; bytes unchanged.
std::string unfold(std::string_view value);

// Bytes as text: valid UTF-8 sequences kept, every other byte through windows-1252, NUL as
// U+FFFD.
std::string header_bytes_to_text(std::string_view bytes);

// Unstructured header text (Subject, display names, parameter values): unfolded, encoded
// words decoded one by one, the white space between two adjacent encoded words dropped, and
// the bytes of adjacent words of the same charset joined before charset conversion, so a
// character split across two words survives.
std::string decode_header_text(std::string_view raw);

// Base64 read leniently: characters outside the alphabet are skipped, missing final padding
// decodes, and padding that completes a quantum ends the data (RFC 2045, 6.8).
std::string decode_base64_lenient(std::string_view text);

// A Content-Type or Content-Disposition value.
struct MimeParams {
  std::string value;  // "type/subtype" or the disposition type, lower case
  std::string type;     // before the slash, lower case
  std::string subtype;  // after the slash, lower case; empty without one
  // Decoded parameter value (RFC 2231 sections and charsets, encoded words); the first
  // occurrence of a name counts, an extended form ("name*") before a plain one.
  std::optional<std::string> param(std::string_view name) const;

  struct Param {
    std::string name;  // lower case, without "*" and section number
    int section = -1;  // RFC 2231 section, -1 without one
    bool extended = false;
    std::string raw;  // value bytes, quotes removed, escapes resolved
  };
  std::vector<Param> params;
};
MimeParams parse_mime_params(std::string_view raw);

// The message id of a Message-ID, In-Reply-To or Content-ID value without angle brackets:
// the first "<...>" when there is one, otherwise the first word; empty when there is none.
std::string first_message_id(std::string_view raw);

}  // namespace corvane::mime
