// IMAP mailboxes as the program's folders: LIST parsing with special-use detection,
// modified UTF-7 names, and creating, renaming and deleting mailboxes on the server.
//
// The server operations run on a pooled session (ImapSessionPool) under its attempt rule;
// none of them selects a mailbox. Their failures carry the texts of the session layer
// ("IMAP error (CREATE): ..." with the server's tagged line) or of the pool's checkout.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"

namespace corvane::net::imap {

struct ImapFolder {
  std::string remote_id;  // the server name (modified UTF-7), quoting and escapes removed
  std::string name;       // decoded last level; "Posteingang" for the inbox
  std::string special_use;  // inbox, drafts, sent, archive, junk, trash, custom
  std::optional<std::string> parent_remote_id;
  std::int32_t sort_order = 50;
  std::optional<std::string> delimiter;  // the hierarchy delimiter LIST gave for it
  std::string list_flags;  // the LIST flags as sent, lower-cased
};

// LIST "" "*" on a logged-in session. Lines it cannot use are skipped; with no usable
// line the result is the one default INBOX record. Records the namespace delimiter in
// the session. The listing is settled as a whole (settle_listing).
Result<std::vector<ImapFolder>> imap_list_folders(ImapSession& session);
// One LIST response as a folder, or nothing when it is not a usable LIST line.
std::optional<ImapFolder> parse_list_response(const ImapResponseLine& line);

// (special use, sort order) for a decoded name and lower-cased flags: "inbox" by name;
// else a special-use flag (\Drafts, \Sent, \Archive, \Junk, \Trash, RFC 6154) decides;
// else, when `names_count`, the whole name compared with common German and English names
// ("Sent Items", "Gesendete Elemente", "Papierkorb", ...); else "custom".
std::pair<std::string, std::int32_t> map_imap_special_use(std::string_view decoded_name,
                                                          std::string_view lowercased_flags,
                                                          bool names_count);
// Whether lower-cased LIST flags hold a special-use flag.
bool has_special_use_flag(std::string_view lowercased_flags);
// What only the whole listing tells, applied to the parsed lines: when any mailbox carries
// a special-use flag, flags alone decide the special use (names do not); a parent that is
// not listed is replaced by the nearest listed ancestor, or none.
void settle_listing(std::vector<ImapFolder>& folders);

// Modified UTF-7 mailbox names. Neither fails: what cannot be decoded stays as it is.
std::string decode_imap_utf7(std::string_view name);
std::string encode_imap_utf7(std::string_view text);

// Creates `name` (plain text, one hierarchy level) at the top or under the mailbox
// `parent_remote_id` (already a server name, joined with the server's delimiter for that
// parent). Returns the new server name. A name holding the server's hierarchy delimiter
// is refused ("Der Ordnername darf das Trennzeichen "/" des Servers nicht enthalten." /
// "The folder name must not contain the server's hierarchy delimiter "/"."), as it would
// make levels. When the answer to a CREATE was lost and the
// second attempt hears that the mailbox already exists, the first one made it: success.
Result<std::string> imap_create_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                                        const std::optional<std::string>& parent_remote_id,
                                        std::string_view name, std::stop_token stop = {});
// imap_create_mailbox for copies that may meet their own earlier work: a mailbox of that
// name that exists already ("[ALREADYEXISTS]") is taken as it is, and its name returned.
// The delimiter inside `name` becomes "_" (the copied folder keeps its place as one level).
Result<std::string> imap_ensure_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                                        const std::optional<std::string>& parent_remote_id,
                                        std::string_view name, std::stop_token stop = {});
// Renames the mailbox `old_remote_id` to `new_name` (plain text, one level) at the top or
// under `new_parent_remote_id`. Returns the new server name; the session forgets its
// selected mailbox (which may have been renamed along as a child). The delimiter in
// `new_name` is refused as by imap_create_mailbox.
Result<std::string> imap_rename_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                                        std::string_view old_remote_id,
                                        const std::optional<std::string>& new_parent_remote_id,
                                        std::string_view new_name, std::stop_token stop = {});
// Deletes the mailbox; the session forgets its selected mailbox. A server that answers
// that there is no such mailbox ("[NONEXISTENT]") leaves it deleted: success. When the
// answer was lost in transport, a LIST of the name decides: not listed is success.
Status imap_delete_mailbox(ImapSessionPool& pool, const ImapAccount& account,
                           std::string_view remote_id, std::stop_token stop = {});

}  // namespace corvane::net::imap
