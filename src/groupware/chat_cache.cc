/*
 * Keeps the team chat's channels and messages in two SQLite tables and hands them back as JSON
 * arrays. Both writers take the server's array, drop elements without a usable id, copy a few
 * members into columns for sorting, counting and pruning, and store the whole element as text, all
 * in one transaction. The readers sort by those columns but return the stored text parsed again,
 * so the columns never reach the caller. Replacing channels also raises the change counter, while
 * caching messages does not.
 */
#include "groupware/chat_cache.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "core/json.h"
#include "storage/sqlite.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// Both writers call this before anything else touches an element, so the helpers below see
// objects. Numeric ids are refused as well: {"id": 7} gives nothing and the element is skipped.
std::optional<std::string> usable_id(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("id");
  if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A count the badge can add up: a whole number within 64 bits, never below 0 (a server
// that sends a negative count must not hide the unread mail of other accounts).
std::int64_t unread_of(const json& channel) {
  auto it = channel.find("unreadCount");
  if (it == channel.end()) return 0;
  std::int64_t n = 0;
  // In nlohmann::json is_number_integer() is true for unsigned values too, so the second test
  // leaves just the signed ones here. Fractions and non-numbers match neither branch and keep the
  // 0.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    n = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const std::uint64_t u = it->get<std::uint64_t>();
    // Without this check 9223372036854775808, one above INT64_MAX, would turn negative in the
    // cast.
    n = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return n < 0 ? 0 : n;
}

// The fallback to updatedAtUtc depends on the key being missing, not on its value: with
// lastMessageAtUtc null and updatedAtUtc set, the result is `now`.
std::string sort_ts_of(const json& channel, std::string_view now) {
  auto it = channel.find("lastMessageAtUtc");
  if (it == channel.end()) it = channel.find("updatedAtUtc");
  if (it != channel.end() && it->is_string()) return it->get<std::string>();
  return std::string(now);
}

// Expects a bound statement with the payload in column 0. A failing step fails the whole read,
// whereas a row that does not parse is dropped and the loop goes on.
Result<json> payloads(storage::Statement& stmt) {
  json out = json::array();
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    Result<json> parsed = corvane::json::parse_strict(stmt.column_text(0));
    if (parsed.ok()) out.push_back(std::move(parsed).value());
  }
  return out;
}

}  // namespace

Status replace_chat_channels(storage::DbState& db, std::string_view account_id,
                             const json& channels, std::string_view now_rfc3339) {
  Status done = db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    CV_ASSIGN_OR_RETURN(storage::Statement del,
                        conn.prepare_cached("DELETE FROM chat_channels WHERE account_id = ?1"));
    del.bind_text(1, account_id);
    CV_RETURN_IF_ERROR(del.run());
    // For anything but an array nothing is inserted, yet the DELETE above is still committed, so a
    // null clears the account's channels just as an empty list does.
    if (channels.is_array()) {
      for (const json& channel : channels) {
        std::optional<std::string> id = usable_id(channel);
        if (!id) continue;
        // The account's rows are gone by now, so the conflict branch runs when one list names an
        // id twice.
        CV_ASSIGN_OR_RETURN(
            storage::Statement ins,
            conn.prepare_cached(
                "INSERT INTO chat_channels (account_id, channel_id, unread_count, sort_ts, "
                "payload_json, updated_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                "ON CONFLICT(account_id, channel_id) DO UPDATE SET unread_count = "
                "excluded.unread_count, sort_ts = excluded.sort_ts, payload_json = "
                "excluded.payload_json, updated_at_utc = excluded.updated_at_utc"));
        ins.bind_text(1, account_id);
        ins.bind_text(2, *id);
        ins.bind_int64(3, unread_of(channel));
        ins.bind_text(4, sort_ts_of(channel, now_rfc3339));
        ins.bind_text(5, channel.dump());
        ins.bind_text(6, now_rfc3339);
        CV_RETURN_IF_ERROR(ins.run());
      }
    }
    return tx.commit();
  });
  // Raised after with_connection has returned, so whoever sees the new count finds the committed
  // rows. A failed replacement leaves the counter alone.
  if (done.ok()) db.change_counter.fetch_add(1);
  return done;
}

Status cache_chat_messages(storage::DbState& db, std::string_view account_id,
                           std::string_view channel_id, const json& messages) {
  return db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    if (messages.is_array()) {
      for (const json& message : messages) {
        std::optional<std::string> id = usable_id(message);
        if (!id) continue;
        // created_at_utc is not among the updated columns, so an edited message keeps its place in
        // the sort order and in the pruning.
        CV_ASSIGN_OR_RETURN(
            storage::Statement ins,
            conn.prepare_cached("INSERT INTO chat_messages (account_id, channel_id, message_id, "
                                "created_at_utc, payload_json) VALUES (?1, ?2, ?3, ?4, ?5) "
                                "ON CONFLICT(account_id, message_id) DO UPDATE SET "
                                "payload_json = excluded.payload_json"));
        ins.bind_text(1, account_id);
        ins.bind_text(2, channel_id);
        ins.bind_text(3, *id);
        ins.bind_text(4, corvane::json::string_member(message, "createdAtUtc"));
        ins.bind_text(5, message.dump());
        CV_RETURN_IF_ERROR(ins.run());
      }
    }
    // Runs after the inserts, so new messages compete with the cached ones: if 150 newer messages
    // are cached, a page of 50 older ones is deleted again before the commit. Comparing message_id
    // alone is enough because it is unique within an account.
    CV_ASSIGN_OR_RETURN(
        storage::Statement prune,
        conn.prepare_cached("DELETE FROM chat_messages WHERE account_id = ?1 AND channel_id = ?2 "
                            "AND message_id NOT IN (SELECT message_id FROM chat_messages WHERE "
                            "account_id = ?1 AND channel_id = ?2 ORDER BY created_at_utc DESC "
                            "LIMIT ?3)"));
    prune.bind_text(1, account_id);
    prune.bind_text(2, channel_id);
    prune.bind_int64(3, kChatMessagesKept);
    CV_RETURN_IF_ERROR(prune.run());
    return tx.commit();
  });
}

Result<json> list_cached_chat_channels(storage::DbState& db, std::string_view account_id) {
  return db.with_connection([&](storage::Connection& conn) -> Result<json> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT payload_json FROM chat_channels WHERE "
                                            "account_id = ?1 ORDER BY sort_ts DESC"));
    stmt.bind_text(1, account_id);
    return payloads(stmt);
  });
}

Result<json> list_cached_chat_messages(storage::DbState& db, std::string_view account_id,
                                       std::string_view channel_id) {
  // Needs no LIMIT, since cache_chat_messages prunes the channel in the same transaction that adds
  // to it.
  return db.with_connection([&](storage::Connection& conn) -> Result<json> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT payload_json FROM chat_messages WHERE "
                                            "account_id = ?1 AND channel_id = ?2 ORDER BY "
                                            "created_at_utc ASC"));
    stmt.bind_text(1, account_id);
    stmt.bind_text(2, channel_id);
    return payloads(stmt);
  });
}

}  // namespace corvane::groupware
