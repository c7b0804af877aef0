#include "mail/message_search.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/unicode.h"
#include "runtime/executor.h"

namespace corvane::mail {
namespace {

using storage::Connection;
using storage::Statement;

constexpr int64_t kDefaultSearchLimit = 150;
constexpr int64_t kMaxSearchLimit = 500;
constexpr int kMaxTermChars = 64;

bool is_letter_or_digit(UChar32 c) {
  if (unicode::is_alphabetic(static_cast<char32_t>(c))) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_kept_mark(UChar32 c) { return c == '-' || c == '.' || c == '@' || c == '_'; }

// The words of a query, split at Unicode White_Space; bytes that are not UTF-8 stay inside
// their word (the cleaning drops them).
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = -1;
  int32_t i = 0;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bool space = c >= 0 && unicode::is_whitespace(static_cast<char32_t>(c));
    if (space && start >= 0) {
      words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start)));
  return words;
}

Result<std::vector<MessageSummary>> collect_rows(Statement& stmt) {
  std::vector<MessageSummary> out;
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    CV_ASSIGN_OR_RETURN(MessageSummary summary, map_message_summary_row(stmt));
    out.push_back(std::move(summary));
  }
}

constexpr const char* kMatchingRowidsSql =
    "SELECT rowid FROM messages_fts_v3 WHERE messages_fts_v3 MATCH ?1";
// Ties in the receive time go to the earlier stored message in both strategies below (the
// order in which the receive-time index holds them).
constexpr const char* kNewestFirstRowidsSql =
    "SELECT rowid FROM messages ORDER BY received_at_utc DESC, rowid ASC";
constexpr const char* kSummaryByRowidTail =
    "\nFROM messages m\n"
    "JOIN accounts a ON a.id = m.account_id\n"
    "JOIN folders f ON f.id = m.folder_id\n"
    "WHERE m.rowid = ?1";
constexpr const char* kSortedMatchesTail =
    "\nFROM messages_fts_v3 fts\n"
    "JOIN messages m ON m.rowid = fts.rowid\n"
    "JOIN accounts a ON a.id = m.account_id\n"
    "JOIN folders f ON f.id = m.folder_id\n"
    "WHERE messages_fts_v3 MATCH ?1\n"
    "ORDER BY m.received_at_utc DESC, m.rowid ASC\n"
    "LIMIT ?2";

// Below this many matches per page row and per thousand messages, sorting the matches is
// cheaper than walking the messages newest first (see full_text_search).
constexpr double kSortBelowMatchesFactor = 1.0;

Result<std::vector<MessageSummary>> sorted_matches(Connection& conn, const std::string& match,
                                                   int64_t limit) {
  static const std::string sql = std::string(kSummarySelectList) + kSortedMatchesTail;
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(sql));
  stmt.bind_text(1, match).bind_int64(2, limit);
  return collect_rows(stmt);
}

// The first page of a search costs about the page, not the number of matches: sorting all
// matches by receive time (what the plain statement does) costs a join and a sort step per
// match, ~200 ms for a word in 60% of 100,000 messages. Instead the matching rowids are
// read from the index alone (in rowid order, no join), and the messages are walked newest
// first through the receive-time index until the page is full; a common word fills it
// after a few dozen steps. A rare word would make the walk cross most of the index, so
// few matches are sorted as before. Both give the same rows in the same order.
Result<std::vector<MessageSummary>> full_text_search(Connection& conn, const std::string& match,
                                                     int64_t limit) {
  std::vector<int64_t> matches;
  {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kMatchingRowidsSql));
    stmt.bind_text(1, match);
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      matches.push_back(stmt.column_int64(0));
    }
  }
  if (matches.empty()) return std::vector<MessageSummary>();
  std::sort(matches.begin(), matches.end());
  // Walking costs about (messages / matches) * limit index steps, sorting about one
  // (costlier) step per match: walk when matches exceed sqrt(messages * limit * factor).
  const double messages = static_cast<double>(std::max<int64_t>(matches.back(), 1));
  const double threshold =
      std::sqrt(messages * static_cast<double>(limit) * kSortBelowMatchesFactor);
  if (static_cast<double>(matches.size()) <= threshold) return sorted_matches(conn, match, limit);

  static const std::string summary_sql = std::string(kSummarySelectList) + kSummaryByRowidTail;
  CV_ASSIGN_OR_RETURN(Statement walk, conn.prepare_cached(kNewestFirstRowidsSql));
  CV_ASSIGN_OR_RETURN(Statement fetch, conn.prepare_cached(summary_sql));
  std::vector<MessageSummary> out;
  std::size_t seen = 0;
  while (static_cast<int64_t>(out.size()) < limit && seen < matches.size()) {
    CV_ASSIGN_OR_RETURN(bool row, walk.step());
    if (!row) break;
    const int64_t rowid = walk.column_int64(0);
    if (!std::binary_search(matches.begin(), matches.end(), rowid)) continue;
    ++seen;
    fetch.reset();
    fetch.bind_int64(1, rowid);
    CV_ASSIGN_OR_RETURN(bool found, fetch.step());
    if (!found) continue;  // account or folder row missing: not listed, as in the join
    CV_ASSIGN_OR_RETURN(MessageSummary summary, map_message_summary_row(fetch));
    out.push_back(std::move(summary));
  }
  return out;
}

// The user's own "%" and "_" stay wildcards here, as a plain substring search box expects.
Result<std::vector<MessageSummary>> substring_search(Connection& conn, std::string_view query,
                                                     int64_t limit) {
  CV_ASSIGN_OR_RETURN(Statement stmt,
                      conn.prepare_cached(std::string(kSummarySelectList) +
                                   "\nFROM messages m\n"
                                   "LEFT JOIN message_bodies b ON b.message_id = m.id\n"
                                   "JOIN accounts a ON a.id = m.account_id\n"
                                   "JOIN folders f ON f.id = m.folder_id\n"
                                   "WHERE m.subject LIKE ?1 OR m.from_addr LIKE ?1 OR "
                                   "m.from_name LIKE ?1\n"
                                   "OR COALESCE(b.text_body, m.text_body) LIKE ?1\n"
                                   "ORDER BY m.received_at_utc DESC\n"
                                   "LIMIT ?2"));
  stmt.bind_text(1, "%" + std::string(unicode::trim_whitespace(query)) + "%").bind_int64(2, limit);
  return collect_rows(stmt);
}

}  // namespace

std::optional<std::string> fts_prefix_term(std::string_view word) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
  const auto length = static_cast<int32_t>(word.size());
  // Kept characters with their "letter or digit" mark, for trimming the edges.
  std::vector<std::pair<std::string_view, bool>> kept;
  int32_t i = 0;
  while (i < length && static_cast<int>(kept.size()) < kMaxTermChars) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    bool alnum = is_letter_or_digit(c);
    if (alnum || is_kept_mark(c)) {
      kept.emplace_back(word.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)), alnum);
    }
  }
  auto first = std::find_if(kept.begin(), kept.end(), [](const auto& k) { return k.second; });
  if (first == kept.end()) return std::nullopt;
  auto last = std::find_if(kept.rbegin(), kept.rend(), [](const auto& k) { return k.second; });
  std::string term = "\"";
  for (auto it = first; it != last.base(); ++it) term += it->first;
  term += "\"*";
  return term;
}

std::string fts_match_expression(std::string_view query) {
  std::string match;
  for (std::string_view word : split_words(query)) {
    std::optional<std::string> term = fts_prefix_term(word);
    if (!term) continue;
    if (!match.empty()) match += " AND ";
    match += *term;
  }
  return match;
}

Result<std::vector<MessageSummary>> run_message_search(storage::DbState& db,
                                                       std::string_view query,
                                                       std::optional<int64_t> limit) {
  int64_t page = limit ? std::clamp<int64_t>(*limit, 1, kMaxSearchLimit) : kDefaultSearchLimit;
  std::string match = fts_match_expression(query);
  if (match.empty()) {
    return query_message_list(db, std::nullopt, /*unified_inbox=*/true, "all", std::nullopt, page,
                              0);
  }
  return db.with_connection([&](Connection& conn) -> Result<std::vector<MessageSummary>> {
    Result<std::vector<MessageSummary>> found = full_text_search(conn, match, page);
    if (found.ok()) return found;
    // A damaged or missing index, or an expression it refuses, must not make the search box
    // useless; the slower substring search still answers.
    return substring_search(conn, query, page);
  });
}

Result<nlohmann::ordered_json> search_messages_command(storage::DbState& db,
                                                      const std::string& query,
                                                      std::optional<int64_t> limit) {
  CV_ASSIGN_OR_RETURN(std::vector<MessageSummary> found,
                      runtime::run_blocking([&db, query, limit] {
                        return run_message_search(db, query, limit);
                      }));
  return message_summaries_to_json(found);
}

}  // namespace corvane::mail
