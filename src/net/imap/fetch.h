// Reading messages and their flags over a selected mailbox: the flags of a sequence range
// in one FETCH, and one whole message by UID with its own limits.
//
// Both run on a session the caller owns, with a mailbox selected. A failure other than a
// refusal (kRefused) or a refused argument (kLocal) leaves the protocol state unknown (a
// literal may be half read): the caller must drop the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/imap/session.h"

namespace corvane::net::imap {

// Bounds of one message fetch.
inline constexpr std::uint64_t kMaxMessageBytes = 52428800;
inline constexpr std::size_t kMaxFetchLines = 4096;
inline constexpr auto kLiteralWait = std::chrono::seconds(25);

inline constexpr const char* kFetchLineLimitText = "IMAP FETCH Antwort überschreitet Zeilenlimit";
inline constexpr const char* kFetchClosedText = "IMAP closed during FETCH";
inline constexpr const char* kLiteralTimeoutText = "IMAP FETCH Literal Timeout";

struct ImapFlagEntry {
  std::string uid;  // one or more ASCII digits
  bool seen = false;
  bool flagged = false;
  friend bool operator==(const ImapFlagEntry&, const ImapFlagEntry&) = default;
};

// The UID item of an untagged FETCH line (any letter case): the digits after the first
// "UID " that starts an item; nothing for other lines or a FETCH without UID.
std::optional<std::string> fetch_line_uid(std::string_view line);

// One untagged FETCH line as a flag entry; nothing when it has no UID. Pure.
std::optional<ImapFlagEntry> parse_imap_flag_line(std::string_view line);

// "FETCH <first>:<last> (UID FLAGS)"; the entries in the server's order. A tagged NO or
// BAD fails with the session's refusal text.
Result<std::vector<ImapFlagEntry>> fetch_imap_flags(ImapSession& session, std::uint64_t first,
                                                    std::uint64_t last);

// The flags of the given UIDs whose modification sequence is above `changed_since`
// ("UID FETCH <set> (UID FLAGS) (CHANGEDSINCE n)", RFC 7162); only for a server with
// CONDSTORE enabled. UIDs that are gone are simply not answered.
Result<std::vector<ImapFlagEntry>> fetch_imap_flags_changed_since(
    ImapSession& session, const std::vector<std::uint64_t>& uids, std::uint64_t changed_since);

// "ENABLE CONDSTORE" when the server announces CONDSTORE (and ENABLE): SELECT then reports
// HIGHESTMODSEQ. True when it was enabled; a refusal only leaves it off.
bool imap_enable_condstore(ImapSession& session);

struct FetchedMessage {
  std::string raw;  // the message's bytes; empty when the server sent none
  bool seen = false;
  bool flagged = false;
};

// "UID FETCH <uid> (FLAGS BODY.PEEK[])", leaving \Seen alone on the server. Only the
// FETCH responses that name this UID count: their flags are set (never cleared) and the
// last literal among them is the message; unsolicited FETCH responses for other messages
// are read past. Failures:
//   "Ungültige IMAP-UID abgelehnt" (nothing sent) unless the UID is 1 to 20 digits;
//   "IMAP FETCH Antwort überschreitet Zeilenlimit" at the 4097th line of the answer;
//   "IMAP Nachricht überschreitet Maximalgröße (<n> Bytes)" for a literal above
//     52,428,800 bytes (nothing of it is read);
//   "IMAP FETCH Literal Timeout" when 25 s pass without any byte of a literal arriving;
//   "IMAP closed during FETCH" at the end of the stream;
//   "IMAP FETCH failed: <tagged line>" for a tagged reply other than OK;
//   the session's line and read texts.
Result<FetchedMessage> fetch_imap_message(ImapSession& session, std::string_view uid);

// Whether a failure of fetch_imap_message belongs to that one message (too large, a
// literal that stopped coming, an answer too long or refused, an invalid UID) rather than
// to the connection (closed, read failures, a cancelled wait). Such a message is skipped
// and the next one fetched, after a fresh connection where the failure breaks the session.
bool is_message_fetch_failure(const Error& error);

// "IMAP Nachricht überschreitet Maximalgröße (<n> Bytes)".
std::string message_too_large_text(std::string_view size);

}  // namespace corvane::net::imap
