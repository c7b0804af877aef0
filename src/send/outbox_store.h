// The program's use of the table outbox: the one insert path, the queries of the sender
// and of the frontend, the removal, the failure record, and the frontend form of a row.
//
// Every function takes the DbState slot mutex for its statement only (never call one
// while holding it) and fails with the locked-store text when no connection is open, or
// with the database's error. They block; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "runtime/clock.h"
#include "send/compose_request.h"
#include "mail/outgoing/outbox_item.h"
#include "storage/db_state.h"

namespace corvane::send {

// Items with this many failed attempts are never tried again (but stay listed).
inline constexpr int kOutboxMaxAttempts = 5;

// The fifteen columns in table order, as every full read and the insert name them.
inline constexpr const char* kOutboxColumns =
    "id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, html_body, text_body, "
    "in_reply_to, attachments_json, crypto_json, created_at_utc, attempts, last_error, status";

// Builds the row of `request` (new UUID id; To, Cc and Bcc joined with ", "; bodies,
// subject and inReplyTo unchanged; attachments as compact JSON; crypto_json only when
// signing or encryption is asked; created at the wall time of `clock`; 0 attempts;
// "queued") and inserts it in
// one statement; sets db.outbox_pending under the same hold of the mutex. Returns the
// inserted record. On failure nothing is written and the hint is left alone.
[[nodiscard]] Result<mail::OutboxItem> queue_outbox_item(storage::DbState& db,
                                                   const ComposeRequest& request,
                                                   const runtime::Clock& clock);

// Every row with fewer than kOutboxMaxAttempts attempts (every row at all with
// `include_exhausted`, for a pass the user asked for), oldest first (created_at_utc as
// text), with its accepted copies; sets db.outbox_pending to whether there was one. With
// `account_id` only that account's rows, and the hint is only ever raised (other
// accounts may have rows). A failing statement leaves the hint alone.
[[nodiscard]] Result<std::vector<mail::OutboxItem>> load_pending_outbox_items(
    storage::DbState& db, bool include_exhausted = false,
    const std::optional<std::string>& account_id = std::nullopt);

// The accounts that have rows load_pending_outbox_items would return, in the order of
// their oldest row; sets db.outbox_pending to whether there is one.
[[nodiscard]] Result<std::vector<std::string>> pending_outbox_accounts(storage::DbState& db,
                                                                      bool include_exhausted = false);

// Every row for the outbox list, oldest first: id, account, To, subject, created,
// attempts, last error and status as stored; Cc, Bcc and bodies empty, inReplyTo and
// cryptoJson none, attachmentsJson "[]".
[[nodiscard]] Result<std::vector<mail::OutboxItem>> query_outbox_items(storage::DbState& db);

[[nodiscard]] Result<bool> outbox_item_exists(storage::DbState& db, const std::string& id);
// Removing an id that is not there succeeds.
[[nodiscard]] Status delete_outbox_row(storage::DbState& db, const std::string& id);
// The addresses one copy of a message went to, as the outbox remembers them: lower-case,
// sorted, each once.
using RecipientSet = std::vector<std::string>;
RecipientSet recipient_set(const std::vector<std::string>& addresses);
// The stored accepted copies; none (or an unreadable text) gives an empty list.
std::vector<RecipientSet> parse_accepted_copies(const std::optional<std::string>& text);

// Right after the server accepted one copy of an item sent in several: the item's accepted
// copies become `accepted`, so no later try sends that copy again.
[[nodiscard]] Status record_accepted_copies(storage::DbState& db, const std::string& id,
                                            const std::vector<RecipientSet>& accepted);
// After a failed attempt, in one statement: attempts + 1, last_error, status "failed" and
// the copies accepted so far.
[[nodiscard]] Status record_outbox_failure(storage::DbState& db, const std::string& id,
                                           const std::string& failure_text,
                                           const std::vector<RecipientSet>& accepted = {});

// What has become of one item's copies during a send: those the server accepted on
// earlier tries (read from the row) and those accepted now. Every accepted copy but the
// item's last is recorded in the row right after the server's answer, so neither a later
// failure nor a crash makes a retry send it again; the last one is settled by the removal
// of the row (with its Sent copy, in one transaction).
class CopyLedger {
 public:
  CopyLedger(storage::DbState& db, const mail::OutboxItem& item);
  bool accepted(const std::vector<std::string>& recipients) const;
  bool any_accepted() const { return !accepted_.empty(); }
  // After the server accepted the copy for `recipients`; `more_to_go` while copies of the
  // item are still to be sent after it. A failing record is logged: the copy may then go
  // again on the next try.
  void accept(const std::vector<std::string>& recipients, bool more_to_go);
  const std::vector<RecipientSet>& sets() const { return accepted_; }

 private:
  storage::DbState& db_;
  std::string id_;
  std::vector<RecipientSet> accepted_;
};

// Keys in field order: id, accountId, toAddrs, ccAddrs, bccAddrs, subject, htmlBody,
// textBody, inReplyTo, attachmentsJson, cryptoJson, createdAtUtc, attempts, lastError,
// status (absent values null).
nlohmann::ordered_json outbox_item_to_json(const mail::OutboxItem& item);

// "a, b" from the entries of a list, each unchanged.
std::string join_address_entries(const std::vector<std::string>& entries);

}  // namespace corvane::send
