/*
 * Builds the paged SELECT behind the message lists, runs it and turns its rows into JSON. A
 * listing first releases the snoozed messages that are due, then reads the snooze list, composes
 * the SQL from folder, filter and sort key, binds the values and maps each row. Positions hold the
 * parts together: ?1 is the folder, ?2 the limit, ?3 the offset and ?4 onwards the extra
 * parameters, in the order in which the builder collected them. Result columns are likewise read
 * by index, so the select list and the row mapper must change together.
 */
#include "mail/message_query.h"

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "core/unicode.h"
#include "mail/row_reader.h"
#include "mail/snooze.h"
#include "runtime/executor.h"

namespace corvane::mail {

// map_message_summary_row reads these columns as 0 to 20, so inserting one in the middle shifts
// every later index. The aliases m, a and f must be supplied by the FROM clause of whatever
// statement uses the list.
const std::string_view kSummarySelectList =
    "SELECT m.id, m.account_id, a.email, a.color, m.folder_id, f.special_use,\n"
    "m.remote_uid, m.message_id_header, m.subject, m.from_name, m.from_addr,\n"
    "m.to_addrs, m.snippet, m.received_at_utc, m.is_read, m.is_flagged,\n"
    "m.has_attachments, m.has_zugferd, m.size_bytes, m.labels_json, f.name";

namespace {

using storage::Connection;
using storage::Statement;

constexpr int64_t kDefaultListLimit = 200;
// Also bounds the memory that run_list_statement reserves up front.
constexpr int64_t kMaxListLimit = 500;

// A folder without the special use still counts when it is a top-level one called "inbox" in any
// case, with or without surrounding spaces. The outer parentheses are needed because conditions
// are joined with AND: without them "m.is_read = 0" would bind to the name branch alone, and read
// messages of special-use inboxes would show in the unread list.
constexpr const char* kUnifiedInboxCondition =
    "(f.special_use = 'inbox' OR (LOWER(TRIM(f.name)) = 'inbox' AND "
    "(f.parent_remote_id IS NULL OR TRIM(f.parent_remote_id) = '')))";

constexpr std::string_view kLabelPrefix = "label:";

// The sort keys the frontend may ask for; anything else orders newest first.
struct SortKey {
  std::string_view key;
  std::string_view order_by;
};
// The first entry is the fallback of order_by_clause, so date_desc must stay at the top. The
// requested key is only compared with these entries; the text that reaches the SQL comes from this
// table. In source_asc the CASE puts an account's inbox (0) before its other folders (1);
// source_desc reverses that as well, so there the inbox comes last.
constexpr SortKey kSortKeys[] = {
    {"date_desc", "ORDER BY m.received_at_utc DESC"},
    {"date_asc", "ORDER BY m.received_at_utc ASC"},
    {"from_asc",
     "ORDER BY LOWER(CASE WHEN length(m.from_name) > 0 THEN m.from_name ELSE m.from_addr END) "
     "ASC, m.received_at_utc DESC"},
    {"from_desc",
     "ORDER BY LOWER(CASE WHEN length(m.from_name) > 0 THEN m.from_name ELSE m.from_addr END) "
     "DESC, m.received_at_utc DESC"},
    {"size_asc", "ORDER BY m.size_bytes ASC, m.received_at_utc DESC"},
    {"size_desc", "ORDER BY m.size_bytes DESC, m.received_at_utc DESC"},
    {"source_asc",
     "ORDER BY LOWER(a.email) ASC, CASE WHEN f.special_use = 'inbox' THEN 0 ELSE 1 END ASC, "
     "LOWER(f.name) ASC, m.received_at_utc DESC"},
    {"source_desc",
     "ORDER BY LOWER(a.email) DESC, CASE WHEN f.special_use = 'inbox' THEN 0 ELSE 1 END DESC, "
     "LOWER(f.name) DESC, m.received_at_utc DESC"},
    {"subject_asc", "ORDER BY LOWER(m.subject) ASC, m.received_at_utc DESC"},
    {"subject_desc", "ORDER BY LOWER(m.subject) DESC, m.received_at_utc DESC"},
    {"flagged_first", "ORDER BY m.is_flagged DESC, m.received_at_utc DESC"},
};

std::string_view order_by_clause(const std::optional<std::string>& sort) {
  if (sort) {
    for (const SortKey& k : kSortKeys) {
      if (k.key == *sort) return k.order_by;
    }
  }
  return kSortKeys[0].order_by;
}

// Written as literal conditions so that the partial indexes on these flags apply.
std::optional<std::string_view> quick_filter_condition(std::string_view filter) {
  if (filter == "unread") return "m.is_read = 0";
  if (filter == "flagged") return "m.is_flagged = 1";
  if (filter == "zugferd") return "m.has_zugferd = 1";
  if (filter == "attachments") return "m.has_attachments = 1";
  // Names without a condition of their own, such as the default "all", leave the list unfiltered.
  return std::nullopt;
}

// Unreadable labels don't fail the row: the message is still listed, with no labels.
std::vector<std::string> labels_from_json(std::string_view text) {
  std::vector<std::string> labels;
  if (text == "[]") return labels;  // most messages: no parse needed
  Result<nlohmann::json> read = corvane::json::parse_strict(text);
  if (!read.ok() || !read->is_array()) return labels;
  const nlohmann::json& parsed = *read;
  labels.reserve(parsed.size());
  for (const nlohmann::json& item : parsed) {
    // One entry of another type discards the whole list: ["a", 1] gives no labels, not just "a".
    if (!item.is_string()) return {};
    labels.push_back(item.get<std::string>());
  }
  return labels;
}

// The snoozed message ids, or nothing when no readable, non-empty snooze list is stored.
Result<std::vector<std::string>> snoozed_message_ids(Connection& conn) {
  CV_ASSIGN_OR_RETURN(Statement stmt,
                      conn.prepare_cached("SELECT value FROM kv_settings WHERE key = 'snoozed_messages_v1'"));
  CV_ASSIGN_OR_RETURN(bool row, stmt.step());
  std::vector<std::string> ids;
  if (!row || stmt.column_is_null(0)) return ids;
  std::vector<SnoozedEntry> entries = parse_snooze_list(stmt.column_text(0));
  ids.reserve(std::min(entries.size(), kMaxSnoozedCandidates));
  for (SnoozedEntry& e : entries) {
    // Each id becomes a bound parameter of the list statement, so their number is capped.
    if (ids.size() == kMaxSnoozedCandidates) break;
    ids.push_back(std::move(e.message_id));
  }
  return ids;
}

Result<std::vector<MessageSummary>> run_list_statement(Connection& conn,
                                                       const ListStatement& statement,
                                                       const std::optional<std::string>& folder_id,
                                                       int64_t limit, int64_t offset) {
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(statement.sql));
  // Parameter 1 is bound even without a folder. The SQL then doesn't mention ?1, but the index
  // exists all the same, because SQLite counts parameters up to the highest number used.
  stmt.bind_text(1, folder_id ? std::string_view(*folder_id) : std::string_view())
      .bind_int64(2, limit)
      .bind_int64(3, offset);
  for (std::size_t i = 0; i < statement.extra_params.size(); ++i) {
    // extra_params[0] belongs to ?4, the first number after folder, limit and offset; the builder
    // numbers its placeholders by the same rule.
    stmt.bind_text(static_cast<int>(i) + 4, statement.extra_params[i]);
  }
  // A page holds at most the limit; growing the list row by row would move every summary
  // built so far several times.
  std::vector<MessageSummary> out;
  // The clamp affects only the reservation, not the rows read. query_message_list passes its limit
  // on unchecked, and a negative one cast to size_t would ask for an enormous block.
  out.reserve(static_cast<std::size_t>(std::clamp<int64_t>(limit, 0, kMaxListLimit)));
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    CV_ASSIGN_OR_RETURN(MessageSummary summary, map_message_summary_row(stmt));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace

namespace {

// Builds the object member by member in key order, moving the texts in: a page of 500
// summaries is 10,500 members, and looking each key up before inserting it (what
// operator[] does in an ordered object) would compare it with every key before it.
nlohmann::ordered_json summary_json(MessageSummary s) {
  nlohmann::ordered_json j(nlohmann::ordered_json::value_t::object);
  auto& members = j.get_ref<nlohmann::ordered_json::object_t&>();
  // Must match the number of members added below; a smaller value would only cost a regrowth.
  // emplace_back doesn't look for an existing key, so the names have to be distinct.
  members.reserve(21);
  members.emplace_back("id", std::move(s.id));
  members.emplace_back("accountId", std::move(s.account_id));
  members.emplace_back("accountEmail", std::move(s.account_email));
  members.emplace_back("accountColor", std::move(s.account_color));
  members.emplace_back("folderId", std::move(s.folder_id));
  members.emplace_back("folderName", std::move(s.folder_name));
  members.emplace_back("folderSpecialUse", std::move(s.folder_special_use));
  members.emplace_back("remoteUid", std::move(s.remote_uid));
  members.emplace_back("messageIdHeader", std::move(s.message_id_header));
  members.emplace_back("subject", std::move(s.subject));
  members.emplace_back("fromName", std::move(s.from_name));
  members.emplace_back("fromAddr", std::move(s.from_addr));
  members.emplace_back("toAddrs", std::move(s.to_addrs));
  members.emplace_back("snippet", std::move(s.snippet));
  members.emplace_back("receivedAtUtc", std::move(s.received_at_utc));
  members.emplace_back("isRead", s.is_read);
  members.emplace_back("isFlagged", s.is_flagged);
  members.emplace_back("hasAttachments", s.has_attachments);
  members.emplace_back("hasZugferd", s.has_zugferd);
  members.emplace_back("sizeBytes", s.size_bytes);
  members.emplace_back("labels", std::move(s.labels));
  return j;
}

}  // namespace

// Copies the summary, since the caller keeps its own; the list version below moves each one
// instead.
nlohmann::ordered_json message_summary_to_json(const MessageSummary& s) { return summary_json(s); }

nlohmann::ordered_json message_summaries_to_json(std::vector<MessageSummary> summaries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(summaries.size());
  for (MessageSummary& s : summaries) out.push_back(summary_json(std::move(s)));
  return out;
}

// Expects a row selected with kSummarySelectList. The first column that can't be read ends the
// mapping with its error, which in a listing fails the whole page.
Result<MessageSummary> map_message_summary_row(const Statement& row) {
  using detail::read_int_column;
  using detail::read_text_column;
  MessageSummary s;
  CV_ASSIGN_OR_RETURN(s.id, read_text_column(row, 0));
  CV_ASSIGN_OR_RETURN(s.account_id, read_text_column(row, 1));
  CV_ASSIGN_OR_RETURN(s.account_email, read_text_column(row, 2));
  CV_ASSIGN_OR_RETURN(s.account_color, read_text_column(row, 3));
  CV_ASSIGN_OR_RETURN(s.folder_id, read_text_column(row, 4));
  CV_ASSIGN_OR_RETURN(s.folder_special_use, read_text_column(row, 5));
  CV_ASSIGN_OR_RETURN(s.remote_uid, read_text_column(row, 6));
  CV_ASSIGN_OR_RETURN(s.message_id_header, read_text_column(row, 7));
  CV_ASSIGN_OR_RETURN(s.subject, read_text_column(row, 8));
  CV_ASSIGN_OR_RETURN(s.from_name, read_text_column(row, 9));
  CV_ASSIGN_OR_RETURN(s.from_addr, read_text_column(row, 10));
  CV_ASSIGN_OR_RETURN(s.to_addrs, read_text_column(row, 11));
  CV_ASSIGN_OR_RETURN(s.snippet, read_text_column(row, 12));
  CV_ASSIGN_OR_RETURN(s.received_at_utc, read_text_column(row, 13));
  CV_ASSIGN_OR_RETURN(int64_t is_read, read_int_column(row, 14));
  CV_ASSIGN_OR_RETURN(int64_t is_flagged, read_int_column(row, 15));
  CV_ASSIGN_OR_RETURN(int64_t has_attachments, read_int_column(row, 16));
  CV_ASSIGN_OR_RETURN(int64_t has_zugferd, read_int_column(row, 17));
  CV_ASSIGN_OR_RETURN(s.size_bytes, read_int_column(row, 18));
  CV_ASSIGN_OR_RETURN(std::string labels_json, read_text_column(row, 19));
  // The folder's name is the last column of the select list, away from the other folder columns.
  CV_ASSIGN_OR_RETURN(s.folder_name, read_text_column(row, 20));
  s.is_read = is_read != 0;
  s.is_flagged = is_flagged != 0;
  s.has_attachments = has_attachments != 0;
  s.has_zugferd = has_zugferd != 0;
  s.labels = labels_from_json(labels_json);
  return s;
}

// The snoozed and label filters look across all folders and ignore has_folder and unified_inbox;
// for the others, unified_inbox wins over has_folder. Values are never written into the text: they
// go to extra_params, and the caller must bind them from ?4 on.
ListStatement build_message_list_statement(bool has_folder, bool unified_inbox,
                                           std::string_view filter,
                                           const std::optional<std::string>& sort,
                                           const std::vector<std::string>& snoozed_ids) {
  ListStatement out;
  std::vector<std::string> conditions;
  if (filter == "snoozed") {
    std::string placeholders;
    // extra_params is still empty here, so two ids give "?4,?5". The cap is applied again because
    // the list passed in may have any length.
    std::size_t count = std::min(snoozed_ids.size(), kMaxSnoozedCandidates);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) placeholders += ",";
      placeholders += "?" + std::to_string(i + 4);
      out.extra_params.push_back(snoozed_ids[i]);
    }
    conditions.push_back("m.id IN (" + placeholders + ")");
  } else if (filter.substr(0, kLabelPrefix.size()) == kLabelPrefix) {
    // "label: Work " searches for "Work". With nothing left after trimming, no label condition is
    // added.
    std::string label(unicode::trim_whitespace(filter.substr(kLabelPrefix.size())));
    if (!label.empty()) {
      // EXISTS keeps one row per message even if several label rows match, as "Work" and "work"
      // would under NOCASE. The fixed ?4 is right because this is the first extra parameter.
      conditions.push_back(
          "EXISTS (SELECT 1 FROM message_labels ml WHERE ml.message_id = m.id AND ml.label = ?4 "
          "COLLATE NOCASE)");
      out.extra_params.push_back(std::move(label));
    }
  } else {
    if (unified_inbox) {
      conditions.push_back(kUnifiedInboxCondition);
    } else if (has_folder) {
      conditions.push_back("m.folder_id = ?1");
    }
    if (auto quick = quick_filter_condition(filter)) conditions.emplace_back(*quick);
  }
  // A snoozed message is away from every list but the snoozed one until it wakes up,
  // whatever folder it waits in.
  if (filter != "snoozed" && !snoozed_ids.empty()) {
    std::string placeholders;
    std::size_t count = std::min(snoozed_ids.size(), kMaxSnoozedCandidates);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) placeholders += ",";
      // The number is taken from the size before the id is pushed. After a label filter, which
      // holds ?4, the first id gets ?5; without one it gets ?4.
      placeholders += "?" + std::to_string(out.extra_params.size() + 4);
      out.extra_params.push_back(snoozed_ids[i]);
    }
    conditions.push_back("m.id NOT IN (" + placeholders + ")");
  }

  // CROSS JOIN keeps messages as the outer loop. With statistics present, the planner
  // otherwise starts from the few accounts, reads every message of each and sorts them all,
  // even for a page of 200 from the unified inbox; from messages it walks the date index and
  // stops at the page's end.
  out.sql = std::string(kSummarySelectList);
  // The ON clauses still make these inner joins: a message whose account or folder row is missing
  // isn't listed.
  out.sql += "\nFROM messages m\nCROSS JOIN accounts a ON a.id = m.account_id\n"
             "CROSS JOIN folders f ON f.id = m.folder_id\n";
  if (!conditions.empty()) {
    out.sql += "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i > 0) out.sql += " AND ";
      out.sql += conditions[i];
    }
    out.sql += "\n";
  }
  out.sql += order_by_clause(sort);
  out.sql += "\nLIMIT ?2 OFFSET ?3";
  return out;
}

Result<std::vector<MessageSummary>> query_message_list(storage::DbState& db,
                                                       const std::optional<std::string>& folder_id,
                                                       bool unified_inbox, std::string_view filter,
                                                       const std::optional<std::string>& sort,
                                                       int64_t limit, int64_t offset) {
  // The snooze list and the page are read within one with_connection call.
  return db.with_connection([&](Connection& conn) -> Result<std::vector<MessageSummary>> {
    CV_ASSIGN_OR_RETURN(std::vector<std::string> snoozed, snoozed_message_ids(conn));
    // Without ids the condition would be an empty IN list that matches nothing, so the query is
    // skipped.
    if (filter == "snoozed" && snoozed.empty()) return std::vector<MessageSummary>();
    ListStatement statement = build_message_list_statement(folder_id.has_value(), unified_inbox,
                                                           filter, sort, snoozed);
    return run_list_statement(conn, statement, folder_id, limit, offset);
  });
}

// No limit gives 200, 0 or less gives 1, and 9000 gives 500.
int64_t clamp_list_limit(std::optional<int64_t> limit) {
  if (!limit) return kDefaultListLimit;
  return std::clamp<int64_t>(*limit, 1, kMaxListLimit);
}

int64_t clamp_list_offset(std::optional<int64_t> offset) {
  return offset && *offset > 0 ? *offset : 0;
}

Result<nlohmann::ordered_json> list_messages_command(
    storage::DbState& db, const runtime::Clock& clock, const ListMessagesArgs& args,
    const std::function<void(const std::vector<std::string>&)>& woken) {
  CV_ASSIGN_OR_RETURN(std::vector<MessageSummary> page, runtime::run_blocking([&db, &clock, args, &woken] {
                        // A failed release must not hide the list: the snoozed messages
                        // simply stay where they are until the next listing.
                        auto released = release_due_snoozed_messages(db, clock);
                        // Releasing comes before the query, so messages that just woke up can
                        // already appear in this page. The callback is optional, gets the released
                        // ids before the page is read, and isn't called when nothing was due.
                        if (released.ok() && !released->empty() && woken) woken(*released);
                        return query_message_list(db, args.folder_id, args.unified_inbox,
                                                  args.filter.value_or("all"), args.sort,
                                                  clamp_list_limit(args.limit),
                                                  clamp_list_offset(args.offset));
                      }));
  return message_summaries_to_json(std::move(page));
}

}  // namespace corvane::mail
