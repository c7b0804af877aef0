// Text helpers of message parsing: charset decoding with a fallback, HTML to plain text,
// plain text to a minimal HTML body, and the preview snippet. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::mail {

// Decodes bytes in the given charset (may be empty: unknown) to UTF-8. Bytes that are not
// valid in the charset, or a charset nobody knows, are read as UTF-8 when they are valid
// UTF-8, otherwise as windows-1252; nothing is dropped.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// windows-1252 to UTF-8; the five unassigned bytes map to the C1 controls of the same value.
std::string windows1252_to_utf8(std::string_view bytes);

// Markup and comments removed, the content of head, style and script dropped, whitespace runs
// reduced to one space, <br> and </p> turned into line breaks, character references decoded.
std::string html_to_text(std::string_view html);

// "<html><body>" + text with "\n" as "<br/>", "\r" dropped and "<" as "&lt;" + "</body></html>".
std::string text_to_html_body(std::string_view text);

// The first 160 characters of the text (or, when it is empty, of the HTML with each tag
// replaced by a space), split at Unicode whitespace and joined with single spaces.
std::string make_snippet(std::string_view text_body, std::string_view html_body);

}  // namespace corvane::mail
