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
// signing or encryption is asked; created now; 0 attempts; "queued") and inserts it in
// one statement; sets db.outbox_pending under the same hold of the mutex. Returns the
// inserted record. On failure nothing is written and the hint is left alone.
[[nodiscard]] Result<mail::OutboxItem> queue_outbox_item(storage::DbState& db,
                                                   const ComposeRequest& request);

// Every row with fewer than kOutboxMaxAttempts attempts, oldest first (created_at_utc as
// text); sets db.outbox_pending to whether there was one. A failing statement leaves the
// hint alone.
[[nodiscard]] Result<std::vector<mail::OutboxItem>> load_pending_outbox_items(storage::DbState& db);

// Every row for the outbox list, oldest first: id, account, To, subject, created,
// attempts, last error and status as stored; Cc, Bcc and bodies empty, inReplyTo and
// cryptoJson none, attachmentsJson "[]".
[[nodiscard]] Result<std::vector<mail::OutboxItem>> query_outbox_items(storage::DbState& db);

[[nodiscard]] Result<bool> outbox_item_exists(storage::DbState& db, const std::string& id);
// Removing an id that is not there succeeds.
[[nodiscard]] Status delete_outbox_row(storage::DbState& db, const std::string& id);
// After a failed attempt: attempts + 1, last_error, status "failed".
[[nodiscard]] Status record_outbox_failure(storage::DbState& db, const std::string& id,
                                           const std::string& failure_text);

// Keys in field order: id, accountId, toAddrs, ccAddrs, bccAddrs, subject, htmlBody,
// textBody, inReplyTo, attachmentsJson, cryptoJson, createdAtUtc, attempts, lastError,
// status (absent values null).
nlohmann::ordered_json outbox_item_to_json(const mail::OutboxItem& item);

// "a, b" from the entries of a list, each unchanged.
std::string join_address_entries(const std::vector<std::string>& entries);

}  // namespace corvane::send
