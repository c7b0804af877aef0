/*
 * Keeps outgoing mail in the table outbox from queueing to removal. A queued row is read by a pass
 * and then either deleted or written back with one more attempt, until its count reaches
 * kOutboxMaxAttempts and only a read with include_exhausted returns it. The SQL runs inside
 * with_connection, and the code that changes db.outbox_pending does so in the same callback, so
 * flag and rows move together. For an item sent in several copies, CopyLedger carries the accepted
 * recipient sets between the row and the running send; it takes the connection itself, so it must
 * not be used inside such a callback.
 */
#include "send/outbox_store.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"

namespace corvane::send {
namespace {

using storage::Connection;
using storage::Statement;

// Keeps SQL NULL apart from an empty text: NULL gives nullopt, "" gives a string of length 0. The
// text is copied because the next step() moves the statement on to another row.
std::optional<std::string> opt_column(const Statement& row, int col) {
  if (row.column_is_null(col)) return std::nullopt;
  return std::string(row.column_text(col));
}

// The indexes 0 to 14 follow kOutboxColumns, and 15 is the accepted_copies column that
// load_pending_outbox_items appends to its SELECT. A column added to or moved in that list shifts
// the numbers here and the bind positions in queue_outbox_item, which count from 1.
mail::OutboxItem read_full_row(const Statement& row) {
  mail::OutboxItem item;
  item.id = row.column_text(0);
  item.account_id = row.column_text(1);
  item.to_addrs = row.column_text(2);
  item.cc_addrs = row.column_text(3);
  item.bcc_addrs = row.column_text(4);
  item.subject = row.column_text(5);
  item.html_body = row.column_text(6);
  item.text_body = row.column_text(7);
  item.in_reply_to = opt_column(row, 8);
  item.attachments_json = row.column_text(9);
  item.crypto_json = opt_column(row, 10);
  item.created_at_utc = row.column_text(11);
  item.attempts = static_cast<std::int32_t>(row.column_int64(12));
  item.last_error = opt_column(row, 13);
  item.status = row.column_text(14);
  item.accepted_copies = opt_column(row, 15);
  return item;
}

// The column text for a list of accepted copies: two sets become [["a","b"],["c"]]. An empty list
// is stored as NULL, not as "[]", so a row without accepted copies looks the same whether or not
// it was ever updated.
std::optional<std::string> accepted_text(const std::vector<RecipientSet>& accepted) {
  if (accepted.empty()) return std::nullopt;
  return nlohmann::json(accepted).dump();
}


std::string attachments_text(const std::vector<mail::ComposeAttachment>& attachments) {
  return json::write_compact(compose_attachments_to_json(attachments));
}

}  // namespace

// The separator goes in front of each entry but the first, so one entry stays bare and an empty
// list gives "". Commas inside an entry are not escaped, and the joined field is later taken apart
// again by mail::split_address_list, so entries must arrive already quoted where they need it.
std::string join_address_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i];
  }
  return out;
}

// The whole record is built before the connection is taken, which keeps the hold down to the one
// insert. Attempts and status are not set here but come from the defaults of OutboxItem, and
// accepted_copies is not among the inserted columns.
Result<mail::OutboxItem> queue_outbox_item(storage::DbState& db, const ComposeRequest& request,
                                           const runtime::Clock& clock) {
  mail::OutboxItem item;
  // The dereference relies on is_protected() being true only when the request has crypto options.
  if (request.is_protected()) item.crypto_json = mail_crypto_send_options_to_text(*request.crypto);
  item.id = new_uuid_v4();
  item.account_id = request.account_id;
  item.to_addrs = join_address_entries(request.to);
  item.cc_addrs = join_address_entries(request.cc);
  item.bcc_addrs = join_address_entries(request.bcc);
  item.subject = request.subject;
  item.html_body = request.html_body;
  item.text_body = request.text_body;
  item.in_reply_to = request.in_reply_to;
  item.attachments_json = attachments_text(request.attachments);
  // The reads order rows by comparing this text, so a change of its format also changes the order
  // in which items are sent.
  item.created_at_utc =
      format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
  CV_RETURN_IF_ERROR(db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(
        Statement insert,
        conn.prepare_cached(std::string("INSERT INTO outbox (") + kOutboxColumns +
                            ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)"));
    insert.bind_text(1, item.id).bind_text(2, item.account_id).bind_text(3, item.to_addrs);
    insert.bind_text(4, item.cc_addrs).bind_text(5, item.bcc_addrs).bind_text(6, item.subject);
    insert.bind_text(7, item.html_body).bind_text(8, item.text_body);
    if (item.in_reply_to) insert.bind_text(9, *item.in_reply_to); else insert.bind_null(9);
    insert.bind_text(10, item.attachments_json);
    if (item.crypto_json) insert.bind_text(11, *item.crypto_json); else insert.bind_null(11);
    insert.bind_text(12, item.created_at_utc).bind_int64(13, item.attempts);
    // Parameter 14 is last_error: a row that has not been tried has none.
    insert.bind_null(14).bind_text(15, item.status);
    CV_RETURN_IF_ERROR(insert.run());
    // Reached only after the insert has succeeded, since a failing run() returns above.
    // flush_outbox returns at once while this flag is false, so without it the new item would not
    // be picked up.
    db.outbox_pending.store(true);
    return ok_status();
  }));
  return item;
}

// One statement serves both uses: with a NULL ?2 the account condition holds for every row,
// otherwise it picks the rows of that account.
Result<std::vector<mail::OutboxItem>> load_pending_outbox_items(storage::DbState& db,
                                                                bool include_exhausted,
                                                                const std::optional<std::string>& account_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<mail::OutboxItem>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string("SELECT ") + kOutboxColumns +
                                            ", accepted_copies FROM outbox WHERE attempts < ?1 "
                                            "AND (?2 IS NULL OR account_id = ?2) "
                                            "ORDER BY created_at_utc ASC"));
    // The comparison is "less than", so with a limit of 5 the rows with 0 to 4 attempts are
    // returned and one with 5 is not.
    stmt.bind_int64(1, include_exhausted ? std::numeric_limits<std::int64_t>::max()
                                         : kOutboxMaxAttempts);
    if (account_id) stmt.bind_text(2, *account_id); else stmt.bind_null(2);
    std::vector<mail::OutboxItem> items;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      items.push_back(read_full_row(stmt));
    }
    // An empty result for one account says nothing about the others, so it must not clear the
    // flag: if account A has no rows while B has two, the flag stays up for B. Only an unfiltered
    // read can lower it.
    if (!account_id || !items.empty()) db.outbox_pending.store(!items.empty());
    return items;
  });
}

// Uses the same attempts limit as load_pending_outbox_items, so the two agree on which accounts
// have work. An account with rows from 10:00 and 12:00 comes before one whose only row is from
// 11:00, because MIN takes the oldest row of each group.
Result<std::vector<std::string>> pending_outbox_accounts(storage::DbState& db, bool include_exhausted) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("SELECT account_id FROM outbox WHERE attempts < ?1 "
                                            "GROUP BY account_id ORDER BY MIN(created_at_utc) ASC"));
    stmt.bind_int64(1, include_exhausted ? std::numeric_limits<std::int64_t>::max()
                                         : kOutboxMaxAttempts);
    std::vector<std::string> ids;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      ids.emplace_back(stmt.column_text(0));
    }
    // No account filter applies here, so this result may lower the flag as well as raise it.
    db.outbox_pending.store(!ids.empty());
    return ids;
  });
}

// Selects only what the list shows, so bodies and attachments are not read. The column numbers
// belong to this SELECT and differ from those of read_full_row: created_at_utc is 4 here and 11
// there.
Result<std::vector<mail::OutboxItem>> query_outbox_items(storage::DbState& db) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<mail::OutboxItem>> {
    CV_ASSIGN_OR_RETURN(
        Statement stmt,
        conn.prepare_cached("SELECT id, account_id, to_addrs, subject, created_at_utc, attempts, "
                            "last_error, status FROM outbox ORDER BY created_at_utc ASC"));
    std::vector<mail::OutboxItem> items;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      mail::OutboxItem item;
      item.id = stmt.column_text(0);
      item.account_id = stmt.column_text(1);
      item.to_addrs = stmt.column_text(2);
      item.subject = stmt.column_text(3);
      item.created_at_utc = stmt.column_text(4);
      item.attempts = static_cast<std::int32_t>(stmt.column_int64(5));
      item.last_error = opt_column(stmt, 6);
      item.status = stmt.column_text(7);
      items.push_back(std::move(item));
    }
    return items;
  });
}

// step() tells whether there was a row, so an unknown id gives false and only a database failure
// gives an error.
Result<bool> outbox_item_exists(storage::DbState& db, const std::string& id) {
  return db.with_connection([&](Connection& conn) -> Result<bool> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached("SELECT id FROM outbox WHERE id = ?1"));
    stmt.bind_text(1, id);
    return stmt.step();
  });
}

// Takes the connection itself, so it cannot join a transaction the caller is running inside
// with_connection; a removal that must be atomic with other writes needs its own DELETE there.
Status delete_outbox_row(storage::DbState& db, const std::string& id) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached("DELETE FROM outbox WHERE id = ?1"));
    stmt.bind_text(1, id);
    return stmt.run();
  });
}

// Makes two recipient lists comparable with ==: {" B", "a", "b"} and {"a", "b"} both become {"a",
// "b"}. The sort has to come before std::unique, which drops only neighbouring duplicates.
RecipientSet recipient_set(const std::vector<std::string>& addresses) {
  RecipientSet out;
  for (const std::string& a : addresses) out.push_back(unicode::to_lower(unicode::trim_whitespace(a)));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads leniently, piece by piece: [["a", 5], 7] gives the single set {"a"}. Each set goes through
// recipient_set again, so the comparison in CopyLedger holds even for text that was stored
// unsorted.
std::vector<RecipientSet> parse_accepted_copies(const std::optional<std::string>& text) {
  std::vector<RecipientSet> out;
  if (!text) return out;
  Result<nlohmann::json> value = json::parse_strict(*text);
  if (!value.ok() || !value->is_array()) return out;
  for (const nlohmann::json& set : *value) {
    if (!set.is_array()) continue;
    std::vector<std::string> addresses;
    for (const nlohmann::json& a : set) {
      if (a.is_string()) addresses.push_back(a.get<std::string>());
    }
    out.push_back(recipient_set(addresses));
  }
  return out;
}

// Replaces the stored list instead of adding to it, so `accepted` must also hold the sets from
// earlier tries; CopyLedger passes its complete list.
Status record_accepted_copies(storage::DbState& db, const std::string& id,
                              const std::vector<RecipientSet>& accepted) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("UPDATE outbox SET accepted_copies = ?2 WHERE id = ?1"));
    stmt.bind_text(1, id);
    if (std::optional<std::string> text = accepted_text(accepted)) stmt.bind_text(2, *text);
    else stmt.bind_null(2);
    return stmt.run();
  });
}

// The count is raised in SQL, not from the caller's record, which may be older than the row. The
// step from 4 to 5 takes the item out of the ordinary passes. `accepted` overwrites the column, so
// a call with the default empty list sets it to NULL and forgets copies recorded earlier.
Status record_outbox_failure(storage::DbState& db, const std::string& id,
                             const std::string& failure_text,
                             const std::vector<RecipientSet>& accepted) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("UPDATE outbox SET attempts = attempts + 1, "
                                            "last_error = ?2, status = 'failed', "
                                            "accepted_copies = ?3 WHERE id = ?1"));
    stmt.bind_text(1, id).bind_text(2, failure_text);
    if (std::optional<std::string> text = accepted_text(accepted)) stmt.bind_text(3, *text);
    else stmt.bind_null(3);
    return stmt.run();
  });
}

// Holds a reference to the store, which must outlive the ledger, but its own copy of the id and
// the parsed sets.
CopyLedger::CopyLedger(storage::DbState& db, const mail::OutboxItem& item)
    : db_(db), id_(item.id), accepted_(parse_accepted_copies(item.accepted_copies)) {}

// Compares whole sets: an accepted copy for {a, b} does not count as accepted for {a} alone. A
// retry must therefore split the item into the same copies as the try before it.
bool CopyLedger::accepted(const std::vector<std::string>& recipients) const {
  const RecipientSet set = recipient_set(recipients);
  return std::find(accepted_.begin(), accepted_.end(), set) != accepted_.end();
}

// The set joins the list in memory first, so accepted() and sets() are right for the rest of the
// send even if the write fails. An item of three copies writes the row after the first and the
// second, not after the third.
void CopyLedger::accept(const std::vector<std::string>& recipients, bool more_to_go) {
  accepted_.push_back(recipient_set(recipients));
  if (!more_to_go) return;
  if (Status s = record_accepted_copies(db_, id_, accepted_); !s.ok()) {
    spdlog::warn("accepted copy of outbox item {} not recorded: {}", id_, s.error().text());
  }
}

// ordered_json keeps the order of these assignments; a plain nlohmann::json object would sort the
// keys. attachmentsJson and cryptoJson go out as strings holding JSON, not as nested values, and
// accepted_copies is left out.
nlohmann::ordered_json outbox_item_to_json(const mail::OutboxItem& item) {
  using ojson = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(); };
  ojson o;
  o["id"] = item.id;
  o["accountId"] = item.account_id;
  o["toAddrs"] = item.to_addrs;
  o["ccAddrs"] = item.cc_addrs;
  o["bccAddrs"] = item.bcc_addrs;
  o["subject"] = item.subject;
  o["htmlBody"] = item.html_body;
  o["textBody"] = item.text_body;
  o["inReplyTo"] = opt(item.in_reply_to);
  o["attachmentsJson"] = item.attachments_json;
  o["cryptoJson"] = opt(item.crypto_json);
  o["createdAtUtc"] = item.created_at_utc;
  o["attempts"] = item.attempts;
  o["lastError"] = opt(item.last_error);
  o["status"] = item.status;
  return o;
}

}  // namespace corvane::send
