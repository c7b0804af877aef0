/*
 * Updates the read, flagged and folder columns of messages, and keeps the snoozed messages as one
 * JSON text in the settings. A release takes the list mutex, loads and parses that text, compares
 * each entry's time with a single "now", sends the due messages back and stores the rest. The list
 * is rewritten as a whole and each database step takes the connection separately, so only the list
 * mutex ties the load to the later store.
 */
#include "mail/snooze.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/json.h"
#include "core/time.h"
#include "storage/database.h"

namespace corvane::mail {
namespace {

using storage::Connection;
using storage::Statement;

// Both overloads bind the id to ?1 and the new value to ?2, so the SQL passed in has to number its
// parameters that way, even though ?2 comes first in the text.
Status run_update(Connection& conn, const char* sql, const std::string& id,
                  std::string_view value) {
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  return stmt.bind_text(1, id).bind_text(2, value).run();
}

Status run_update(Connection& conn, const char* sql, const std::string& id, int64_t value) {
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
  return stmt.bind_text(1, id).bind_int64(2, value).run();
}

std::optional<SnoozedEntry> read_entry(const nlohmann::json& value) {
  if (value.is_array()) {
    // The array form has no keys, so position decides: message id, due time, original folder. Any
    // other length or a non-text element rejects the entry.
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string() ||
        !value[2].is_string()) {
      return std::nullopt;
    }
    return SnoozedEntry{value[0].get<std::string>(), value[1].get<std::string>(),
                        value[2].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  // A missing key and a value that is not text both give nothing, and one such key rejects the
  // entry. An empty text is accepted.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("messageId");
  auto until = text("untilUtc");
  auto folder = text("originalFolderId");
  if (!id || !until || !folder) return std::nullopt;
  return SnoozedEntry{*id, *until, *folder};
}

// Parses with duplicate keys marked: an object that repeats a key is replaced by null, so
// that entry is skipped like any other malformed one.
nlohmann::json parse_marking_duplicates(std::string_view text) {
  // Two parallel stacks with one level per object being read, so a key is compared only with the
  // keys of its own object: {"a":{"a":1}} holds no duplicate.
  std::vector<std::vector<std::string>> keys;
  std::vector<bool> duplicate;
  bool too_deep = false;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // `depth` counts the containers already open; a list nested deeper than every JSON
    // the program reads may be is not kept at all.
    if ((event == E::object_start || event == E::array_start) &&
        static_cast<std::size_t>(depth) >= corvane::json::kMaxNestingDepth) {
      too_deep = true;
      return false;
    }
    if (event == E::object_start) {
      keys.emplace_back();
      duplicate.push_back(false);
    } else if (event == E::key) {
      std::string k = parsed.get<std::string>();
      for (const std::string& seen : keys.back()) {
        if (seen == k) duplicate.back() = true;
      }
      keys.back().push_back(std::move(k));
    } else if (event == E::object_end) {
      // At this event parsed is the finished object, so assigning null replaces it in its parent.
      // Only the object that repeats a key is lost: a duplicate inside an ignored extra member
      // leaves the entry around it usable.
      if (duplicate.back()) parsed = nullptr;
      keys.pop_back();
      duplicate.pop_back();
    }
    return true;
  };
  nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), cb,
                                                /*allow_exceptions=*/false);
  // Returning false from the callback drops just that container and parsing goes on. The flag is
  // what makes the whole text count as unreadable.
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return parsed;
}

}  // namespace

Status set_message_flag(storage::DbState& db, const std::string& message_id,
                        std::optional<bool> read, std::optional<bool> flagged) {
  if (!read && !flagged) {
    // With nothing to change the call still goes through with_connection, so an unavailable store
    // is reported just as it would be for a real update.
    return db.with_connection([](Connection&) { return ok_status(); });
  }
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    if (read) {
      // A failure returns before commit(), so a read flag already updated in this transaction does
      // not stay changed when the flagged update fails.
      CV_RETURN_IF_ERROR(run_update(conn, "UPDATE messages SET is_read = ?2 WHERE id = ?1",
                                    message_id, int64_t{*read ? 1 : 0}));
    }
    if (flagged) {
      CV_RETURN_IF_ERROR(run_update(conn, "UPDATE messages SET is_flagged = ?2 WHERE id = ?1",
                                    message_id, int64_t{*flagged ? 1 : 0}));
    }
    return tx.commit();
  });
}

Status set_message_folder(storage::DbState& db, const std::string& message_id,
                          const std::string& folder_id) {
  return db.with_connection([&](Connection& conn) {
    return run_update(conn, "UPDATE messages SET folder_id = ?2 WHERE id = ?1", message_id,
                      std::string_view(folder_id));
  });
}

namespace {
// The type is all that selects a companion in companion<T>(), so a struct of its own keeps this
// mutex apart from others.
struct SnoozeListLock {
  std::mutex mu;
};
}  // namespace

std::shared_ptr<std::mutex> snooze_list_mutex(storage::DbState& db) {
  std::shared_ptr<SnoozeListLock> kept = db.companion<SnoozeListLock>();
  // The aliasing constructor points at mu but shares ownership of the whole SnoozeListLock, so the
  // mutex lives as long as a caller holds the pointer.
  return std::shared_ptr<std::mutex>(kept, &kept->mu);
}

std::vector<SnoozedEntry> parse_snooze_list(std::string_view text) {
  std::vector<SnoozedEntry> out;
  nlohmann::json value = parse_marking_duplicates(text);
  if (value.is_discarded() || !value.is_array()) {
    spdlog::warn("stored snooze list is not a JSON array; reading it as empty");
    return out;
  }
  size_t skipped = 0;
  for (const nlohmann::json& item : value) {
    if (auto entry = read_entry(item)) {
      out.push_back(std::move(*entry));
    } else {
      // Skipped entries are not part of the result, so a caller that stores the list afterwards
      // writes it without them.
      ++skipped;
    }
  }
  if (skipped > 0) spdlog::warn("skipped {} malformed snooze list entries", skipped);
  return out;
}

std::string snooze_list_to_json(const std::vector<SnoozedEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SnoozedEntry& e : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["messageId"] = e.message_id;
    item["untilUtc"] = e.until_utc;
    item["originalFolderId"] = e.original_folder_id;
    out.push_back(std::move(item));
  }
  // -1 gives the compact form and false leaves non-ASCII text unescaped. The replace handler
  // writes U+FFFD for invalid UTF-8 instead of throwing, so one bad id cannot block saving the
  // list.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<SnoozedEntry>> load_snoozed_entries(storage::DbState& db) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> stored, storage::get_setting(db, kSnoozeListKey));
  if (!stored) return std::vector<SnoozedEntry>();
  return parse_snooze_list(*stored);
}

Status store_snoozed_entries(storage::DbState& db, const std::vector<SnoozedEntry>& entries) {
  return storage::put_setting(db, kSnoozeListKey, snooze_list_to_json(entries));
}

bool snooze_is_due(std::string_view until_utc, std::string_view now_utc) {
  Result<SysNanos> until = parse_rfc3339(until_utc);
  Result<SysNanos> now = parse_rfc3339(now_utc);
  // Comparing instants matters once offsets differ: 10:00+02:00 is 08:00Z and therefore due at
  // 08:30Z, while a byte comparison would put "10" after "08" and keep it waiting.
  if (until.ok() && now.ok()) return *until <= *now;
  // Dates beyond what nanoseconds reach still compare as instants, to the second.
  Result<std::int64_t> until_seconds = parse_rfc3339_unix_seconds(until_utc);
  Result<std::int64_t> now_seconds = parse_rfc3339_unix_seconds(now_utc);
  if (until_seconds.ok() && now_seconds.ok()) return *until_seconds <= *now_seconds;
  // Reached when at least one text fails both parsers. An empty until_utc sorts before everything
  // and so counts as due.
  return until_utc.compare(now_utc) <= 0;
}

Result<int64_t> release_due_snoozes(storage::DbState& db, const runtime::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return release_due_snoozes(db, format_rfc3339_utc(now));
}

Result<std::vector<std::string>> release_due_snoozed_messages(storage::DbState& db,
                                                              const runtime::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return release_due_snoozed_messages(db, format_rfc3339_utc(now));
}

Result<std::vector<std::string>> release_due_snoozed_messages(storage::DbState& db,
                                                              std::string_view now_utc) {
  const std::shared_ptr<std::mutex> list_mu = snooze_list_mutex(db);
  // list_mu is declared before the lock and so destroyed after it; the mutex cannot disappear
  // while still locked.
  std::lock_guard<std::mutex> lock(*list_mu);
  CV_ASSIGN_OR_RETURN(std::vector<SnoozedEntry> entries, load_snoozed_entries(db));
  std::vector<std::string> released;
  // An empty list, including one read from unusable text, returns before any write and leaves the
  // stored text untouched.
  if (entries.empty()) return released;
  std::vector<SnoozedEntry> remaining;
  for (SnoozedEntry& e : entries) {
    if (!snooze_is_due(e.until_utc, now_utc)) {
      remaining.push_back(std::move(e));
      continue;
    }
    // A vanished folder or message only means the message cannot go back: the entry ends.
    (void)set_message_folder(db, e.message_id, e.original_folder_id);
    (void)set_message_flag(db, e.message_id, false, std::nullopt);
    // Listed whatever the two updates returned, so release_due_snoozes counts entries ended, not
    // rows changed.
    released.push_back(e.message_id);
  }
  if (released.empty()) return released;
  // Written only after the messages have moved. If this write fails, the old list still holds the
  // released entries, and the next release repeats the same updates.
  CV_RETURN_IF_ERROR(store_snoozed_entries(db, remaining));
  return released;
}

Result<int64_t> release_due_snoozes(storage::DbState& db, std::string_view now_utc) {
  // The called function locks the list mutex itself. Locking it here as well would deadlock, since
  // std::mutex is not recursive.
  CV_ASSIGN_OR_RETURN(std::vector<std::string> released, release_due_snoozed_messages(db, now_utc));
  return static_cast<int64_t>(released.size());
}

}  // namespace corvane::mail
