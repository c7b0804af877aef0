// Reading and writing the table accounts, and removing an account's data.
//
// Every DbState function follows the database access rule: it takes the connection slot
// for its statement(s) only, fails with "db lock" / the German locked text when the store
// is unusable, and returns SQLite errors unchanged. They block; callers run them on the
// blocking-task pool. Never call them while holding the slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "core/secret.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"
#include "storage/vault.h"

namespace corvane::accounts {

// The 18 stored columns in table order.
inline constexpr const char* kAccountColumns =
    "id, kind, display_name, email, server_url, imap_host, imap_port, imap_tls, smtp_host, "
    "smtp_port, smtp_tls, username, caldav_url, carddav_url, color, enabled, last_sync_utc, "
    "last_error";

// The row's 18 columns starting at column `first`; unread_count 0. A NULL or non-text id,
// kind, display_name, email or color, a non-text optional text column or a non-integer
// port or enabled column fails the read ("Invalid column type Null at index: 14, name:
// color").
[[nodiscard]] Result<Account> account_from_row(const storage::Statement& row, int first = 0);

// The account with `id`, or nullopt when there is none.
[[nodiscard]] Result<std::optional<Account>> load_account(storage::DbState& db, std::string_view id);
// All accounts in insertion order (rowid), unread_count 0.
[[nodiscard]] Result<std::vector<Account>> query_accounts(storage::DbState& db);
// All accounts in insertion order with their unread inbox counts, in one statement.
[[nodiscard]] Result<std::vector<Account>> list_accounts_with_unread(storage::DbState& db);
// Inserts the account, or on an existing id updates everything but kind, last_sync_utc and
// last_error (the row keeps its place in the order). One statement.
[[nodiscard]] Status insert_account(storage::DbState& db, const Account& account);

// Replaces the account's CalDAV (`calendar` true) or CardDAV collection URL, where it
// still is `was` (so that a URL the user changed meanwhile stays). One statement; an
// account without that URL is left alone.
[[nodiscard]] Status replace_dav_url(storage::DbState& db, std::string_view id, bool calendar,
                                     std::string_view was, std::string_view url);

// The credentials of an enabled server ("corvane") account for the server API, or
// nullopt for every unusable case: store locked, offline mode on (settings that cannot be
// read count as online), no such account, another kind, disabled, no vault entry or a
// vault error. Never fails.
std::optional<std::pair<Account, SecretString>> load_account_with_secret(
    storage::DbState& db, storage::CredentialVault& vault, std::string_view id);

// Removes one key of kv_settings; a missing key is no error.
[[nodiscard]] Status delete_setting(storage::DbState& db, std::string_view key);

// Removes the account's rows in every table (the full-text rows of its messages first,
// then the account row, whose deletion cascades) in one transaction, then its attachment
// blob files (overwritten first when local encryption is on; single file failures are
// ignored). The connection is released before any file is touched. On failure nothing is
// removed. An id without account succeeds.
[[nodiscard]] Status purge_account_data(storage::DbState& db, std::string_view account_id);

}  // namespace corvane::accounts
