// The folder commands: marking a whole folder read and emptying it (local first, then an
// entry in the account's queue of changes, also while offline mode is on, that acts on the
// IMAP UIDs up to the highest one the store knew or on the collected JMAP ids, 200 per
// request: mail that reached the server later is left alone), and creating,
// renaming, re-parenting and deleting user folders (server first, then the local rows; a
// refusal leaves the rows as they were).
//
// A folder whose remote id begins with "local-", the demo account and an account without a
// vault password keep every change local; offline mode keeps the folder changes local. IMAP folder names are joined
// with the server's hierarchy delimiter; a renamed or moved IMAP folder's subfolders get
// their new remote ids in the same transaction as the folder itself. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/write_back.h"

namespace corvane::mail {

inline constexpr std::size_t kJmapIdsPerRequest = 200;

// Both answer how many of the folder's messages with a server uid they changed.
Result<nlohmann::ordered_json> mark_folder_all_read_command(const MailServices& services,
                                                            const std::string& folder_id);
Result<nlohmann::ordered_json> empty_folder_command(const MailServices& services,
                                                    const std::string& folder_id);

// Answers the new folder (MailFolder JSON).
Result<nlohmann::ordered_json> create_folder_command(
    const MailServices& services, const std::string& account_id, const std::string& name,
    const std::optional<std::string>& parent_folder_id);
// Both answer null.
Result<nlohmann::ordered_json> rename_folder_command(const MailServices& services,
                                                     const std::string& folder_id,
                                                     const std::string& new_name);
Result<nlohmann::ordered_json> move_folder_parent_command(
    const MailServices& services, const std::string& folder_id,
    const std::optional<std::string>& new_parent_folder_id);
Result<nlohmann::ordered_json> delete_folder_command(const MailServices& services,
                                                     const std::string& folder_id);

}  // namespace corvane::mail
