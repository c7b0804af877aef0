#include "net/imap/response_parser.h"

#include <algorithm>
#include <cstring>

#include "core/ascii.h"

namespace corvane::net::imap {
namespace {

// Headroom kept after an announced literal for the rest of its response line.
constexpr std::size_t kReserveAfterLiteral = 4096;
// Buffer room kept between responses; more is given back once everything was handed out.
constexpr std::size_t kKeptCapacity = 1 << 20;

}  // namespace

std::string decode_utf8_lossy(std::string_view in) {
  static constexpr const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    std::size_t n = 1;
    bool valid = len != 0;
    // Consume the longest valid prefix of the sequence so that one bad lead byte yields
    // one replacement and the following ASCII survives.
    while (valid && n < len) {
      if (i + n >= in.size()) {
        valid = false;
        break;
      }
      const auto cc = static_cast<unsigned char>(in[i + n]);
      if ((cc & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
      ++n;
    }
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += n;
    }
  }
  return out;
}

bool response_may_carry_literals(std::string_view first_line) {
  // Tagged responses and continuation requests are status text only; so are the untagged
  // status responses. Their text is for people and may quote anything, a mailbox name
  // ending in "{5}" included, so nothing there announces a literal.
  if (first_line.substr(0, 2) != "* ") return false;
  std::string_view rest = first_line.substr(2);
  const std::size_t end = rest.find_first_of(" \r\n");
  const std::string_view word = rest.substr(0, end);
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
    if (ascii::iequals(word, status)) return false;
  }
  return true;
}

bool literal_announcement(std::string_view line, std::uint64_t* size) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return false;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' &&
         line[line.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') {
    return false;
  }
  if (digits > 19) {
    *size = UINT64_MAX;  // announced, but far beyond any bound
    return true;
  }
  std::uint64_t n = 0;
  for (char c : line.substr(line.size() - digits)) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  *size = n;
  return true;
}

void ImapResponseParser::feed(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

void ImapResponseParser::discard() {
  buffer_.clear();
  start_ = 0;
}

void ImapResponseParser::consume(std::size_t n) {
  start_ += n < buffer_.size() - start_ ? n : buffer_.size() - start_;
  compact();
}

void ImapResponseParser::compact() {
  // Drop handed-out bytes once they dominate the buffer, so memory stays bounded by what
  // is still pending.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // A session waiting in the pool should not keep the room of its largest message.
  if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) buffer_ = std::string();
}

ImapResponseParser::Status ImapResponseParser::find_line_end(std::size_t from, std::size_t* end,
                                                             Error* error) {
  const std::size_t available = buffer_.size() - from;
  const std::size_t window = available < kMaxLineBytes ? available : kMaxLineBytes;
  const void* lf = window ? std::memchr(buffer_.data() + from, '\n', window) : nullptr;
  if (lf != nullptr) {
    *end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
    return Status::kComplete;
  }
  if (available >= kMaxLineBytes) {
    *error = Error::message(kLineTooLong, ErrorKind::kMalformed);
    return Status::kFailed;
  }
  return Status::kNeedMore;
}

ImapResponseParser::Status ImapResponseParser::next_line(std::string* line, Error* error) {
  std::size_t end = 0;
  Status s = find_line_end(start_, &end, error);
  if (s != Status::kComplete) return s;
  line->assign(buffer_, start_, end - start_);
  start_ = end;
  return Status::kComplete;
}

ImapResponseParser::Status ImapResponseParser::next_response(ImapResponseLine* response,
                                                             Error* error) {
  // Walk the text lines and literals of the response from its start; nothing is handed
  // out until the whole response is buffered.
  std::vector<std::pair<std::size_t, std::size_t>> literals;
  std::size_t pos = start_;
  bool literals_allowed = true;
  for (;;) {
    std::size_t end = 0;
    Status s = find_line_end(pos, &end, error);
    if (s != Status::kComplete) return s;
    const std::string_view text = std::string_view(buffer_).substr(pos, end - pos);
    if (pos == start_) literals_allowed = response_may_carry_literals(text);
    std::uint64_t size = 0;
    if (!literals_allowed || !literal_announcement(text, &size)) {
      pos = end;
      break;
    }
    if (size > kMaxResponseBytes || end - start_ + size > kMaxResponseBytes) {
      *error = Error::message(kResponseTooLarge, ErrorKind::kMalformed);
      return Status::kFailed;
    }
    if (buffer_.size() - end < size) {
      // Room for the whole literal at once (it is within the response bound): a large
      // message body then arrives without the buffer being regrown and copied again.
      buffer_.reserve(end + static_cast<std::size_t>(size) + kReserveAfterLiteral);
      return Status::kNeedMore;
    }
    literals.emplace_back(end - start_, static_cast<std::size_t>(size));
    pos = end + static_cast<std::size_t>(size);
  }
  response->raw.assign(buffer_, start_, pos - start_);
  response->literals = std::move(literals);
  start_ = pos;
  return Status::kComplete;
}

}  // namespace corvane::net::imap
