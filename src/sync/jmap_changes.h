// The changes an Email/changes answer reports, applied to the messages already stored:
// destroyed e-mails are removed (with their full-text rows and blob files), updated ones
// get their folder, read state, flag and labels from the server. Both are idempotent, so a
// run that failed may ask for the same changes again.
//
// Blocking; call from a synchronisation run, never while holding the database slot.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"
#include "sync/jmap_mailboxes.h"

namespace corvane::sync {

// Removes every message of the account with one of these remote ids; each id is one
// transaction and its failure is dropped.
void remove_destroyed_emails(storage::DbState& db, const std::string& account_id,
                             const std::vector<std::string>& destroyed);

// Applies an Email/get "list" of (id, mailboxIds, keywords) in one transaction and returns
// the ids that have no local message, in list order. A message keeps its folder when none
// of its mailboxes is known. Labels are replaced by the server's (label rows only for
// labels of 1 to 64 bytes after trimming); a server label that matches a stored label
// ignoring ASCII case, or whose keyword is that label's keyword form, keeps the stored
// spelling. A failing update rolls the whole list back and is the error.
Result<std::vector<std::string>> apply_email_updates(storage::DbState& db,
                                                     const std::string& account_id,
                                                     const MailboxFolderMap& folders,
                                                     const nlohmann::json& list);

// Removes every message of the account mirrored from the server whose remote id is not in
// `listed` (the server's whole e-mail list); rows made here ("local-", "draft-", "imp-"
// ids) stay. Returns how many remote ids were removed; failures are dropped id by id as in
// remove_destroyed_emails. Fails only when the stored ids cannot be read.
Result<std::size_t> remove_unlisted_emails(storage::DbState& db, const std::string& account_id,
                                           const std::unordered_set<std::string>& listed);

}  // namespace corvane::sync
