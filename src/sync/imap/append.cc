/*
 * Appends one message over an open IMAP session in two phases: the command line announces the
 * size, and the message bytes follow only once the server has answered with "+". The tag made for
 * the command line is what the final answer is matched against, so both phases belong to the same
 * call. Stalled writes and lost connections end as transport errors, negative answers as refusals,
 * and a stop as a cancellation. On success the server's tagged OK is also searched for the UID of
 * the new message.
 */
#include "sync/imap/append.h"

#include <charconv>
#include <utility>

#include "sync/imap/stream.h"

namespace corvane::sync::imap {
namespace {

Error transport(std::string text) { return Error::message(std::move(text), ErrorKind::kTransport); }
Error refused(std::string text) { return Error::message(std::move(text), ErrorKind::kRefused); }

// Returns a view into `s`, so callers copy it before the line goes away; it takes the line end off
// server text quoted in errors.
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
  // A stop stays a cancellation and gets no transport text; flush_bounded keeps the same
  // distinction.
  if (r.outcome == IoOutcome::kStopped) return Error::cancelled();
  if (r.outcome == IoOutcome::kTimedOut) return transport(timeout_text);
  if (r.outcome == IoOutcome::kFailed) return transport(r.error);
  return ok_status();
}

// Writes go straight to the socket; the flush is the session layer's, kept so that a
// buffered stream would report its own timeout text here.
Status flush_bounded(ImapSession& session) {
  Status s = imap_flush_deadline(session);
  if (!s.ok() && s.error().kind() != ErrorKind::kCancelled) {
    return transport("IMAP APPEND Flush-Timeout");
  }
  return s;
}

// Only the line's letters are folded, so `word` must be passed in upper case, while the tag has to
// match exactly. With tag "A0007" and word "OK", "A0007 ok done" matches and "A0007 OKAY" does
// not.
bool is_tagged_status(std::string_view line, std::string_view tag, std::string_view word) {
  if (!starts_with(line, tag)) return false;
  std::string_view rest = line.substr(tag.size());
  if (rest.size() < word.size() + 1 || rest[0] != ' ') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = rest[1 + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  // The size test comes first because the line may end right after the word, where the next index
  // would be out of range.
  return rest.size() == word.size() + 1 || rest[word.size() + 1] == ' ' ||
         rest[word.size() + 1] == '\r' || rest[word.size() + 1] == '\n';
}

}  // namespace

Result<std::string> imap_append_command_line(ImapSession& session, std::string_view mailbox,
                                             const ImapAppendFlags& flags, std::size_t size,
                                             std::string* tag) {
  // Quoting comes before the counter moves, so a mailbox name that is refused uses up no tag.
  CV_ASSIGN_OR_RETURN(std::string quoted, imap_quote(mailbox));
  ++session.tag_counter;
  std::string digits = std::to_string(session.tag_counter);
  // Pads to at least four digits and never cuts: 7 gives "A0007", 12345 gives "A12345".
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  *tag = "A" + digits;
  std::string flag_list;
  if (flags.seen) flag_list = "\\Seen";
  if (flags.flagged) flag_list += flag_list.empty() ? "\\Flagged" : " \\Flagged";
  return *tag + " APPEND \"" + quoted + "\" (" + flag_list + ") {" + std::to_string(size) +
         "}\r\n";
}

std::optional<std::pair<std::uint32_t, std::string>> parse_appenduid(std::string_view line) {
  // The code's keyword in any letter case.
  std::string upper(line);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::size_t at = upper.find("[APPENDUID ");
  if (at == std::string::npos) return std::nullopt;
  // Folding replaces byte for byte, so an offset found in `upper` also holds in `line`; 11 is the
  // length of the keyword with its bracket and blank. In "A0007 OK [APPENDUID 38505 3955] done"
  // the keyword is at 9, and the rest splits into "38505" and "3955".
  std::string_view rest = line.substr(at + 11);
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view validity_text = rest.substr(0, blank);
  rest.remove_prefix(blank + 1);
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view uid = rest.substr(0, close);
  std::uint32_t validity = 0;
  auto [end, ec] = std::from_chars(validity_text.data(),
                                   validity_text.data() + validity_text.size(), validity);
  // from_chars stops quietly at the first non-digit, so the end pointer must be checked too;
  // overflow shows in `ec`.
  if (ec != std::errc() || end != validity_text.data() + validity_text.size() || validity == 0) {
    return std::nullopt;
  }
  // One message appended: one UID, never a set; 1 to 10 digits within 32 bits.
  std::uint32_t uid_value = 0;
  // A set such as "3955:3957" stops at the colon and yields nothing.
  auto [uend, uec] = std::from_chars(uid.data(), uid.data() + uid.size(), uid_value);
  if (uec != std::errc() || uend != uid.data() + uid.size() || uid_value == 0) return std::nullopt;
  return std::make_pair(validity, std::to_string(uid_value));
}

Result<ImapAppendResult> imap_append_message(ImapSession& session, std::string_view mailbox,
                                             const ImapAppendFlags& flags,
                                             std::string_view message, bool* literal_started) {
  *literal_started = false;
  std::string tag;
  CV_ASSIGN_OR_RETURN(std::string line,
                      imap_append_command_line(session, mailbox, flags, message.size(), &tag));
  CV_RETURN_IF_ERROR(write_bounded(session, line, "IMAP APPEND Header-Timeout"));
  CV_RETURN_IF_ERROR(flush_bounded(session));

  // The continuation; untagged lines before it are passed over.
  std::string last_untagged;
  bool continued = false;
  // The bound keeps a server that sends untagged lines without end from holding the call forever.
  for (std::size_t i = 0; i < kAppendContinuationLines; ++i) {
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line(session));
    if (read.first == 0) return transport("IMAP-Verbindung vor APPEND-Fortsetzung abgebrochen");
    std::string_view text = read.second;
    if (starts_with(text, "*")) {
      // Copied because `text` is only a view of the line just read, and the text may be needed
      // after the loop.
      last_untagged = std::string(trimmed(text));
      continue;
    }
    if (starts_with(text, "+")) {
      continued = true;
      break;
    }
    // Any line that is neither untagged nor a continuation ends the attempt as refused, but only
    // one with our tag counts as a tagged reply.
    if (starts_with(text, tag)) ++session.tagged_replies;
    return refused("IMAP APPEND abgelehnt: " + std::string(trimmed(text)));
  }
  if (!continued) return refused("IMAP APPEND abgelehnt: " + last_untagged);

  // From here on the server may hold (part of) the message.
  *literal_started = true;
  // substr shortens the last chunk by itself: 600000 bytes go out as 262144, 262144 and 75712. An
  // empty message writes nothing here.
  for (std::size_t at = 0; at < message.size(); at += kAppendChunkBytes) {
    CV_RETURN_IF_ERROR(write_bounded(session, message.substr(at, kAppendChunkBytes),
                                     "IMAP APPEND Body-Timeout"));
  }
  // Ends the command after the literal; these two bytes are not part of the announced size.
  CV_RETURN_IF_ERROR(write_bounded(session, "\r\n", "IMAP APPEND CRLF-Timeout"));
  CV_RETURN_IF_ERROR(flush_bounded(session));

  // Lines other than our tagged OK, NO or BAD are passed over, up to the limit.
  for (std::size_t i = 0; i < kAppendResponseLines; ++i) {
    CV_ASSIGN_OR_RETURN(auto read, imap_read_line(session));
    if (read.first == 0) return transport("IMAP-Verbindung bei APPEND abgebrochen");
    std::string_view text = read.second;
    if (is_tagged_status(text, tag, "OK")) {
      ++session.tagged_replies;
      ImapAppendResult result;
      // An OK without a usable code is still a success; both result fields then stay empty.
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
  // No tagged answer came within the limit, so whether the message was stored is unknown; hence a
  // transport error and not a refusal.
  return transport("IMAP APPEND Antwort unvollständig");
}

}  // namespace corvane::sync::imap
