// JMAP Email objects (fetched with the full property list of the mail synchronisation)
// into StoredMessage records, stored in one batch. Mail that is signed, encrypted or may
// carry an e-invoice is downloaded whole once, so that the message parser and the
// message-security layer see the raw message.
//
// Blocking (raw downloads, the store); call from a synchronisation run, never while
// holding the database slot.
#pragma once

#include <stop_token>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/jmap/jmap_types.h"
#include "sync/jmap_mailboxes.h"
#include "net/http/session_pool.h"

namespace corvane::sync {

// (the first entry's name, the address text): one entry gives its name and bare address;
// none or several give the first name and every entry with an address as "Name <addr>"
// (the bare address when the name is empty or equals it ignoring ASCII case), joined with
// ", ". Anything but an array gives ("", "").
std::pair<std::string, std::string> parse_email_addresses(const nlohmann::json& value);

// The "bodyValues" texts of the parts in `list_name` ("textBody" or "htmlBody"), joined
// with a line feed.
std::string body_value_text(const nlohmann::json& email, std::string_view list_name);

// The keyword prefix of labels written by our label write-back.
inline constexpr std::string_view kLabelKeywordPrefix = "$label_";

struct KeywordFlags {
  bool is_read = false;
  bool is_flagged = false;
  std::vector<std::string> labels;  // in ascending keyword order
  friend bool operator==(const KeywordFlags&, const KeywordFlags&) = default;
};

// "$seen" and "$flagged" set the flags; "$label_X" (written by our label write-back) is
// the label X; other "$" keywords are ignored; any other keyword is a label as it is. Only
// entries whose value is true count.
KeywordFlags keywords_to_flags(const nlohmann::json& keywords);

// Whether the e-mail must be downloaded whole: signed or encrypted (by its Content-Type,
// an armored OpenPGP text body or a signature/encryption attachment), or carrying an
// attachment that may be an e-invoice (XML up to 5 MiB; a PDF of 1 byte to 5 MiB whose
// name suggests an invoice, or any PDF up to 1.5 MB).
bool needs_raw_download(const nlohmann::json& email, std::string_view text_body);

// What store_jmap_emails needs besides the list. Every reference must outlive the call.
struct JmapStoreContext {
  net::http::HttpSessionPool& pool;
  const net::jmap::JmapSession& session;
  storage::DbState& db;
  storage::CredentialVault& vault;
  const accounts::Account& account;
  const MailboxFolderMap& folders;
  std::string_view password;
  std::stop_token stop = {};  // ends the raw downloads
  // The wall time of a raw message without a readable Date; null: the system clock.
  const runtime::Clock* clock = nullptr;
};

// Converts the entries of an Email/get "list" and stores them in one store_messages batch;
// returns how many were newly inserted, unread and in an inbox folder. An e-mail in no
// known mailbox goes to the account's inbox folder, or is skipped without one. E-mails
// already stored keep their attachments and are never downloaded again. Fails with the
// inbox lookup's or the store's error; every download, parse or analysis failure only
// leaves the record as JMAP described it. A store locked meanwhile stops the conversion
// and the batch so far goes to the store, which refuses it. A stop request ends the
// conversion too: what was converted is stored, and the call fails with Error::cancelled().
Result<std::uint64_t> store_jmap_emails(const JmapStoreContext& ctx, const nlohmann::json& list);

}  // namespace corvane::sync
