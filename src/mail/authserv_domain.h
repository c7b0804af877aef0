// Which receiving server's Authentication-Results field an account trusts. A sender can
// write such a field into its own message (or have its relays do so); only the field of
// the server that delivered the message to the account tells the truth. Each account has
// the setting "authserv_id:<account id>" in kv_settings; without it (or when it is blank)
// the registrable domain of the account's IMAP host, or of its JMAP/server URL, is used,
// so "mx1.example.com" counts for an account on "imap.example.com".
//
// Thread-safe; reads the settings table once per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::mail {

// "authserv_id:" + account id.
std::string authserv_setting_key(std::string_view account_id);

// The lower-case domains the topmost Authentication-Results field may name, separated by
// commas, or nothing when the account names no host (then no field is trusted): the
// setting's ids (commas or blanks between several), else the host's registrable domain
// and the ids the discovery table knows for the provider of that IMAP host. A failed
// settings read falls back to the host's domain.
std::optional<std::string> receiving_authserv_domain(storage::DbState& db,
                                                     const accounts::Account& account);

// The setting as the user wrote it, checked: ids separated by commas or blanks, each a
// host-like name (letters, digits, ".", "-", "_", at most 253 bytes), lower-cased and joined
// by ", ". A blank text clears the setting (""). Anything else is refused, naming the id.
[[nodiscard]] Result<std::string> checked_authserv_setting(std::string_view text);

// The account's setting as stored ("" when there is none) and the ids its mail is trusted
// from, for the account's settings page: {"authservId": text, "trusted": [ids]}.
// "Konto nicht gefunden." / "Account not found." for an unknown account.
[[nodiscard]] Result<nlohmann::ordered_json> authserv_settings_command(storage::DbState& db,
                                                                      std::string_view account_id);

// Checks and stores `text` as the account's setting; answers as authserv_settings_command.
[[nodiscard]] Result<nlohmann::ordered_json> save_authserv_setting_command(
    storage::DbState& db, std::string_view account_id, std::string_view text);

// The registrable domain of a host name ("imap.mail.example.co.uk" -> "example.co.uk");
// an IP literal or a single label stays as it is.
std::string registrable_domain(std::string_view host);

}  // namespace corvane::mail
