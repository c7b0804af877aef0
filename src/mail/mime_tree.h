// The MIME structure of a raw message (RFC 2045, RFC 2046): every entity's header fields,
// its content type and the exact extent of its body in the input, so that a part's bytes,
// and an attached message's bytes, are slices of the message as it stands.
//
// Lenient where real mail is broken: a multipart without a boundary, or without any
// delimiter in a non-empty body, holds its body as one text/plain part; a missing closing
// delimiter ends the last part at the end of the input; a delimiter counts only at a line
// start followed by "--", white space or the line end, so a boundary that begins with an
// outer one is not mistaken for it. Multiparts deeper than the cap are not split.
// Attached messages (message/rfc822) are not parsed further.
//
// The tree's views point into the input, which must outlive it. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/mime_header.h"

namespace corvane::mail {

struct MimeEntity {
  std::string_view whole;  // header block and body
  std::string_view body;   // the bytes after the empty line, before the next delimiter
  std::vector<mime::HeaderField> fields;
  mime::MimeParams content_type;        // the first Content-Type; "text/plain" when there is none
  bool has_content_type = false;  // a Content-Type field was present
  bool too_deep = false;          // a multipart beyond the nesting cap, left whole
  std::vector<MimeEntity> children;

  bool is_multipart() const { return content_type.type == "multipart"; }
};

// `max_depth` multipart levels are split; a multipart below that stays a leaf (too_deep).
MimeEntity parse_mime_entity(std::string_view bytes, int max_depth);

// The body with its Content-Transfer-Encoding undone (base64 with or without padding,
// quoted-printable, uuencode; anything else as it stands).
std::string transfer_decoded(const MimeEntity& entity);

}  // namespace corvane::mail
