// Which requests to our server the restricted windows may make: the fixed endpoint lists
// of compose and reader windows for the request proxy, the reader window's downloads, and
// the check that a path segment names the reader window's own message.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <string_view>

namespace corvane::net::server_api {

// The part of a path before its first "?", trimmed of white space.
std::string_view api_path_without_query(std::string_view path);

// True when the text holds a control character: a byte below 0x20, 0x7F, or a UTF-8
// encoded U+0080..U+009F.
bool has_control_character(std::string_view text);

// `segment` names the message with this remote id: byte for byte, or as the id
// percent-encoded (unreserved characters kept, every other byte as upper-case "%XX").
// Never for an empty segment or id, nor for a segment holding "..", "/", "\" or a control
// character.
bool path_targets_window_message(std::string_view segment, std::string_view remote_id);

// A compose window's request: one of the fixed (method, path) pairs; the method is
// compared trimmed and upper-cased, the path without its query, trimmed, case-sensitive.
bool is_allowed_compose_api_call(std::string_view method, std::string_view path);

// A reader window's request: POST of the AI summary or of one action on the window's own
// message ("/api/mail/messages/<id>/<action>"), GET of the AI status or the modules.
bool is_allowed_reader_api_call(std::string_view method, std::string_view path,
                                std::string_view remote_id);

// A reader window's download: the PDF exports of its own message only
// ("/api/mail/messages/<id>/pdf", ".../court-pdf", ".../conversation/pdf"); the query
// is not examined.
bool is_allowed_reader_download(std::string_view path, std::string_view remote_id);

}  // namespace corvane::net::server_api
