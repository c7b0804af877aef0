// APPEND of one whole message into a mailbox, as a synchronising literal written in
// chunks: every wait of a write, and of each line read, is bounded by 25 s without
// progress, so a large message on a slow link goes through as long as bytes keep moving.
// A server with UIDPLUS names the new message in "[APPENDUID <validity> <uid>]".
//
// Blocking; runs on a logged-in session owned by the caller. Failures carry the fixed
// German texts below; after any failure the session's protocol state cannot be trusted.
// `literal_started` tells the caller whether any byte of the message may have reached the
// server: an attempt that failed before it can be repeated without risking a second copy.
//
// ImapAppendPipeline is the faster road where the server announced LITERAL+: the
// literals are non-synchronising, so a command goes out whole without waiting for "+",
// and further commands follow before the earlier ones are answered; their tagged answers
// are matched by tag and handed out in the order the commands were sent. Where the server
// also announced MULTIAPPEND, one command carries several messages of one mailbox, which
// the server stores all or none (a server commits each command once, so this is where
// the time goes on a server that syncs every commit to disk).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/imap/session.h"

namespace corvane::net::imap {

inline constexpr std::size_t kAppendContinuationLines = 64;
inline constexpr std::size_t kAppendResponseLines = 256;
inline constexpr std::size_t kAppendChunkBytes = 256 * 1024;

struct ImapAppendFlags {
  bool seen = false;
  bool flagged = false;
  // The message's date as APPEND's date-time (its INTERNALDATE, which clients sort by
  // as the arrival); nothing lets the server take the time of the APPEND.
  std::optional<std::int64_t> internal_date;  // Unix seconds
};

// APPEND's date-time ("dd-Mon-yyyy hh:mm:ss +0000", UTC) of Unix seconds; nothing outside
// the years 1 to 9999.
std::optional<std::string> imap_date_time(std::int64_t unix_seconds);

struct ImapAppendResult {
  // From the tagged OK's APPENDUID code; nothing without UIDPLUS.
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> uid;
};

// "<tag> APPEND "<mailbox>" (<flags>) "<date-time>" {<n>}" with the session's next tag
// (flags "\Seen", "\Flagged" in this order, separated by one blank; the date-time only
// when the flags carry one).
Result<std::string> imap_append_command_line(ImapSession& session, std::string_view mailbox,
                                             const ImapAppendFlags& flags, std::size_t size,
                                             std::string* tag);

// The (validity, uid) of a "[APPENDUID <validity> <uid>]" code in the line; nothing when
// the line has none or the numbers are not valid.
std::optional<std::pair<std::uint32_t, std::string>> parse_appenduid(std::string_view line);

// Appends `message` to `mailbox` (a server name). Texts: "IMAP APPEND Header-Timeout",
// "IMAP APPEND Flush-Timeout", "IMAP APPEND Body-Timeout", "IMAP APPEND CRLF-Timeout",
// "IMAP APPEND abgelehnt: {line}" (no continuation), "IMAP-Verbindung vor
// APPEND-Fortsetzung abgebrochen", "IMAP APPEND Fehler: {line}" (tagged NO or BAD after
// the literal), "IMAP-Verbindung bei APPEND abgebrochen", "IMAP APPEND Antwort
// unvollständig"; the quoting refusal of imap_quote; the stream's own texts.
Result<ImapAppendResult> imap_append_message(ImapSession& session, std::string_view mailbox,
                                             const ImapAppendFlags& flags,
                                             std::string_view message, bool* literal_started);

// The (validity, uids) of a "[APPENDUID <validity> <uid-set>]" code naming exactly `count`
// UIDs (ranges counted from the low end up); nothing when the line has none, a number is
// not valid or the set names another number of UIDs.
std::optional<std::pair<std::uint32_t, std::vector<std::string>>> parse_appenduid_set(
    std::string_view line, std::size_t count);

// Whether the session may use ImapAppendPipeline (LITERAL+), and whether one command of it
// may carry several messages (MULTIAPPEND as well).
bool imap_can_pipeline_append(const ImapSession& session);
bool imap_can_multiappend(const ImapSession& session);

struct ImapAppendItem {
  std::string_view message;  // kept alive by the caller until the command is answered
  ImapAppendFlags flags;
};

struct ImapAppendAnswer {
  std::string tag;
  // One result per message of the command, in order; the UIDs only when the tagged OK
  // named as many as there were messages. A tagged NO or BAD: "IMAP APPEND Fehler: {line}"
  // (kRefused), and the server stored none of the command's messages.
  Result<std::vector<ImapAppendResult>> outcome = std::vector<ImapAppendResult>();
};

// APPEND commands in flight on one logged-in session that the caller owns and that
// outlives this object; the caller decides how many to send before reading answers (the
// answers are small, so the socket's buffers hold those of any sensible number).
// Blocking, not thread-safe. After any failure the session's state cannot be trusted, and
// the outcome of every command still in flight is unknown: the server may hold its
// messages or not.
class ImapAppendPipeline {
 public:
  explicit ImapAppendPipeline(ImapSession& session) : session_(session) {}

  // Sends "<tag> APPEND "<mailbox>" (<flags>) ["<date-time>"] {<n>+}" with the first
  // message, " (<flags>) ["<date-time>"] {<n>+}" with each further one (several need MULTIAPPEND), and CR LF; written in chunks
  // of 256 KiB, each wait bounded by 25 s without progress ("IMAP APPEND Header-Timeout",
  // "IMAP APPEND Body-Timeout", "IMAP APPEND CRLF-Timeout"). Returns the tag.
  // `literal_started` tells whether any byte of a message may have reached the server.
  Result<std::string> send(std::string_view mailbox, std::span<const ImapAppendItem> items,
                           bool* literal_started);
  std::size_t in_flight() const { return sent_.size(); }
  // The answer of the oldest command in flight, reading until it has come; answers of
  // later commands read on the way are kept for their turn. Failures (every command in
  // flight is then of unknown outcome): "IMAP-Verbindung bei APPEND abgebrochen", "IMAP
  // APPEND Antwort unvollständig" (256 lines without an answer of ours), the session's read
  // texts. Requires in_flight() > 0.
  Result<ImapAppendAnswer> next_answer();
  // Whether the oldest command's answer is in, reading only what has arrived already;
  // next_answer then returns it without waiting. Failures as for next_answer.
  Result<bool> oldest_answered();

 private:
  struct Sent {
    std::string tag;
    std::size_t messages = 0;
  };
  // Takes one line from the server: an answer of a command in flight is kept.
  Status take_line(std::string_view text);

  ImapSession& session_;
  std::deque<Sent> sent_;
  std::map<std::string, std::string> answered_;  // tag -> its tagged line, trimmed
  std::size_t others_ = 0;  // lines since the last answer of ours
};

}  // namespace corvane::net::imap
