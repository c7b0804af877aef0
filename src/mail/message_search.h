// The message search: typed words become an FTS5 prefix query over messages_fts_v3; when the
// full-text statement fails, a substring search over subject, sender and text body answers
// instead. An empty query (nothing searchable in it) shows the unified inbox.
//
// run_message_search takes the DbState slot mutex itself (never call it while holding it)
// and blocks; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/message_query.h"
#include "storage/db_state.h"

namespace corvane::mail {

// One word cleaned into a search term: letters, digits and "-", "." "@", "_" kept (at most 64
// characters), the four punctuation marks dropped at both ends, then quoted and followed by
// "*" (a prefix phrase). Nothing when no letter or digit is left. Pure.
std::optional<std::string> fts_prefix_term(std::string_view word);

// The terms of a query's words, in word order (words without a term skipped).
std::vector<std::string> fts_terms(std::string_view query);

// The match expression of a query: its terms joined with " AND ", or "" when there is none.
std::string fts_match_expression(std::string_view query);

// The newest matches, at most the clamped limit (150 when absent, 1..500). Failures: the
// locked-store text, or the fallback statement's database error.
Result<std::vector<MessageSummary>> run_message_search(storage::DbState& db,
                                                       std::string_view query,
                                                       std::optional<int64_t> limit);

// The body of search_messages after its guards (main window, unlocked): the search as one
// blocking job. Returns the JSON array of summaries.
Result<nlohmann::ordered_json> search_messages_command(storage::DbState& db,
                                                      const std::string& query,
                                                      std::optional<int64_t> limit);

}  // namespace corvane::mail
