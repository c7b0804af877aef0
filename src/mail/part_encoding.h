// The Content-Transfer-Encoding a writer gives an attached part, by its content type.
//
// An attached message (message/rfc822) goes as it is, "8bit": MIME forbids Base64 for it,
// and servers that build BODYSTRUCTURE and ENVELOPE from the raw part see nothing of a
// Base64 one (an empty envelope and a body of 0 bytes). The nested message carries its
// own encodings for whatever it holds. Everything else is Base64.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::mail {

enum class PartEncoding { kBase64, kEightBit };

// By the media type before any parameters, compared without regard to ASCII case.
PartEncoding attachment_part_encoding(std::string_view content_type);

// The header value: "base64" or "8bit".
std::string_view part_encoding_name(PartEncoding encoding);

// A message part's bytes in the form an 8bit part needs: every line ends in CR LF (a lone
// LF or CR becomes CR LF), and the last line is ended as well, so the boundary that follows
// starts a line of its own.
std::string crlf_lines(std::string_view bytes);

}  // namespace corvane::mail
