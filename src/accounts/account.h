// The account records shared by the whole program: the kind of an account, the record sent
// to the frontend and passed between modules, and the input of a new account.
//
// An Account never holds a password: passwords live in the credential vault under the
// account's id. All functions here are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/secret.h"

namespace corvane::accounts {

enum class AccountKind { kCorvane, kJmap, kImapSmtp, kDemo };

// The fixed id of the demo account; earlier versions wrote their demo data under it too.
inline constexpr const char* kDemoAccountId = "demo-account";

// "corvane", "jmap", "imap_smtp", "demo": the text of the column and of the JSON key.
std::string_view account_kind_text(AccountKind kind);

// Reading a stored kind: the exact texts "corvane", "jmap" and "demo" give their kinds;
// every other text ("imap_smtp", "", "JMAP", ...) gives kImapSmtp. Never fails.
AccountKind parse_account_kind(std::string_view text);

// Strict reading of an input kind: only the four texts; anything else is nullopt.
std::optional<AccountKind> parse_account_kind_strict(std::string_view text);

struct Account {
  std::string id;
  AccountKind kind = AccountKind::kImapSmtp;
  std::string display_name;
  std::string email;
  std::optional<std::string> server_url;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> imap_tls;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
  std::optional<std::string> smtp_tls;
  std::optional<std::string> username;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  std::string color;
  bool enabled = true;
  std::optional<std::string> last_sync_utc;
  std::optional<std::string> last_error;
  std::int64_t unread_count = 0;  // computed; never stored

  friend bool operator==(const Account&, const Account&) = default;
};

// The record as the frontend receives it: every key present, absent values null, keys in
// the fixed order id, kind, displayName, email, serverUrl, imapHost, imapPort, imapTls,
// smtpHost, smtpPort, smtpTls, username, caldavUrl, carddavUrl, color, enabled,
// lastSyncUtc, lastError, unreadCount.
nlohmann::ordered_json account_to_json(const Account& account);

// The input of a new account. The password and the one-time code are held as secrets and
// their buffers are wiped whenever the input is dropped, on every path.
struct AccountInput {
  AccountKind kind = AccountKind::kImapSmtp;
  std::string display_name;
  std::string email;
  SecretString password;
  std::optional<SecretString> totp_code;
  std::optional<std::string> server_url;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> imap_tls;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
  std::optional<std::string> smtp_tls;
  std::optional<std::string> username;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  std::optional<std::string> color;
};

// Reads an AccountInput from the command argument. Takes the document by value so the
// password and the code move straight from the parsed text into their secret holders;
// whatever stays behind of them in `value` is wiped before it is dropped.
// Unknown keys are ignored. Fails (kMalformed) with the argument reader's text for a
// missing or null required key ("kind", "displayName", "email", "password"), a kind that
// is not one of the four texts, a port that is not a JSON integer from 0 to 65535, or a
// value of the wrong type. Duplicate keys are refused when the text is parsed.
[[nodiscard]] Result<AccountInput> account_input_from_json(nlohmann::json value);

}  // namespace corvane::accounts
