/*
 * Uploads messages to an IMAP mailbox with APPEND, in two ways. imap_append_message sends one
 * command, waits for the server's "+" line, then writes the message and reads on to the tagged
 * answer. ImapAppendPipeline::send writes commands whose literals need no such wait and queues
 * their tags in sent_; next_answer returns the answers in sending order, while early ones wait in
 * answered_. Both ways share the session's tag counter and the APPENDUID parser, and both set
 * literal_started, which separates a command that failed early from an upload whose fate may be
 * unknown.
 */
#include "net/imap/append.h"

#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/ascii.h"
#include "net/imap/stream.h"

namespace corvane::net::imap {
namespace {

Error transport(std::string text) { return Error::message(std::move(text), ErrorKind::kTransport); }
Error refused(std::string text) { return Error::message(std::move(text), ErrorKind::kRefused); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// One write with the texts of this exchange for a write that made no progress in time.
Status write_bounded(ImapSession& session, std::string_view bytes, const char* timeout_text) {
  IoResult r = session.stream().write_all(bytes, kImapWait);
  if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
  if (r.outcome == IoOutcome::kTimedOut) return transport(timeout_text);
  if (r.outcome == IoOutcome::kFailed) return transport(r.error);
  return ok_status();
}

// Writes go straight to the socket; the flush is the session layer's, kept so that a
// buffered stream would report its own timeout text here.
Status flush_bounded(ImapSession& session) {
  Status s = imap_flush_deadline(session);
  // A cancelled flush keeps its own kind, so that a stop is not reported as a timeout.
  if (!s.ok() && s.error().kind() != ErrorKind::kCancelled) {
    return transport("IMAP APPEND Flush-Timeout");
  }
  return s;
}

// The tag must match exactly, the word in any letter case, and neither may run on. With tag A0001
// and word OK, "A0001 ok done" matches; "A00012 OK" fails because rest[0] is '2', and "A0001 OKAY"
// fails at the byte after the word.
bool is_tagged_status(std::string_view line, std::string_view tag, std::string_view word) {
  if (!starts_with(line, tag)) return false;
  std::string_view rest = line.substr(tag.size());
  if (rest.size() < word.size() + 1 || rest[0] != ' ') return false;
  if (!ascii::iequals(rest.substr(1, word.size()), word)) return false;
  return rest.size() == word.size() + 1 || rest[word.size() + 1] == ' ' ||
         rest[word.size() + 1] == '\r' || rest[word.size() + 1] == '\n';
}

// The session's next tag: "A" and the counter in at least four digits.
std::string next_tag(ImapSession& session) {
  // Counting up before use gives each command a fresh tag, which take_line relies on to tell
  // answers apart. A counter of 6 gives A0007, one of 12344 gives A12345.
  ++session.tag_counter;
  std::string digits = std::to_string(session.tag_counter);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "A" + digits;
}

// "(<flags>)" and, when there is one, " "<date-time>"".
std::string append_attributes(const ImapAppendFlags& flags) {
  std::string out = "(";
  if (flags.seen) out += "\\Seen";
  if (flags.flagged) out += flags.seen ? " \\Flagged" : "\\Flagged";
  out += ")";
  if (flags.internal_date) {
    // A date that imap_date_time cannot write is left out instead of failing the upload. Both
    // flags and the time 0 give (\Seen \Flagged) "01-Jan-1970 00:00:00 +0000".
    if (auto date = imap_date_time(*flags.internal_date)) out += " \"" + *date + "\"";
  }
  return out;
}

// A UID: 1 to 4294967295 in decimal digits only.
std::optional<std::uint32_t> uid_number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports overflow for 4294967296 and takes no sign or leading blank; the end test
  // refuses "12x".
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> imap_date_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = unix_seconds / kDay, rest = unix_seconds % kDay;
  // Division rounds toward zero, so times before 1970 leave a negative rest. For -1, days 0 and
  // rest -1 become days -1 and rest 86399: 31-Dec-1969 23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(ymd.year());
  // The year field has four digits. This test also comes before the month is used as an index into
  // kMonths.
  if (!ymd.ok() || y < 1 || y > 9999) return std::nullopt;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[32];
  std::snprintf(out, sizeof out, "%02u-%s-%04d %02d:%02d:%02d +0000",
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                y, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return std::string(out);
}

Result<std::string> imap_append_command_line(ImapSession& session, std::string_view mailbox,
                                             const ImapAppendFlags& flags, std::size_t size,
                                             std::string* tag) {
  // Quoting comes first, so a mailbox name that cannot be quoted uses up no tag.
  CV_ASSIGN_OR_RETURN(std::string quoted, imap_quote(mailbox));
  *tag = next_tag(session);
  // The number in braces must be the exact byte count of the literal that follows, without the
  // closing line break. Five bytes for Sent give: A0007 APPEND "Sent" (\Seen) {5}.
  return *tag + " APPEND \"" + quoted + "\" " + append_attributes(flags) + " {" + std::to_string(size) +
         "}\r\n";
}

std::optional<std::pair<std::uint32_t, std::vector<std::string>>> parse_appenduid_set(
    std::string_view line, std::size_t count) {
  const std::string upper = ascii::upper(line);
  const std::size_t at = upper.find("[APPENDUID ");
  if (at == std::string::npos) return std::nullopt;
  // Upper-casing ASCII keeps every position, so an offset found in the copy fits the original
  // line; 11 is the length of "[APPENDUID ".
  std::string_view rest = line.substr(at + 11);
  const std::size_t blank = rest.find(' ');
  const std::size_t close = rest.find(']');
  // The blank must come before the bracket: "[APPENDUID 5] done" has a validity but no UID set.
  if (blank == std::string_view::npos || close == std::string_view::npos || close < blank) {
    return std::nullopt;
  }
  const auto validity = uid_number(rest.substr(0, blank));
  if (!validity) return std::nullopt;
  // For "[APPENDUID 38 4:6,9]" and count 4, the validity is 38 and the set "4:6,9" becomes 4, 5,
  // 6, 9, in the order written.
  std::string_view set = rest.substr(blank + 1, close - blank - 1);
  std::vector<std::string> uids;
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    std::string_view range = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (comma != std::string_view::npos && set.empty()) return std::nullopt;  // "9,"
    const std::size_t colon = range.find(':');
    auto low = uid_number(range.substr(0, colon));
    auto high = colon == std::string_view::npos ? low : uid_number(range.substr(colon + 1));
    if (!low || !high) return std::nullopt;
    // A range may be written either way round; once ordered, the subtraction below cannot wrap.
    // With count 3 and no UID read yet, 4:6 has a difference of 2 and passes, while 4:7 has 3 and
    // is refused.
    if (*low > *high) std::swap(low, high);
    // A set that names more UIDs than messages is refused before it is spelt out.
    if (*high - *low >= count - uids.size()) return std::nullopt;
    // The counter has 64 bits because a 32-bit one would wrap to 0 after 4294967295 and the loop
    // would never end.
    for (std::uint64_t u = *low; u <= *high; ++u) uids.push_back(std::to_string(u));
  }
  // Too few UIDs are refused as well, since callers pair them with messages by position.
  if (uids.size() != count) return std::nullopt;
  return std::make_pair(*validity, std::move(uids));
}

std::optional<std::pair<std::uint32_t, std::string>> parse_appenduid(std::string_view line) {
  // One message appended: one UID, never a set of several.
  auto one = parse_appenduid_set(line, 1);
  if (!one) return std::nullopt;
  return std::make_pair(one->first, std::move(one->second.front()));
}

Result<ImapAppendResult> imap_append_message(ImapSession& session, std::string_view mailbox,
                                             const ImapAppendFlags& flags,
                                             std::string_view message, bool* literal_started) {
  *literal_started = false;
  std::string tag;
  CV_ASSIGN_OR_RETURN(std::string line,
                      imap_append_command_line(session, mailbox, flags, message.size(), &tag));
  CV_RETURN_IF_ERROR(write_bounded(session, line, "IMAP APPEND Header-Timeout"));
  // The server answers only once it has the whole command line, so the line must be out before the
  // first read.
  CV_RETURN_IF_ERROR(flush_bounded(session));

  // The continuation; untagged lines before it are passed over.
  std::string last_untagged;
  bool continued = false;
  // The limit keeps a server that sends endless untagged lines from holding the upload here.
  for (std::size_t i = 0; i < kAppendContinuationLines; ++i) {
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line(session));
    if (read.first == 0) return transport("IMAP-Verbindung vor APPEND-Fortsetzung abgebrochen");
    std::string_view text = read.second;
    if (starts_with(text, "*")) {
      last_untagged = std::string(trimmed(text));
      continue;
    }
    if (starts_with(text, "+")) {
      continued = true;
      break;
    }
    // A tagged line here ends the command before any message byte went out, so literal_started
    // stays false. Only a line with our tag counts in tagged_replies; other text is refused
    // uncounted.
    if (starts_with(text, tag)) ++session.tagged_replies;
    return refused("IMAP APPEND abgelehnt: " + std::string(trimmed(text)));
  }
  if (!continued) return refused("IMAP APPEND abgelehnt: " + last_untagged);

  // From here on the server may hold (part of) the message.
  *literal_started = true;
  // Each chunk is a write of its own with its own kImapWait, so the wait does not have to cover
  // the whole message. substr shortens the last chunk.
  for (std::size_t at = 0; at < message.size(); at += kAppendChunkBytes) {
    CV_RETURN_IF_ERROR(write_bounded(session, message.substr(at, kAppendChunkBytes),
                                     "IMAP APPEND Body-Timeout"));
  }
  // This line break ends the command and is not part of the announced size; without it the server
  // would go on waiting for the rest of the line.
  CV_RETURN_IF_ERROR(write_bounded(session, "\r\n", "IMAP APPEND CRLF-Timeout"));
  CV_RETURN_IF_ERROR(flush_bounded(session));

  for (std::size_t i = 0; i < kAppendResponseLines; ++i) {
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line(session));
    if (read.first == 0) return transport("IMAP-Verbindung bei APPEND abgebrochen");
    std::string_view text = read.second;
    if (is_tagged_status(text, tag, "OK")) {
      ++session.tagged_replies;
      ImapAppendResult result;
      // APPENDUID is optional. Without a usable one the upload still succeeds and the result keeps
      // its default UID fields.
      if (auto uid = parse_appenduid(text)) {
        result.uid_validity = uid->first;
        result.uid = std::move(uid->second);
      }
      return result;
    }
    if (is_tagged_status(text, tag, "NO") || is_tagged_status(text, tag, "BAD")) {
      ++session.tagged_replies;
      return refused("IMAP APPEND Fehler: " + std::string(trimmed(text)));
    }
  }
  // No tagged answer came within the limit, so the message may or may not be stored; the kind is
  // therefore kTransport, not kRefused.
  return transport("IMAP APPEND Antwort unvollständig");
}

// ImapAppendPipeline::send writes its literals as "{n+}" without waiting for "+", which a server
// must announce as LITERAL+.
bool imap_can_pipeline_append(const ImapSession& session) {
  return session.has_capability("LITERAL+");
}

// Needed before send is given more than one item; send itself does not ask.
bool imap_can_multiappend(const ImapSession& session) {
  return imap_can_pipeline_append(session) && session.has_capability("MULTIAPPEND");
}

namespace {

// Gathers a command's text and literal bytes into writes of up to kAppendChunkBytes, so
// that the small pieces between literals do not each become a write (and a TLS record) of
// their own, while a large literal goes out straight from the caller's buffer.
class ChunkWriter {
 public:
  explicit ChunkWriter(ImapSession& session) : session_(session) { buffer_.reserve(kChunk); }

  Status text(std::string_view bytes) { return put(bytes, false); }
  Status literal(std::string_view bytes) { return put(bytes, true); }
  Status finish() { return buffer_.empty() ? ok_status() : write_buffer(true); }
  // Whether any byte of a literal has been taken by the connection.
  bool literal_started() const { return literal_started_; }

 private:
  static constexpr std::size_t kChunk = kAppendChunkBytes;

  Status put(std::string_view bytes, bool is_literal) {
    while (!bytes.empty()) {
      // The direct path needs an empty buffer, or these bytes would overtake earlier ones. With 40
      // bytes waiting, a literal of two and a half chunks first fills the buffer, then sends one
      // chunk directly and leaves half a chunk plus 40 bytes buffered.
      if (buffer_.empty() && bytes.size() >= kChunk) {
        CV_RETURN_IF_ERROR(write(bytes.substr(0, kChunk), is_literal ? 0 : kNone,
                                 is_literal ? "IMAP APPEND Body-Timeout"
                                            : "IMAP APPEND Header-Timeout"));
        bytes.remove_prefix(kChunk);
        continue;
      }
      const std::size_t take = std::min(kChunk - buffer_.size(), bytes.size());
      // Only the first literal's offset is kept. Any write that gets past it has sent literal
      // bytes, whatever text or literals follow in the buffer.
      if (is_literal && literal_from_ == kNone) literal_from_ = buffer_.size();
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == kChunk) CV_RETURN_IF_ERROR(write_buffer(false));
    }
    return ok_status();
  }

  Status write_buffer(bool last) {
    // The timeout text depends on what the buffer holds: any literal byte makes it a body write,
    // and text alone is the closing line break only in the last write.
    const char* text = literal_from_ != kNone ? "IMAP APPEND Body-Timeout"
                       : last                 ? "IMAP APPEND CRLF-Timeout"
                                              : "IMAP APPEND Header-Timeout";
    Status s = write(buffer_, literal_from_, text);
    buffer_.clear();
    literal_from_ = kNone;
    return s;
  }

  // `literal_at`: where literal bytes begin in `bytes` (kNone: nowhere).
  Status write(std::string_view bytes, std::size_t literal_at, const char* timeout_text) {
    IoResult r = session_.stream().write_all(bytes, kImapWait);
    // Checked before the outcome, because a write that fails or times out may have sent a part.
    // With the literal at offset 40, 40 bytes sent are command text only; 41 include its first
    // byte.
    if (literal_at != kNone && r.bytes > literal_at) literal_started_ = true;
    if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
    if (r.outcome == IoOutcome::kTimedOut) return transport(timeout_text);
    if (r.outcome == IoOutcome::kFailed) return transport(r.error);
    return ok_status();
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  ImapSession& session_;
  std::string buffer_;
  std::size_t literal_from_ = kNone;
  bool literal_started_ = false;
};

// The tag of a line: its text up to the first blank.
std::string_view line_tag(std::string_view line) { return line.substr(0, line.find(' ')); }

}  // namespace

Result<std::string> ImapAppendPipeline::send(std::string_view mailbox,
                                             std::span<const ImapAppendItem> items,
                                             bool* literal_started) {
  // The caller must pass at least one item; an empty span would send a command with no message.
  assert(!items.empty());
  *literal_started = false;
  CV_ASSIGN_OR_RETURN(std::string quoted, imap_quote(mailbox));
  std::string tag = next_tag(session_);
  ChunkWriter writer(session_);
  Status written = [&]() -> Status {
    std::string head = tag + " APPEND \"" + quoted + "\"";
    for (const ImapAppendItem& item : items) {
      // Two messages of 10 and 20 bytes go out as the command with {10+}, 10 bytes, then " ()
      // {20+}" and 20 bytes. The leading blank separates each item from what came before, so head
      // can start empty after the first.
      head += " " + append_attributes(item.flags) + " {" + std::to_string(item.message.size()) + "+}\r\n";
      CV_RETURN_IF_ERROR(writer.text(head));
      head.clear();
      CV_RETURN_IF_ERROR(writer.literal(item.message));
    }
    CV_RETURN_IF_ERROR(writer.text("\r\n"));
    return writer.finish();
  }();
  *literal_started = writer.literal_started();
  // A failed send adds nothing to sent_, so next_answer will not wait for a command that was never
  // completed.
  if (!written.ok()) return std::move(written).error();
  // The message count is kept because one command gets one tagged answer, however many messages it
  // carried.
  sent_.push_back({tag, items.size()});
  return tag;
}

Status ImapAppendPipeline::take_line(std::string_view text) {
  const std::string_view tag = line_tag(text);
  for (const Sent& s : sent_) {
    // An answer is stored under its own tag even when older commands are still open. A tag that
    // already has an answer is not taken again and falls through to the count below.
    if (s.tag == tag && !answered_.count(s.tag) &&
        (is_tagged_status(text, s.tag, "OK") || is_tagged_status(text, s.tag, "NO") ||
         is_tagged_status(text, s.tag, "BAD"))) {
      ++session_.tagged_replies;
      answered_.emplace(s.tag, std::string(trimmed(text)));
      // The limit applies to the lines between two answers, so a long pipeline does not use it up
      // by its length alone.
      others_ = 0;
      return ok_status();
    }
  }
  // Untagged data (EXISTS of a selected mailbox, alerts) and lines of no command of ours.
  if (++others_ >= kAppendResponseLines) return transport("IMAP APPEND Antwort unvollständig");
  return ok_status();
}

// Takes in lines until the oldest command has its answer, or returns false when imap_read_line_now
// gives none. It removes nothing from the queue, so after true next_answer returns without
// reading.
Result<bool> ImapAppendPipeline::oldest_answered() {
  assert(!sent_.empty());
  while (!answered_.count(sent_.front().tag)) {
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line_now(session_));
    if (!read) return false;
    if (read->first == 0) return transport("IMAP-Verbindung bei APPEND abgebrochen");
    CV_RETURN_IF_ERROR(take_line(read->second));
  }
  return true;
}

Result<ImapAppendAnswer> ImapAppendPipeline::next_answer() {
  assert(!sent_.empty());
  // A copy, because pop_front destroys the entry while its tag and message count are still needed.
  const Sent oldest = sent_.front();
  while (!answered_.count(oldest.tag)) {
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line(session_));
    if (read.first == 0) return transport("IMAP-Verbindung bei APPEND abgebrochen");
    CV_RETURN_IF_ERROR(take_line(read.second));
  }
  sent_.pop_front();
  auto it = answered_.find(oldest.tag);
  const std::string line = std::move(it->second);
  answered_.erase(it);
  ImapAppendAnswer answer;
  answer.tag = oldest.tag;
  // A NO or BAD is carried in the answer's outcome, while a broken connection fails the call
  // itself. The caller can therefore go on to the next command after a refusal.
  if (!is_tagged_status(line, oldest.tag, "OK")) {
    answer.outcome = refused("IMAP APPEND Fehler: " + line);
    return answer;
  }
  std::vector<ImapAppendResult> results(oldest.messages);
  // The first UID belongs to the first message, and so on: for three messages "5:7" gives 5, 6 and
  // 7. If the set does not fit the count, all results stay without UIDs, but the upload still
  // counts as done.
  if (auto uids = parse_appenduid_set(line, oldest.messages)) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      results[i].uid_validity = uids->first;
      results[i].uid = std::move(uids->second[i]);
    }
  }
  answer.outcome = std::move(results);
  return answer;
}

}  // namespace corvane::net::imap
