// Text helpers of message parsing: HTML to plain text, plain text to a minimal HTML body,
// and the preview snippet (charset decoding is core/charset.h). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::mail {

// The charset an HTML document declares in its first 4 KiB with <meta charset=...> or
// <meta http-equiv="Content-Type" content="...; charset=...">; empty when it declares none.
std::string html_meta_charset(std::string_view html);

// HTML to plain text in time linear in the input: markup and comments removed; the content
// of head, title, style and script dropped (an unclosed head ends at the first body tag or
// body content, an unclosed style or script there too); runs of whitespace reduced to one
// space; <br> and </p> turned into line breaks; other block elements (div, li, tr, h1-h6,
// table, blockquote, hr, ...) end a line, table cells are separated by a space; all HTML5
// character references decoded ("&#128;" to "&#159;" as windows-1252). A "<" starts a tag
// only before a letter, "/", "!" or "?"; a ">" inside a quoted attribute value does not end
// the tag; a tag left open at the end hides the rest.
std::string html_to_text(std::string_view html);

// "<html><body>" + text with "\n" as "<br/>", "\r" dropped and "<" as "&lt;" + "</body></html>".
std::string text_to_html_body(std::string_view text);

// Whether `html` is exactly text_to_html_body(text), found without building that copy.
bool is_text_as_html_body(std::string_view text, std::string_view html);

// The first 160 characters of the text (or, when it is empty, of the HTML with each tag
// replaced by a space), split at Unicode whitespace and joined with single spaces.
std::string make_snippet(std::string_view text_body, std::string_view html_body);

}  // namespace corvane::mail
