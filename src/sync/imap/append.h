// APPEND of one whole message into a mailbox, as a synchronising literal written in
// chunks: every wait of a write, and of each line read, is bounded by 25 s without
// progress, so a large message on a slow link goes through as long as bytes keep moving.
// A server with UIDPLUS names the new message in "[APPENDUID <validity> <uid>]".
//
// Blocking; runs on a logged-in session owned by the caller. Failures carry the fixed
// German texts below; after any failure the session's protocol state cannot be trusted.
// `literal_started` tells the caller whether any byte of the message may have reached the
// server: an attempt that failed before it can be repeated without risking a second copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sync/imap/session.h"

namespace corvane::sync::imap {

inline constexpr std::size_t kAppendContinuationLines = 64;
inline constexpr std::size_t kAppendResponseLines = 256;
inline constexpr std::size_t kAppendChunkBytes = 256 * 1024;

struct ImapAppendFlags {
  bool seen = false;
  bool flagged = false;
};

struct ImapAppendResult {
  // From the tagged OK's APPENDUID code; nothing without UIDPLUS.
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> uid;
};

// "<tag> APPEND "<mailbox>" (<flags>) {<n>}" with the session's next tag (flags "\Seen",
// "\Flagged" in this order, separated by one blank).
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

}  // namespace corvane::sync::imap
