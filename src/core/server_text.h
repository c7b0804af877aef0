// Text that a server or a proxy sent back, made fit to stand in an error answer or a log.
//
// Servers and proxies sometimes quote the request in their error texts; a login request
// carries the password. Every such text passes through scrub_server_text before it
// leaves the protocol layer. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kServerTextMaxBytes = 2048;
inline constexpr std::string_view kScrubbedSecret = "***";

// Every occurrence of each non-empty secret, also in the forms a quoting server writes
// it (JSON string escapes, backslash before '"' and '\'), is replaced by "***"; then the
// text is cut to at most `max_bytes` bytes, never inside a UTF-8 sequence. Secrets are
// removed before the cut, so no part of one survives at the end.
std::string scrub_server_text(std::string_view text, std::initializer_list<std::string_view> secrets,
                              std::size_t max_bytes = kServerTextMaxBytes);

// scrub_server_text for a whole answer body quoted in an error text: a body longer than
// kServerTextMaxBytes is cut there (never inside a UTF-8 sequence) and ends in "…", so a
// reader sees that more was sent.
std::string quote_server_body(std::string_view body, std::initializer_list<std::string_view> secrets);

}  // namespace corvane
