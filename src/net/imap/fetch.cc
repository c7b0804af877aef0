/*
 * Fetches flags in bulk and single messages by UID, turning the server's untagged FETCH lines into
 * entries. Flag queries go through imap_command, and parse_imap_flag_line picks the lines that
 * name a UID. A whole message needs its own read loop, because its body arrives as raw bytes
 * between lines: the loop reads a line, then the bytes that line announces, and goes on until the
 * tagged reply. Parser and stream share the incoming bytes, so a literal takes what the parser
 * holds before it reads from the stream.
 */
#include "net/imap/fetch.h"

#include <algorithm>
#include <cctype>

#include "core/ascii.h"
#include "net/imap/messages.h"
#include "net/imap/stream.h"

namespace corvane::net::imap {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Pads to at least four digits and never cuts: 7 gives "A0007", 12345 gives "A12345".
std::string make_tag(std::uint32_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "A" + digits;
}

Error transport(std::string text) { return Error::message(std::move(text), ErrorKind::kTransport); }

// Whether a lower-cased line is an untagged FETCH response ("* <n> fetch ...").
bool is_fetch_line(std::string_view lowered) {
  if (lowered.substr(0, 2) != "* ") return false;
  std::string_view rest = lowered.substr(2);
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  // A sequence number is required, so "* ok fetch done" is not taken for a FETCH response.
  if (digits == 0) return false;
  rest = rest.substr(digits);
  return rest.substr(0, 7) == " fetch " || rest.substr(0, 7) == " fetch(";
}

// The size announced by a line that ends in "{n}" (a leading "+" allowed): the digits as
// text, or nothing when the line announces no literal.
std::optional<std::string> announced_size(std::string_view line) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Drops both braces: "body[] {2048}" leaves "2048". The line ends in '}', so the '{' found lies
  // before it and the length cannot go below zero.
  std::string_view number = line.substr(open + 1, line.size() - open - 2);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), is_digit)) return std::nullopt;
  return std::string(number);
}

// Reads exactly n raw bytes after a literal announcement: first what the parser holds,
// then from the stream. The deadline counts from the last bytes that arrived, so a large
// message on a slow line still comes as long as it keeps coming.
Status read_literal(ImapSession& session, std::size_t n, std::string* out) {
  out->assign(n, '\0');
  std::string_view held = session.parser().pending();
  std::size_t got = std::min(n, held.size());
  // The held bytes are copied out before consume() releases them. With n = 1000 and 300 bytes
  // held, 700 are left for the stream.
  std::copy_n(held.data(), got, out->data());
  session.parser().consume(got);
  runtime::Clock& clock = session.clock();
  auto deadline = clock.now() + kLiteralWait;
  while (got < n) {
    const auto now = clock.now();
    if (now >= deadline) return transport(kLiteralTimeoutText).with_code(ErrorCode::kImapLiteralTimeout);
    // Asks for no more than the literal still lacks; what follows it belongs to the next line and
    // has to reach the parser.
    IoResult r = session.stream().read_some(out->data() + got, n - got, deadline - now);
    if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
    if (r.outcome == IoOutcome::kTimedOut) {
      return transport(kLiteralTimeoutText).with_code(ErrorCode::kImapLiteralTimeout);
    }
    if (r.outcome == IoOutcome::kFailed) return transport(r.error);
    if (r.bytes == 0) return transport(kFetchClosedText);
    got += r.bytes;
    // Restarted after every read that brought bytes, so the limit is on silence and not on the
    // total time.
    deadline = clock.now() + kLiteralWait;
  }
  return ok_status();
}

}  // namespace

std::string message_too_large_text(std::string_view size) {
  return "IMAP Nachricht überschreitet Maximalgröße (" + std::string(size) + " Bytes)";
}

bool is_message_fetch_failure(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kMalformed:
    case ErrorKind::kRefused:
    case ErrorKind::kLocal:
      return true;
    case ErrorKind::kTransport:
      // A stalled literal has the transport kind like a lost connection, so only its code shows
      // that the failure belongs to this one message.
      return error.code() == ErrorCode::kImapLiteralTimeout;
    case ErrorKind::kCancelled:
      return false;
  }
  return false;
}

std::optional<std::string> fetch_line_uid(std::string_view line) {
  const std::string lowered = ascii::lower(line);
  if (!is_fetch_line(lowered)) return std::nullopt;
  for (std::size_t at = lowered.find("uid "); at != std::string::npos;
       at = lowered.find("uid ", at + 1)) {
    // "UID" as an item of its own, not the end of another word.
    if (at > 0 && lowered[at - 1] != '(' && lowered[at - 1] != ' ') continue;
    std::size_t end = at + 4;
    while (end < lowered.size() && is_digit(lowered[end])) ++end;
    // An item without digits ends the search; later hits are not tried.
    if (end == at + 4) return std::nullopt;
    return lowered.substr(at + 4, end - at - 4);
  }
  return std::nullopt;
}

std::optional<ImapFlagEntry> parse_imap_flag_line(std::string_view line) {
  std::optional<std::string> uid = fetch_line_uid(line);
  if (!uid) return std::nullopt;
  const std::string lowered = ascii::lower(line);
  return ImapFlagEntry{*std::move(uid), lowered.find("\\seen") != std::string::npos,
                       lowered.find("\\flagged") != std::string::npos};
}

Result<std::vector<ImapFlagEntry>> fetch_imap_flags(ImapSession& session, std::uint64_t first,
                                                    std::uint64_t last) {
  CV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                      imap_command(session, "FETCH " + std::to_string(first) + ":" +
                                                std::to_string(last) + " (UID FLAGS)"));
  std::vector<ImapFlagEntry> entries;
  entries.reserve(lines.size());
  for (const std::string& line : lines) {
    // Lines that are no FETCH response, or that carry no UID, are dropped, so there may be fewer
    // entries than lines.
    if (auto entry = parse_imap_flag_line(line)) entries.push_back(*std::move(entry));
  }
  return entries;
}

Result<std::vector<ImapFlagEntry>> fetch_imap_flags_changed_since(
    ImapSession& session, const std::vector<std::uint64_t>& uids, std::uint64_t changed_since) {
  // UIDs are asked for in parts to bound the length of each command: 12,000 go out as 5,000, 5,000
  // and 2,000. An empty list sends nothing, and a failing part discards the entries gathered
  // before it.
  std::vector<ImapFlagEntry> entries;
  constexpr std::size_t kPart = 5000;
  for (std::size_t at = 0; at < uids.size(); at += kPart) {
    const std::vector<std::uint64_t> part(uids.begin() + at,
                                          uids.begin() + std::min(uids.size(), at + kPart));
    CV_ASSIGN_OR_RETURN(std::vector<std::string> lines,
                        imap_command(session, "UID FETCH " + imap_uid_set(part) +
                                                  " (UID FLAGS) (CHANGEDSINCE " +
                                                  std::to_string(changed_since) + ")"));
    for (const std::string& line : lines) {
      if (auto entry = parse_imap_flag_line(line)) entries.push_back(*std::move(entry));
    }
  }
  return entries;
}

bool imap_enable_condstore(ImapSession& session) {
  // False covers both a missing capability, where nothing is sent, and a command that failed.
  if (!session.has_capability("CONDSTORE") || !session.has_capability("ENABLE")) return false;
  auto r = imap_command(session, "ENABLE CONDSTORE");
  return r.ok();
}

Result<FetchedMessage> fetch_imap_message(ImapSession& session, std::string_view uid) {
  CV_RETURN_IF_ERROR(check_imap_uid(uid));
  // Counted up only after the UID has passed its check, so a refused one uses no tag.
  ++session.tag_counter;
  const std::string tag = make_tag(session.tag_counter);
  const std::string tag_prefix = tag + " ";
  CV_RETURN_IF_ERROR(imap_write_command(
      session, tag, "UID FETCH " + std::string(uid) + " (FLAGS BODY.PEEK[])"));

  FetchedMessage out;
  // The response being read: its text without literal data, lower-cased, and its last
  // literal. Whether it is about our message is known only once it has ended, since the
  // UID item may come after the body.
  bool in_response = false;
  bool literals_allowed = false;
  std::string text;
  std::optional<std::string> literal;
  // Runs at the end of each response and keeps its flags and literal only if it named our UID. The
  // state is cleared either way, so another message's body cannot carry over into the next
  // response.
  auto finish_response = [&] {
    if (in_response && fetch_line_uid(text) == std::string(uid)) {
      if (text.find("\\seen") != std::string::npos) out.seen = true;
      if (text.find("\\flagged") != std::string::npos) out.flagged = true;
      if (literal) out.raw = *std::move(literal);
    }
    in_response = false;
    text.clear();
    literal.reset();
  };

  for (std::size_t lines = 1;; ++lines) {
    if (lines > kMaxFetchLines) return Error::message(kFetchLineLimitText, ErrorKind::kMalformed);
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line(session));
    if (read.first == 0) return transport(kFetchClosedText);
    const std::string& line = read.second;
    // Tested before the line is added to the text. A response is still open here only if the
    // tagged line comes straight after a literal.
    if (line.compare(0, tag_prefix.size(), tag_prefix) == 0) {
      finish_response();
      ++session.tagged_replies;
      const std::string status = ascii::lower(std::string_view(line).substr(tag_prefix.size(), 2));
      if (status == "ok") return out;
      return Error::message("IMAP FETCH failed: " + std::string(trim(line)), ErrorKind::kRefused);
    }
    if (!in_response) {
      in_response = true;
      // Decided by the first line and kept for the whole response; where it is false, a line
      // ending in "{5}" is plain text and no bytes are taken after it.
      literals_allowed = response_may_carry_literals(line);
    }
    // Literal bytes never enter this text, so a mail body containing "\Seen" or "UID 9" cannot
    // change the flags or the match.
    text += ascii::lower(line);
    std::optional<std::string> size_text = literals_allowed ? announced_size(line) : std::nullopt;
    if (!size_text) {
      finish_response();
      continue;
    }
    // More than 20 digits cannot be a size within the bound either.
    std::uint64_t size = 0;
    bool too_large = size_text->size() > 19;
    if (!too_large) {
      // At most 19 digits get here, which always fit in 64 bits, so the conversion cannot
      // overflow.
      size = std::stoull(*size_text);
      too_large = size > kMaxMessageBytes;
    }
    // Must come before read_literal, which allocates the full announced size at once.
    if (too_large) {
      return Error::message(message_too_large_text(*size_text), ErrorKind::kMalformed);
    }
    std::string data;
    CV_RETURN_IF_ERROR(read_literal(session, static_cast<std::size_t>(size), &data));
    // The response stays open: the next line continues it, as in "* 3 FETCH (BODY[] {5}", five
    // bytes, then " UID 57)". A further literal would replace this one.
    literal = std::move(data);
  }
}

}  // namespace corvane::net::imap
