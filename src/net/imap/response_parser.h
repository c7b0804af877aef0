// Splitting the byte stream of an IMAP server into lines and whole responses, without any
// socket, so that tests can feed it from a string.
//
// A line ends with LF and is at most kMaxLineBytes long including its line end. A response
// is a line that may carry literals: a line ending in "{n}" or "{n+}" (before CR LF) is
// followed by exactly n raw bytes that belong to the response, and the response goes on
// with the next line after them. Literal bytes are never searched for line ends or tags,
// so mail content cannot be taken for protocol. Only untagged data responses carry
// literals: in tagged replies, continuation requests ("+") and the untagged status
// responses (OK, NO, BAD, BYE, PREAUTH in any letter case) a trailing "{n}" is text.
//
// Not thread-safe; one parser per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace corvane::net::imap {

inline constexpr std::size_t kMaxLineBytes = 262144;
inline constexpr std::size_t kMaxResponseBytes = 33554432;  // 32 MiB per command
inline constexpr std::size_t kMaxResponseLines = 50000;

inline constexpr const char* kLineTooLong = "IMAP Antwortzeile überschreitet Maximalgröße";
inline constexpr const char* kResponseTooLarge = "IMAP Antwort überschreitet Sicherheitslimit";

// Bytes as UTF-8 text; invalid sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// One server response exactly as received: its text lines and literal data in order.
struct ImapResponseLine {
  std::string raw;  // every byte, line ends and literal data included
  // (offset, length) of each literal's data inside raw, in order.
  std::vector<std::pair<std::size_t, std::size_t>> literals;

  std::string_view literal(std::size_t i) const {
    return std::string_view(raw).substr(literals[i].first, literals[i].second);
  }
  // The raw bytes as text (lossy UTF-8); for lines where text is meant.
  std::string text() const { return decode_utf8_lossy(raw); }
  bool starts_with(std::string_view prefix) const {
    return std::string_view(raw).substr(0, prefix.size()) == prefix;
  }
};

class ImapResponseParser {
 public:
  enum class Status { kNeedMore, kComplete, kFailed };

  // Appends bytes received from the server.
  void feed(std::string_view bytes);

  // The next single line (up to and including LF), literals not interpreted. kNeedMore
  // until a whole line is buffered; kFailed with kLineTooLong once more than
  // kMaxLineBytes are buffered without a line end.
  Status next_line(std::string* line, Error* error);

  // The next whole response, literals included. A literal announced larger than
  // kMaxResponseBytes fails at once with kResponseTooLarge, before its data arrives.
  Status next_response(ImapResponseLine* response, Error* error);

  // Bytes fed but not yet handed out (the start of an incomplete line or response).
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  // Forgets everything buffered, e.g. plain-text bytes read before a TLS handshake.
  void discard();
  // Drops the first n pending bytes (at most all of them), which the caller has taken
  // from pending() as raw data.
  void consume(std::size_t n);

 private:
  // Finds the end of the line starting at `from`; kNeedMore or kFailed when there is none.
  Status find_line_end(std::size_t from, std::size_t* end, Error* error);
  void compact();

  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
};

// Whether a response starting with this line may carry literals (see above).
bool response_may_carry_literals(std::string_view first_line);

// Whether a line (with its line end) ends in a literal announcement; its size if so.
bool literal_announcement(std::string_view line, std::uint64_t* size);

}  // namespace corvane::net::imap
