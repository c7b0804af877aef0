// Changes of single messages on an IMAP server, addressed by mailbox server name and UID:
// one system flag, deletion, and moving with a COPY fallback for servers without MOVE.
//
// Deletion and the move fallback expunge only the message itself where the server offers
// UIDPLUS (UID EXPUNGE); a plain EXPUNGE, which would also remove messages that another
// client marked \Deleted, is used only without it.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"

namespace corvane::net::imap {

// "Ungültige IMAP-UID abgelehnt" unless 1 to 20 ASCII digits.
Status check_imap_uid(std::string_view uid);
// "Ungültiges IMAP-Flag" unless exactly \Seen, \Flagged, \Deleted or \Answered.
Status check_imap_flag(std::string_view flag);

// UID STORE <uid> +FLAGS.SILENT (<flag>) (or -FLAGS.SILENT) on the selected mailbox.
Status imap_store_flags(ImapSession& session, std::string_view uid, std::string_view flag,
                        bool add);

// Flags the message \Deleted and expunges it; the expunge's own outcome is not examined.
Status imap_delete_message(ImapSessionPool& pool, const ImapAccount& account,
                           std::string_view mailbox, std::string_view uid,
                           std::stop_token stop = {});

// Moves the message; returns its UID in the target mailbox when the server reports it
// (COPYUID), nothing otherwise. A refused MOVE falls back to COPY, \Deleted and expunge;
// the result is then that of the fallback.
Result<std::optional<std::string>> imap_move_message(ImapSessionPool& pool,
                                                     const ImapAccount& account,
                                                     std::string_view source,
                                                     std::string_view uid,
                                                     std::string_view target,
                                                     std::stop_token stop = {});

// Write-backs that address messages by UID in a mailbox whose UIDVALIDITY the caller
// remembers. Each selects the mailbox anew (the answer carries the UIDVALIDITY) and, when
// `expected_validity` is given and the server reports another value, sends nothing more and
// fails with kUidValidityChangedText: the UIDs the caller holds name other messages now.
inline constexpr const char* kUidValidityChangedText =
    "IMAP-Ordner wurde neu angelegt (UIDVALIDITY geändert)";
bool is_uid_validity_changed(const Error& error);

struct UidFlagChange {
  std::optional<bool> seen;     // \Seen added (true) or removed (false); absent: untouched
  std::optional<bool> flagged;  // \Flagged the same way
};
// \Seen first, then \Flagged; a failure skips the rest.
Status imap_store_flags_checked(ImapSessionPool& pool, const ImapAccount& account,
                                std::string_view mailbox,
                                std::optional<std::uint32_t> expected_validity,
                                std::string_view uid, const UidFlagChange& change,
                                std::stop_token stop = {});
// imap_delete_message with the UIDVALIDITY check.
Status imap_delete_message_checked(ImapSessionPool& pool, const ImapAccount& account,
                                   std::string_view mailbox,
                                   std::optional<std::uint32_t> expected_validity,
                                   std::string_view uid, std::stop_token stop = {});
// imap_move_message with the UIDVALIDITY check of the source.
Result<std::optional<std::string>> imap_move_message_checked(
    ImapSessionPool& pool, const ImapAccount& account, std::string_view source,
    std::optional<std::uint32_t> expected_validity, std::string_view uid,
    std::string_view target, std::stop_token stop = {});

// The UID of the message whose Message-ID header is `message_id` in `mailbox` (the last
// one when several match), or nothing. A message id with control characters finds nothing.
Result<std::optional<std::string>> imap_find_uid_by_message_id(ImapSessionPool& pool,
                                                               const ImapAccount& account,
                                                               std::string_view mailbox,
                                                               std::string_view message_id,
                                                               std::stop_token stop = {});

// Whether the selected mailbox holds a message with this UID ("UID SEARCH UID <uid>").
// "Ungültige IMAP-UID abgelehnt" (nothing sent) unless the UID is 1 to 20 digits.
Result<bool> imap_uid_exists(ImapSession& session, std::string_view uid);

// A UID set for commands: ascending runs joined as "a:b", items separated by commas.
// Pure; `uids` need not be sorted, duplicates count once.
std::string imap_uid_set(std::vector<std::uint64_t> uids);

// Which of `uids` the selected mailbox still holds ("UID SEARCH UID <set>"; large sets
// go in parts of a few thousand UIDs, so that no answer line grows past its bound).
Result<std::vector<std::uint64_t>> imap_existing_uids(ImapSession& session,
                                                      const std::vector<std::uint64_t>& uids);

// Adds `flag` to every message of the mailbox ("STORE 1:*"), also to those the caller
// never saw (kept for changes queued before their highest UID was recorded), and with `expunge` sends EXPUNGE after it. Nothing is sent after a SELECT that
// reports no message. A failed checkout or SELECT fails, and so does a STORE or EXPUNGE
// that the server refuses or whose answer does not come.
Status imap_flag_whole_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                               std::string_view mailbox, std::string_view flag, bool expunge,
                               std::stop_token stop = {});

// Adds `flag` to the messages with UIDs 1 to `max_uid` ("UID STORE 1:<max>"), none above
// it (those arrived after the caller last looked), and with `expunge` removes them: "UID
// EXPUNGE 1:<max>" with UIDPLUS, else a plain EXPUNGE, which is refused beforehand when a
// message above `max_uid` is marked \Deleted too. A SELECT whose UIDVALIDITY differs from
// `expected_validity` fails with kImapUidValidityChanged and sends nothing; so does nothing
// when `max_uid` is 0 or the mailbox is empty.
Status imap_flag_uids_up_to(ImapSessionPool& pool, const ImapAccount& account,
                            std::string_view mailbox,
                            std::optional<std::uint32_t> expected_validity, std::uint64_t max_uid,
                            std::string_view flag, bool expunge, std::stop_token stop = {});

// The target UID for `uid` in a "[COPYUID <validity> <source set> <target set>]" code
// found in `line`; nothing when the line has none or the sets do not line up.
std::optional<std::string> parse_copyuid(std::string_view line, std::string_view uid);

}  // namespace corvane::net::imap
