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

// Checks the "input" argument of add_account as an account input before the guards run:
// missing or null required keys, a kind other than the four texts, bad ports.
Status check_account_input_arg(const nlohmann::json& value);

// Proves the input's settings live (server login, JMAP session, or IMAP login with a
// folder list), then stores the account: new id, colour, password into the vault, row.
// Keeps the check's login or JMAP session, emits "accounts:changed", starts the first
// synchronisation in the background and returns the Account. Nothing is stored when a
// check fails; a failed insert takes the password out of the vault again.
Result<nlohmann::ordered_json> add_account_body(CommandContext& ctx);

// Removes the account: its cached server sessions, its idle IMAP connection, its rows in
// every table with its blob files, then its vault entry and its synchronisation state keys;
// then emits "accounts:changed", "mail:updated", "chat:updated". An unknown id succeeds.
// A failed removal of the rows is the command's failure and leaves the account whole.
Result<nlohmann::ordered_json> delete_account_body(CommandContext& ctx);

}  // namespace corvane::app
