// A JMAP account's mailboxes as local folders: the classification of a Mailbox/get entry
// (special use, sort order, display name, parent), the map through which the e-mail steps
// find the local folder of a server mailbox, the removal of folders whose mailbox left the
// server, and the choice of one folder for an e-mail that lies in several mailboxes.
//
// Blocking where the store is touched; call from a synchronisation run, never while
// holding the database slot. The caller serialises runs of one account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::sync {

struct MailboxFolder {
  std::string folder_id;
  std::string special_use;
  friend bool operator==(const MailboxFolder&, const MailboxFolder&) = default;
};

// Server mailbox id (the folder's remote id) -> its local folder.
using MailboxFolderMap = std::map<std::string, MailboxFolder>;

// How one Mailbox/get entry becomes a folder row.
struct MailboxClass {
  std::string remote_id;  // the trimmed "id"
  std::string name;       // display name
  std::string special_use;
  std::int32_t sort_order = 50;
  std::optional<std::string> parent_remote_id;
  friend bool operator==(const MailboxClass&, const MailboxClass&) = default;
};

// Nothing for an entry that is not an object or has no usable "id". A known role decides
// the special use (and the German name when the server uses a standard English one);
// without one the name decides ("inbox" exactly, else by the words it contains).
std::optional<MailboxClass> classify_mailbox(const nlohmann::json& entry);

// The map of the account's stored folders (remote id -> id, special use); empty when the
// folders cannot be listed.
MailboxFolderMap stored_mailbox_folders(storage::DbState& db, const std::string& account_id);

// Writes a folder for every usable entry of a Mailbox/get "list", in list order, and
// returns the map of the listed mailboxes (a later entry with the same id wins). The first
// failing folder write ends the call with its error; the folders before it stay written.
Result<MailboxFolderMap> sync_jmap_mailboxes(storage::DbState& db, const std::string& account_id,
                                             const nlohmann::json& list);

// kv_settings key of the mailbox ids the server listed in the last Mailbox/get answer
// that was applied: only those folders mirror server mailboxes.
std::string listed_mailboxes_key(std::string_view account_id);
// The stored set; nothing when none was stored or it cannot be read.
std::optional<std::set<std::string>> load_listed_mailboxes(storage::DbState& db,
                                                           const std::string& account_id);
// Stores the keys of `listed` as the new set; a failure is logged only.
void store_listed_mailboxes(storage::DbState& db, const std::string& account_id,
                            const MailboxFolderMap& listed);

// Removes, with their messages, full-text rows and blob files, the folders of `previous`
// whose mailbox the server had listed before (`listed_before`) and no longer lists (not in
// `current`). Folders that exist only here (an import folder, a local draft folder) were
// never listed and are never removed; without a stored set nothing is removed. Each
// folder is one transaction. Returns the entries of `previous` whose folder could not be
// removed (each logged): keep them in the stored set, so the next run tries again.
[[nodiscard]] MailboxFolderMap remove_vanished_folders(
    storage::DbState& db, const std::string& account_id, const MailboxFolderMap& previous,
    const MailboxFolderMap& current, const std::optional<std::set<std::string>>& listed_before);

// The folder of an e-mail's "mailboxIds": among the entries that are true and known in
// `folders`, in ascending id order, the first of the best folder_priority.
std::optional<MailboxFolder> pick_email_folder(const nlohmann::json& mailbox_ids,
                                               const MailboxFolderMap& folders);

}  // namespace corvane::sync
