// The bodies of the account commands: listing, discovery, adding and deleting accounts.
//
// Each runs on its command's own task after the table's guards; database and vault work
// goes to the blocking-task pool, network checks run on the command's task. Failures are
// the texts the user reads.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// All accounts with their unread inbox counts; a reader window gets only its message's
// account (unread count 0), or an empty list when that account is gone.
Result<nlohmann::ordered_json> list_accounts_body(CommandContext& ctx);

// The proposed settings for "emailOrHost" as a discovery result record. Never fails.
Result<nlohmann::ordered_json> discover_account_body(CommandContext& ctx);

// Removes the account: its cached server sessions, its idle IMAP connection, its rows in
// every table with its blob files, then its vault entry and its synchronisation state keys;
// then emits "accounts:changed", "mail:updated", "chat:updated". An unknown id succeeds.
// A failed removal of the rows is the command's failure and leaves the account whole.
Result<nlohmann::ordered_json> delete_account_body(CommandContext& ctx);

}  // namespace corvane::app
