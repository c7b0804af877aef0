// The message commands whose server part runs after they answered: flags, deletion and
// labels. Each changes the store at once on the blocking pool, announces "mail:updated"
// (with the badge recount where the change can alter it), and hands the server's part on:
// flags and deletions of a message with a server address (a remote uid that does not begin
// with "local-", or the provisional uid of a queued move), and labels of such a message of
// a JMAP account, go into the account's queue of changes (mail/change_queue.h), also while
// offline mode is on. The window guards run before these (command table).
//
// IMAP write-backs by UID first compare the folder's UIDVALIDITY stored by the
// synchronisation with the one SELECT answers: on a mismatch nothing is written and the
// folder is marked for a full resync. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "accounts/account.h"
#include "mail/write_back.h"
#include "storage/db_state.h"

namespace corvane::mail {

// Where a message lives on its server.
struct MessageLocation {
  std::string account_id;
  std::string folder_id;
  std::string folder_remote_id;
  std::string remote_uid;
  friend bool operator==(const MessageLocation&, const MessageLocation&) = default;
};
Result<std::optional<MessageLocation>> find_message_location(storage::DbState& db,
                                                             const std::string& message_id);

// set_message_flags: an absent flag is left alone (both absent: nothing changes locally, but
// the write-back still runs). Answers null.
Result<nlohmann::ordered_json> set_message_flags_command(const MailServices& services,
                                                         const std::string& message_id,
                                                         std::optional<bool> read,
                                                         std::optional<bool> flagged);

// The unread state a snoozed message got when it woke up, written back like a flag change
// of set_message_flags (-FLAGS \Seen on IMAP, $seen null on JMAP) for each message with a
// server address: queued behind the account's other changes; blocks only for the store.
void write_back_wake_ups(const MailServices& services, const std::vector<std::string>& message_ids);

// The JMAP write of a flag change ($seen, $flagged; absent: untouched) with the state
// advance; its calls end on `stop`.
Status send_jmap_flags(const MailServices& services, const accounts::Account& account,
                       std::string_view password, const std::string& email_id,
                       std::optional<bool> seen, std::optional<bool> flagged,
                       std::stop_token stop = {});

// The JMAP write of a label change: `patch` (label_keyword_patch) as one Email/set update
// of the e-mail under `call_id`, with the state advance; a refused entry fails.
Status send_jmap_keywords(const MailServices& services, const accounts::Account& account,
                          std::string_view password, const std::string& email_id,
                          const nlohmann::json& patch, std::string_view call_id,
                          std::stop_token stop = {});

// delete_message: removes the message locally (row, bodies, attachments and their files,
// labels, full-text row), then on the server. Answers null.
Result<nlohmann::ordered_json> delete_message_command(const MailServices& services,
                                                      const std::string& message_id);

// Labels as this command stores them: trimmed, 1 to 64 bytes, the first of those that
// equal each other ignoring ASCII letter case, in the given order.
std::vector<std::string> normalize_labels(const std::vector<std::string>& labels);

// The JMAP keyword of a label (trimmed, its first 64 bytes): behind "$label_", the
// characters A-Z a-z 0-9 $ - . as they are and every other byte, "_" included, as "_" and
// two hexadecimal digits, so that no two labels share a keyword ("Ärger" is
// "$label__C3_84rger", "rger" is "$label_rger"). A label that begins with "$" and is no
// keyword with a meaning of its own to mail servers ($seen, $flagged, $answered, $draft,
// $forwarded, $junk, $notjunk, $phishing, in any letter case) is its own keyword when all
// its characters are of the kept ones. Nothing for an empty label.
std::optional<std::string> label_to_keyword(std::string_view label);

// The label of the keyword text behind "$label_": the "_XX" escapes read back (hex digits
// in either case, as servers may lower-case keywords). A text that is no such encoding
// (written by an earlier version, which dropped the other characters, or by another
// client) is the label as it is.
std::string keyword_to_label(std::string_view encoded);

// The keyword earlier versions made of a label (only the kept characters and "_", at most
// 64 of them), still on servers for labels set then.
std::optional<std::string> legacy_label_keyword(std::string_view label);

// The keyword patch from the previous to the new labels: null for each previous label's
// keyword that no new label has, true for each new label's keyword.
nlohmann::json label_keyword_patch(const std::vector<std::string>& previous,
                                   const std::vector<std::string>& labels);

// set_message_labels: replaces the message's labels (labels_json and message_labels, in one
// transaction); JMAP accounts get the keywords. Answers null. An unknown message with
// labels fails with the foreign-key error.
Result<nlohmann::ordered_json> set_message_labels_command(const MailServices& services,
                                                          const std::string& message_id,
                                                          const std::vector<std::string>& labels);

}  // namespace corvane::mail
