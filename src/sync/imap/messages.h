// Changes of single messages on an IMAP server, addressed by mailbox server name and UID:
// one system flag, deletion, and moving with a COPY fallback for servers without MOVE.
//
// Deletion and the move fallback expunge only the message itself where the server offers
// UIDPLUS (UID EXPUNGE); a plain EXPUNGE, which would also remove messages that another
// client marked \Deleted, is used only without it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sync/imap/pool.h"
#include "sync/imap/session.h"

namespace corvane::sync::imap {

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

// The target UID for `uid` in a "[COPYUID <validity> <source set> <target set>]" code
// found in `line`; nothing when the line has none or the sets do not line up.
std::optional<std::string> parse_copyuid(std::string_view line, std::string_view uid);

}  // namespace corvane::sync::imap
