// Splitting a Unix mailbox file into its messages, one at a time, through a 64 KiB read
// buffer, so that a mailbox of any size needs memory for one message only.
//
// The rules: a separator is a line beginning "From " (exact case) whose white-space
// separated tokens number at least four, the first being "From", with a time token
// (8 bytes, ':' as third and sixth byte, from the third token on) and either a year
// token (4 ASCII digits, from the third token on) or a weekday ("Mon" ... "Sun") as
// third token; it is looked for only at the start and after an empty line. The separator
// belongs to no message; text before the first separator is a message of its own.
// Message lines are written with CR LF whatever the file used; a line ">From " loses its
// ">" (">>From " stays). A message is capped at kMaxMboxMessageBytes including its line
// ends: a message that would pass the cap is not handed on at all, only its size (at
// least, for an overlong line: the bytes kept of it) to `on_too_large`.
//
// Not thread-safe per reader; blocks on reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::mail {

inline constexpr std::size_t kMboxReadBuffer = 65536;
inline constexpr std::size_t kMaxMboxMessageBytes = 52428800;

// Reads lines from a descriptor through a buffer of kMboxReadBuffer bytes. Reads that a
// signal interrupts are repeated; other read errors are the system's text.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kMboxReadBuffer) {}

  // The next line without its LF into `line` (replacing it), keeping at most `keep` bytes
  // of it (the rest up to the LF is read and skipped; `overlong` says so). False at the end
  // of the file. A last line without LF is returned like any other.
  [[nodiscard]] Result<bool> next_line(std::string& line, std::size_t keep, bool& overlong);

 private:
  [[nodiscard]] Status fill();

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// Whether a line (without its line end) is a separator by the token rules above.
bool is_mbox_separator(std::string_view line);

// Reads the mailbox to its end and hands every message (CR LF lines) to `on_message`, which
// may move the text away, and the size of every message over the cap to `on_too_large`
// (may be empty). Failure: a read error, which ends the split.
[[nodiscard]] Status split_mbox(LineReader& reader,
                                const std::function<void(std::string& message)>& on_message,
                                const std::function<void(std::uint64_t bytes)>& on_too_large = {});

}  // namespace corvane::mail
