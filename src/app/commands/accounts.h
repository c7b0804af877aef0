// The account commands: listing, discovery, adding and deleting accounts. Each body reads
// its arguments, calls the accounts code (accounts/account_lifecycle.h, discovery.h) and
// tells the windows what changed.
//
// Each runs on its command's own task after the table's guards. Failures are the texts
// the user reads.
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

// The account's trusted receiving-server ids (mail::authserv_settings_command) and their
// change from the account's settings page (mail::save_authserv_setting_command).
Result<nlohmann::ordered_json> get_account_authserv_id_body(CommandContext& ctx);
Result<nlohmann::ordered_json> set_account_authserv_id_body(CommandContext& ctx);

// accounts::add_account; then emits "accounts:changed", starts the first synchronisation
// in the background and returns the Account.
Result<nlohmann::ordered_json> add_account_body(CommandContext& ctx);

// Writes the offline demo data set on the blocking pool; then emits "accounts:changed" and
// "mail:updated", refreshes the badge and returns the demo Account.
Result<nlohmann::ordered_json> seed_demo_body(CommandContext& ctx);

// accounts::delete_account; then emits "accounts:changed", "mail:updated",
// "chat:updated".
Result<nlohmann::ordered_json> delete_account_body(CommandContext& ctx);

}  // namespace corvane::app
