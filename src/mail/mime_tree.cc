/*
 * Turns raw message bytes into a tree of entities and, as a separate step, undoes the transfer
 * encoding of one entity. Parsing cuts an entity into header block and body, settles its content
 * type and, for a multipart, recurses into the parts found between the boundary lines. Bodies stay
 * views into the caller's bytes, so those bytes must outlive the tree. Decoding builds a new
 * string and leaves the entity unchanged.
 */
#include "mail/mime_tree.h"

#include <cstdint>
#include <cstring>

#include <gmime/gmime.h>

#include "core/ascii.h"
#include "core/gmime_init.h"

namespace corvane::mail {
namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

struct Line {
  size_t start;
  size_t content_end;  // before "\r\n" or "\n"
  size_t next;         // start of the following line
};

// Needs start <= text.size(). A last line without "\n" ends at the text's end and has next ==
// text.size(), which stops the callers' loops. For "ab\r\ncd" the line at 0 has content_end 2 and
// next 4, the line at 4 has 6 and 6.
Line line_at(std::string_view text, size_t start) {
  const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
  size_t lf = found == nullptr ? text.size()
                               : static_cast<size_t>(static_cast<const char*>(found) - text.data());
  size_t content_end = lf;
  if (content_end > start && text[content_end - 1] == '\r') --content_end;
  return {start, content_end, lf == text.size() ? lf : lf + 1};
}

bool is_header_line(std::string_view line) {
  if (line.empty() || is_wsp(line[0]) || line[0] == ':') return false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ':') return true;
    if (is_wsp(c)) {
      // Obsolete syntax allows white space before the colon, nothing else.
      while (i < line.size() && is_wsp(line[i])) ++i;
      return i < line.size() && line[i] == ':';
    }
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 33 || c == 127) return false;
  }
  return false;
}

// Splits `whole` into header block and body.
void split_entity(std::string_view whole, bool top_level, std::string_view& headers,
                  std::string_view& body) {
  size_t pos = 0;
  // An mbox "From " line, not a header "From  : ..." (white space before the colon).
  if (top_level && whole.substr(0, 5) == "From ") {
    const size_t word = whole.find_first_not_of(" \t", 5);
    if (word == std::string_view::npos || whole[word] != ':') pos = line_at(whole, 0).next;
  }
  const size_t header_start = pos;
  while (pos < whole.size()) {
    Line line = line_at(whole, pos);
    std::string_view content = whole.substr(pos, line.content_end - pos);
    if (content.empty()) {
      headers = whole.substr(header_start, pos - header_start);
      body = whole.substr(line.next);
      return;
    }
    // A first line that starts with white space has no field to continue, so it fails the header
    // test and the body begins there.
    bool continuation = is_wsp(content[0]) && pos != header_start;
    if (!continuation && !is_header_line(content)) {
      // Not a header line: the body starts here, without an empty line.
      headers = whole.substr(header_start, pos - header_start);
      body = whole.substr(pos);
      return;
    }
    pos = line.next;
  }
  // The text ran out without an empty line: all of it is header, and the body is an empty view at
  // the end.
  headers = whole.substr(header_start);
  body = whole.substr(whole.size());
}

enum class Delimiter { kNone, kPart, kClose };

// With the boundary "abc", "--abc" opens a part and "--abc--" closes the multipart, both with
// optional trailing blanks. "--abcd" is neither, so a longer boundary that starts with this one is
// not mistaken for it.
Delimiter delimiter_kind(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
      line.compare(2, boundary.size(), boundary) != 0) {
    return Delimiter::kNone;
  }
  std::string_view rest = line.substr(boundary.size() + 2);
  Delimiter kind = Delimiter::kPart;
  if (rest.substr(0, 2) == "--") {
    kind = Delimiter::kClose;
    rest.remove_prefix(2);
  }
  for (char c : rest) {
    if (!is_wsp(c)) return Delimiter::kNone;
  }
  return kind;
}

// Bodies of the parts between delimiter lines; the line break before a delimiter belongs
// to the delimiter.
std::vector<std::string_view> split_parts(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  size_t part_start = std::string_view::npos;  // npos while in the preamble
  size_t pos = 0;
  while (pos < body.size()) {
    Line line = line_at(body, pos);
    Delimiter kind = Delimiter::kNone;
    if (line.content_end - pos >= boundary.size() + 2 && body[pos] == '-') {
      kind = delimiter_kind(body.substr(pos, line.content_end - pos), boundary);
    }
    if (kind != Delimiter::kNone) {
      if (part_start != std::string_view::npos) {
        size_t end = pos;
        // Drops one line break, "\r\n" or "\n". The bound at part_start gives two adjacent
        // delimiter lines an empty part instead of stepping back into the first of them.
        if (end > part_start && body[end - 1] == '\n') --end;
        if (end > part_start && body[end - 1] == '\r') --end;
        parts.push_back(body.substr(part_start, end - part_start));
      }
      // Text after the closing delimiter is ignored.
      if (kind == Delimiter::kClose) return parts;
      part_start = line.next;
    }
    pos = line.next;
  }
  // The closing delimiter is missing, as in a truncated message: the rest becomes the last part,
  // with its final line break kept.
  if (part_start != std::string_view::npos && part_start <= body.size()) {
    parts.push_back(body.substr(part_start));
  }
  return parts;
}

MimeEntity parse_entity(std::string_view whole, bool top_level, bool in_digest, int depth,
                        int max_depth) {
  MimeEntity entity;
  entity.whole = whole;
  std::string_view headers;
  split_entity(whole, top_level, headers, entity.body);
  entity.fields = mime::split_header_fields(headers);
  // With two Content-Type fields the first counts, as most readers take it.
  if (const mime::HeaderField* type = mime::first_field(entity.fields, "Content-Type")) {
    entity.content_type = mime::parse_mime_params(type->value);
    entity.has_content_type = true;
  }
  if (entity.content_type.type.empty() || entity.content_type.subtype.empty()) {
    // Absent or unreadable: the default of the context, the written value kept for display.
    mime::MimeParams fallback = mime::parse_mime_params(in_digest ? "message/rfc822" : "text/plain");
    // Taken out before content_type is overwritten below, so parameters written beside an unusable
    // type survive the fallback.
    fallback.params = std::move(entity.content_type.params);
    if (entity.has_content_type) fallback.value = entity.content_type.value;
    entity.content_type = std::move(fallback);
  }
  if (!entity.is_multipart()) return entity;
  // The outermost entity has depth 0. With max_depth 2, multiparts at depths 0 and 1 are opened;
  // one at depth 2 is flagged and keeps its body without children.
  if (depth >= max_depth) {
    entity.too_deep = true;
    return entity;
  }
  std::optional<std::string> boundary = entity.content_type.param("boundary");
  std::vector<std::string_view> parts;
  // An empty boundary is not tried, because it would make each bare "--" line a delimiter.
  if (boundary && !boundary->empty()) parts = split_parts(entity.body, *boundary);
  if (parts.empty()) {
    // No boundary, or none found: the body is one plain-text part, so nothing is lost.
    if (entity.body.empty()) return entity;
    // This child has no header fields, so transfer_decoded returns its text as it stands.
    MimeEntity text;
    text.whole = entity.body;
    text.body = entity.body;
    text.content_type = mime::parse_mime_params("text/plain");
    entity.children.push_back(std::move(text));
    return entity;
  }
  const bool digest = entity.content_type.subtype == "digest";
  entity.children.reserve(parts.size());
  for (std::string_view part : parts) {
    // Only the outermost entity may skip an mbox line, hence false. The digest flag changes a
    // part's default type to message/rfc822.
    entity.children.push_back(parse_entity(part, false, digest, depth + 1, max_depth));
  }
  return entity;
}

// Gives -1 for a character that is not a hex digit, which the escape test below relies on.
int hex_value(char c) { return g_ascii_xdigit_value(c); }

// Quoted-printable: "=XX" escapes, soft line breaks, white space at line ends removed; a
// "=" that starts neither stays as it is.
std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    Line line = line_at(text, pos);
    size_t end = line.content_end;
    while (end > pos && is_wsp(text[end - 1])) --end;
    bool soft = false;
    for (size_t i = pos; i < end; ++i) {
      char c = text[i];
      if (c != '=') {
        out.push_back(c);
      } else if (i + 1 == end) {
        // Since end excludes trailing blanks, "=" followed by spaces still counts as a soft break.
        soft = true;
      } else if (i + 2 < end && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
        // "=3D" gives 3 * 16 + 13 = 61, the "=" itself. The test above keeps both digits inside
        // the line.
        out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    // Copies the line break as written. Starting at content_end rather than end is what drops the
    // trailing blanks; a last line without a break adds nothing.
    if (!soft) out.append(text.substr(line.content_end, line.next - line.content_end));
    pos = line.next;
  }
  return out;
}

std::string decode_uuencode(std::string_view text) {
  ensure_gmime();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_UUENCODE);
  // GMime writes through a raw pointer, so the buffer gets its full estimated size first and is
  // cut to the decoded length afterwards.
  std::string out(g_mime_encoding_outlen(&state, text.size()) + 16, '\0');
  size_t n = g_mime_encoding_flush(&state, text.data(), text.size(), out.data());
  out.resize(n);
  return out;
}

}  // namespace

MimeEntity parse_mime_entity(std::string_view bytes, int max_depth) {
  return parse_entity(bytes, true, false, 0, max_depth);
}

std::string transfer_decoded(const MimeEntity& entity) {
  const mime::HeaderField* field = mime::first_field(entity.fields, "Content-Transfer-Encoding");
  if (field == nullptr) return std::string(entity.body);
  std::string encoding = mime::unfold(field->value);
  if (ascii::iequals(encoding, "base64")) return mime::decode_base64_lenient(entity.body);
  if (ascii::iequals(encoding, "quoted-printable")) return decode_quoted_printable(entity.body);
  if (ascii::iequals(encoding, "x-uuencode") || ascii::iequals(encoding, "uuencode") ||
      ascii::iequals(encoding, "x-uue")) {
    return decode_uuencode(entity.body);
  }
  // Any other encoding name, "7bit" and "8bit" among them, leaves the bytes unchanged.
  return std::string(entity.body);
}

}  // namespace corvane::mail
