#include "mail/mbox_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/unicode.h"
#include "platform/file_system.h"

namespace corvane::mail {
namespace {

// The next code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// The tokens of the line read as UTF-8 (ill-formed bytes replaced), split at runs of
// Unicode white space.
std::vector<std::string> whitespace_tokens(std::string_view line) {
  const std::string text = unicode::to_valid_utf8(line);
  std::vector<std::string> tokens;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (unicode::is_whitespace(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, at, i - at);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

bool is_time_token(std::string_view t) { return t.size() == 8 && t[2] == ':' && t[5] == ':'; }

bool is_year_token(std::string_view t) {
  return t.size() == 4 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_weekday(std::string_view t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  return std::find(kDays.begin(), kDays.end(), t) != kDays.end();
}

}  // namespace

Status LineReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return ok_status();
  }
}

Result<bool> LineReader::next_line(std::string& line, std::size_t keep, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  while (true) {
    if (begin_ == end_) {
      if (eof_) return any;
      CV_RETURN_IF_ERROR(fill());
      if (begin_ == end_) return any;  // end of file
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : available;
    const std::size_t room = keep > line.size() ? keep - line.size() : 0;
    if (take > room) overlong = true;
    line.append(start, std::min(take, room));
    begin_ += take;
    if (lf) {
      ++begin_;  // the LF itself
      return true;
    }
  }
}

bool is_mbox_separator(std::string_view line) {
  if (!line.starts_with("From ")) return false;
  const std::vector<std::string> tokens = whitespace_tokens(line);
  if (tokens.size() < 4 || tokens[0] != "From") return false;
  bool time = false, year = false;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    time = time || is_time_token(tokens[i]);
    year = year || is_year_token(tokens[i]);
  }
  return time && (year || is_weekday(tokens[2]));
}

Status split_mbox(LineReader& reader, const std::function<void(std::string& message)>& on_message,
                  const std::function<void(std::uint64_t bytes)>& on_too_large) {
  std::string message;
  std::string line;
  bool previous_blank = true;
  // A message that does not fit the cap is skipped whole: a shortened copy would be a
  // different message (an attachment cut off) stored as if it were the one in the file.
  bool too_large = false;
  std::uint64_t message_bytes = 0;
  const auto end_message = [&] {
    if (too_large) {
      if (on_too_large) on_too_large(message_bytes);
    } else if (!message.empty()) {
      on_message(message);
    }
    message.clear();
    too_large = false;
    message_bytes = 0;
  };
  // A line longer than the cap can never be appended; only its start is needed for the
  // separator test, so the rest is skipped instead of held in memory.
  constexpr std::size_t kKeep = kMaxMboxMessageBytes + 1;
  while (true) {
    bool overlong = false;
    CV_ASSIGN_OR_RETURN(bool more, reader.next_line(line, kKeep, overlong));
    if (!more) break;
    if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
    if ((previous_blank || message.empty()) && is_mbox_separator(line)) {
      previous_blank = false;
      end_message();
      continue;
    }
    previous_blank = line.empty() && !overlong;
    message_bytes += line.size() + 2;
    if (too_large) continue;
    if (overlong || message.size() + line.size() + 2 > kMaxMboxMessageBytes) {
      too_large = true;
      message.clear();
      message.shrink_to_fit();
      continue;
    }
    if (line.size() >= 6 && line.starts_with(">From ")) {
      message.append("From ");
      message.append(line, 6);
    } else {
      message.append(line);
    }
    message.append("\r\n");
  }
  end_message();
  return ok_status();
}

}  // namespace corvane::mail
