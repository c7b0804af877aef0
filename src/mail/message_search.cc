#include "mail/message_search.h"

#include <algorithm>
#include <bit>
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

Result<std::vector<MessageSummary>> collect_rows(Statement& stmt, int64_t limit) {
  std::vector<MessageSummary> out;
  out.reserve(static_cast<std::size_t>(limit));
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    CV_ASSIGN_OR_RETURN(MessageSummary summary, map_message_summary_row(stmt));
    out.push_back(std::move(summary));
  }
}

constexpr const char* kMatchingRowidsSql =
    "SELECT rowid FROM messages_fts_v3 WHERE messages_fts_v3 MATCH ?1";
constexpr const char* kLastMessageRowidSql = "SELECT max(rowid) FROM messages";
// Ties in the receive time go to the earlier stored message in every strategy below (the
// order in which the receive-time index holds them).
constexpr const char* kNewestFirstRowidsSql =
    "SELECT rowid FROM messages ORDER BY received_at_utc DESC, rowid ASC";
constexpr const char* kSummaryByRowidTail =
    "\nFROM messages m\n"
    "JOIN accounts a ON a.id = m.account_id\n"
    "JOIN folders f ON f.id = m.folder_id\n"
    "WHERE m.rowid = ?1";
// The rowids come as one JSON array, so that a few matches are read and sorted by one
// statement, with the same joins and order as the plain statement.
constexpr const char* kSortedRowidsTail =
    "\nFROM messages m\n"
    "JOIN accounts a ON a.id = m.account_id\n"
    "JOIN folders f ON f.id = m.folder_id\n"
    "WHERE m.rowid IN (SELECT value FROM json_each(?1))\n"
    "ORDER BY m.received_at_utc DESC, m.rowid ASC\n"
    "LIMIT ?2";
constexpr const char* kSortedMatchesTail =
    "\nFROM messages_fts_v3 fts\n"
    "JOIN messages m ON m.rowid = fts.rowid\n"
    "JOIN accounts a ON a.id = m.account_id\n"
    "JOIN folders f ON f.id = m.folder_id\n"
    "WHERE messages_fts_v3 MATCH ?1\n"
    "ORDER BY m.received_at_utc DESC, m.rowid ASC\n"
    "LIMIT ?2";

// Walking the receive-time index costs about (messages / matches) * limit steps of ~0.04 µs
// each; sorting costs a row lookup with its joins (~5 µs at 100,000 messages) per match.
// Walk when the matches exceed sqrt(messages * limit * factor), the point where both cost
// the same (~200 matches for a page of 50 at 100,000 messages).
constexpr double kSortBelowMatchesFactor = 1.0 / 128;

// The bitmap keeps at most this many rowids from its first one on (8 MiB); a store whose
// matching rowids spread wider takes the plain statement.
constexpr uint64_t kMaxBitmapWords = uint64_t{1} << 20;

// A set of rowids as a bitmap from its lowest rowid (rounded down to a multiple of 64) on.
// The index hands out each term's rowids in ascending order, so the bitmap grows at its end.
class RowidBitmap {
 public:
  // False when the rowid lies below the first one added or too far above it.
  bool add(int64_t rowid) {
    if (words_.empty()) base_ = rowid - (((rowid % 64) + 64) % 64);
    if (rowid < base_) return false;
    const uint64_t bit = static_cast<uint64_t>(rowid) - static_cast<uint64_t>(base_);
    const uint64_t word = bit / 64;
    if (word >= kMaxBitmapWords) return false;
    if (word >= words_.size()) {
      words_.resize(std::min<std::size_t>(std::max<std::size_t>(word + 1, words_.size() * 2),
                                          kMaxBitmapWords));
    }
    words_[word] |= uint64_t{1} << (bit % 64);
    return true;
  }

  bool contains(int64_t rowid) const {
    if (words_.empty() || rowid < base_) return false;
    const uint64_t bit = static_cast<uint64_t>(rowid) - static_cast<uint64_t>(base_);
    return bit / 64 < words_.size() && ((words_[bit / 64] >> (bit % 64)) & 1) != 0;
  }

  // Keeps the rowids that `other` holds too.
  void intersect(const RowidBitmap& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const int64_t first = base_ + static_cast<int64_t>(i) * 64;
      uint64_t theirs = 0;
      if (!other.words_.empty() && first >= other.base_) {
        const uint64_t at = (static_cast<uint64_t>(first) - static_cast<uint64_t>(other.base_)) / 64;
        if (at < other.words_.size()) theirs = other.words_[at];
      }
      words_[i] &= theirs;
    }
  }

  std::size_t count() const {
    std::size_t n = 0;
    for (uint64_t w : words_) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }

  // The rowids, ascending, as a JSON array text.
  std::string to_json_array() const {
    std::string out = "[";
    for (std::size_t i = 0; i < words_.size(); ++i) {
      for (uint64_t w = words_[i]; w != 0; w &= w - 1) {
        if (out.size() > 1) out += ',';
        out += std::to_string(base_ + static_cast<int64_t>(i * 64) + std::countr_zero(w));
      }
    }
    return out + "]";
  }

 private:
  int64_t base_ = 0;
  std::vector<uint64_t> words_;
};

Result<std::vector<MessageSummary>> sorted_matches(Connection& conn, const std::string& match,
                                                   int64_t limit) {
  static const std::string sql = std::string(kSummarySelectList) + kSortedMatchesTail;
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(sql));
  stmt.bind_text(1, match).bind_int64(2, limit);
  return collect_rows(stmt, limit);
}

// The rowids that match one term, or nothing when they do not fit a bitmap.
Result<std::optional<RowidBitmap>> matching_rowids(Connection& conn, const std::string& term) {
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kMatchingRowidsSql));
  stmt.bind_text(1, term);
  RowidBitmap set;
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<RowidBitmap>(std::move(set));
    if (!set.add(stmt.column_int64(0))) return std::optional<RowidBitmap>();
  }
}

// The first page in receive order, found by walking the messages newest first through the
// receive-time index until the page is full or every match has been seen.
Result<std::vector<MessageSummary>> walk_newest_first(Connection& conn, const RowidBitmap& matches,
                                                      std::size_t match_count, int64_t limit) {
  static const std::string summary_sql = std::string(kSummarySelectList) + kSummaryByRowidTail;
  CV_ASSIGN_OR_RETURN(Statement walk, conn.prepare_cached(kNewestFirstRowidsSql));
  CV_ASSIGN_OR_RETURN(Statement fetch, conn.prepare_cached(summary_sql));
  std::vector<MessageSummary> out;
  out.reserve(static_cast<std::size_t>(limit));
  std::size_t seen = 0;
  while (static_cast<int64_t>(out.size()) < limit && seen < match_count) {
    CV_ASSIGN_OR_RETURN(bool row, walk.step());
    if (!row) break;
    const int64_t rowid = walk.column_int64(0);
    if (!matches.contains(rowid)) continue;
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

// The first page of a search costs about the page, not the number of matches. Sorting all
// matches by receive time (what the plain statement does) costs a join and a sort step per
// match, ~200 ms for a word in 60% of 100,000 messages; and the index evaluates an AND of
// prefix terms slowly, building each term's full position lists again for the AND. Instead
// each term's matching rowids are read from the index alone into a bitmap (a term that
// matches nothing ends the search: the AND matches nothing either), the bitmaps are
// intersected, and then a common match set is paged by walking the messages newest first
// through the receive-time index, a small one by sorting just those rows. Every path gives
// the plain statement's rows in its order. Nothing when the rowids do not fit a bitmap.
Result<std::optional<std::vector<MessageSummary>>> paged_matches(
    Connection& conn, const std::vector<std::string>& terms, int64_t limit) {
  using Page = std::optional<std::vector<MessageSummary>>;
  std::optional<RowidBitmap> matches;
  for (const std::string& term : terms) {
    CV_ASSIGN_OR_RETURN(std::optional<RowidBitmap> one, matching_rowids(conn, term));
    if (!one) return Page();
    if (matches) {
      matches->intersect(*one);
    } else {
      matches = std::move(one);
    }
    if (matches->count() == 0) return Page(std::vector<MessageSummary>());
  }
  const std::size_t count = matches->count();

  CV_ASSIGN_OR_RETURN(Statement last, conn.prepare_cached(kLastMessageRowidSql));
  CV_ASSIGN_OR_RETURN(bool has_row, last.step());
  const double messages =
      has_row ? static_cast<double>(std::max<int64_t>(last.column_int64(0), 1)) : 1.0;
  const double threshold =
      std::sqrt(messages * static_cast<double>(limit) * kSortBelowMatchesFactor);
  if (static_cast<double>(count) > threshold) {
    CV_ASSIGN_OR_RETURN(std::vector<MessageSummary> page,
                        walk_newest_first(conn, *matches, count, limit));
    return Page(std::move(page));
  }
  static const std::string sql = std::string(kSummarySelectList) + kSortedRowidsTail;
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(sql));
  stmt.bind_text(1, matches->to_json_array()).bind_int64(2, limit);
  CV_ASSIGN_OR_RETURN(std::vector<MessageSummary> page, collect_rows(stmt, limit));
  return Page(std::move(page));
}

Result<std::vector<MessageSummary>> full_text_search(Connection& conn,
                                                     const std::vector<std::string>& terms,
                                                     const std::string& match, int64_t limit) {
  Result<std::optional<std::vector<MessageSummary>>> paged = paged_matches(conn, terms, limit);
  if (paged.ok() && paged->has_value()) return std::move(**paged);
  // Rowids too spread out for a bitmap, or a failure on the way: the plain statement
  // answers (and a failure of its own leads to the substring search).
  return sorted_matches(conn, match, limit);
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
  return collect_rows(stmt, limit);
}

std::string joined_with_and(const std::vector<std::string>& terms) {
  std::string match;
  for (const std::string& term : terms) {
    if (!match.empty()) match += " AND ";
    match += term;
  }
  return match;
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

std::vector<std::string> fts_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view word : split_words(query)) {
    if (std::optional<std::string> term = fts_prefix_term(word)) terms.push_back(std::move(*term));
  }
  return terms;
}

std::string fts_match_expression(std::string_view query) { return joined_with_and(fts_terms(query)); }

Result<std::vector<MessageSummary>> run_message_search(storage::DbState& db,
                                                       std::string_view query,
                                                       std::optional<int64_t> limit) {
  int64_t page = limit ? std::clamp<int64_t>(*limit, 1, kMaxSearchLimit) : kDefaultSearchLimit;
  std::vector<std::string> terms = fts_terms(query);
  std::string match = joined_with_and(terms);
  if (match.empty()) {
    return query_message_list(db, std::nullopt, /*unified_inbox=*/true, "all", std::nullopt, page,
                              0);
  }
  return db.with_connection([&](Connection& conn) -> Result<std::vector<MessageSummary>> {
    Result<std::vector<MessageSummary>> found = full_text_search(conn, terms, match, page);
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
  return message_summaries_to_json(std::move(found));
}

}  // namespace corvane::mail
