// The folder rows of every account, the folder list with counts, and the list_folders
// command body.
//
// Every routine takes the DbState and holds its slot mutex for its whole run; never call one
// while holding it. Failures: the locked-store text, or the database error's text. "Nothing"
// (an empty optional) is an outcome, not a failure. All block; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::mail {

struct MailFolder {
  std::string id;
  std::string account_id;
  std::string remote_id;
  std::optional<std::string> parent_remote_id;
  std::string name;
  std::string special_use;  // "inbox", "drafts", "sent", "archive", "junk", "trash", "custom"
  int64_t unread_count = 0;  // filled only by list_folders_with_counts
  int64_t total_count = 0;
  int32_t sort_order = 50;

  friend bool operator==(const MailFolder&, const MailFolder&) = default;
};

// Keys in field order: id, accountId, remoteId, parentRemoteId (null when absent), name,
// specialUse, unreadCount, totalCount, sortOrder.
nlohmann::ordered_json mail_folder_to_json(const MailFolder& folder);

// Inserts the folder or updates the row of (account, remote id); returns the row's id. The
// parent is trimmed and stored as NULL when blank or equal to the remote id.
Result<std::string> upsert_folder(storage::DbState& db, const std::string& account_id,
                                  const std::string& remote_id, const std::string& name,
                                  const std::string& special_use, int32_t sort_order,
                                  const std::optional<std::string>& parent_remote_id);

// All folders (by account, sort order, name ignoring case) or one account's, with counts.
Result<std::vector<MailFolder>> list_folders_with_counts(
    storage::DbState& db, const std::optional<std::string>& account_id);

Result<std::optional<MailFolder>> find_special_folder(storage::DbState& db,
                                                      const std::string& account_id,
                                                      const std::string& special_use);
Result<std::optional<MailFolder>> load_folder(storage::DbState& db, const std::string& folder_id);
Result<std::optional<std::string>> find_folder_remote_id(storage::DbState& db,
                                                         const std::string& folder_id);
// (account id, remote uid) of a message.
Result<std::optional<std::pair<std::string, std::string>>> find_message_account_and_uid(
    storage::DbState& db, const std::string& message_id);

// What the list_folders command needs of the command layer.
struct FolderListCall {
  std::string window_label;
  // Fails while locked (and records user activity otherwise).
  std::function<Status()> require_unlocked;
  // The account id of the message a reader window shows, or that lookup's failure.
  std::function<Result<std::string>(const std::string& window_label)> reader_window_account;
};

// The list_folders command: guards in order (unlocked, then window), then the list on the
// blocking pool. Returns the JSON array of folders. Its own refusals are German/English
// pairs; the command edge picks the text by is_german_ui.
Result<nlohmann::ordered_json> list_folders_command(storage::DbState& db,
                                                    const FolderListCall& call,
                                                    const std::optional<std::string>& account_id);

}  // namespace corvane::mail
