// The message list: the summary record that the list, the search and the detail share, the
// one mapping of a summary row onto it, the list query over a folder, the unified inbox or
// a virtual view (snoozed messages, one label), and the list_messages command body.
//
// Every routine that reads the store takes the DbState slot mutex itself and holds it for
// its whole run; never call one while holding it. All block; callers run them on the
// blocking pool (the command body does so itself). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::mail {

// A message as the frontend lists it. No member is ever absent or null.
struct MessageSummary {
  std::string id;
  std::string account_id;
  std::string account_email;
  std::string account_color;
  std::string folder_id;
  std::string folder_name;
  std::string folder_special_use;
  std::string remote_uid;
  std::string message_id_header;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string snippet;
  std::string received_at_utc;  // as stored
  bool is_read = false;
  bool is_flagged = false;
  bool has_attachments = false;
  bool has_zugferd = false;
  int64_t size_bytes = 0;
  std::vector<std::string> labels;  // messages.labels_json in stored order

  friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

// Keys in field order: id, accountId, accountEmail, accountColor, folderId, folderName,
// folderSpecialUse, remoteUid, messageIdHeader, subject, fromName, fromAddr, toAddrs,
// snippet, receivedAtUtc, isRead, isFlagged, hasAttachments, hasZugferd, sizeBytes, labels.
nlohmann::ordered_json message_summary_to_json(const MessageSummary& summary);

// The 21-column select list every summary query starts with (aliases m = messages,
// a = accounts, f = folders), as four lines joined by "\n", without a trailing newline.
extern const std::string_view kSummarySelectList;

// Maps result columns 0-20 of `row` (a statement on a row). labels_json that is not a JSON
// array of strings gives no labels. Fails when a column does not hold its type (text for the
// strings, integer for the numbers); the text names the column, never its value.
Result<MessageSummary> map_message_summary_row(const storage::Statement& row);

// The most snoozed ids the snoozed view binds (parameters ?4 to ?503).
inline constexpr std::size_t kMaxSnoozedCandidates = 500;

// The list statement for one view: its text and the texts bound from ?4 on.
struct ListStatement {
  std::string sql;
  std::vector<std::string> extra_params;
};

// Builds the list statement. `snoozed_ids` is read only for the filter "snoozed" (the first
// kMaxSnoozedCandidates count); `has_folder` says whether a folder id will be bound as ?1.
// Exposed for the statement-text tests and the benchmarks.
ListStatement build_message_list_statement(bool has_folder, bool unified_inbox,
                                           std::string_view filter,
                                           const std::optional<std::string>& sort,
                                           const std::vector<std::string>& snoozed_ids);

// One page of summaries in query order. Limit and offset are used unchanged. The filter
// "snoozed" with no readable or an empty snooze list answers an empty list without running
// the list query. Failures: the locked-store text, the database error's text, or the first
// row that fails to map (no partial list).
Result<std::vector<MessageSummary>> query_message_list(storage::DbState& db,
                                                       const std::optional<std::string>& folder_id,
                                                       bool unified_inbox, std::string_view filter,
                                                       const std::optional<std::string>& sort,
                                                       int64_t limit, int64_t offset);

// The page bounds of list_messages: 200 rows when absent, clamped to 1..500; the offset 0
// when absent or not above 0.
int64_t clamp_list_limit(std::optional<int64_t> limit);
int64_t clamp_list_offset(std::optional<int64_t> offset);

// The decoded arguments of list_messages.
struct ListMessagesArgs {
  std::optional<std::string> folder_id;
  bool unified_inbox = false;
  std::optional<std::string> filter;  // absent: "all"
  std::optional<std::string> sort;    // absent: newest first
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

// The body of list_messages after its guards (main window, unlocked): one blocking job
// releases the snoozes due on `clock` (its failure ignored; `woken`, when given, gets the
// ids of the messages released, inside that job) and reads the page. Snoozed messages are
// left out of every list but the "snoozed" filter. Returns the JSON array.
Result<nlohmann::ordered_json> list_messages_command(
    storage::DbState& db, const runtime::Clock& clock, const ListMessagesArgs& args,
    const std::function<void(const std::vector<std::string>&)>& woken = {});

// Summaries as a JSON array, in order (pass the list by std::move when it is not needed
// afterwards: its texts then move into the JSON).
nlohmann::ordered_json message_summaries_to_json(std::vector<MessageSummary> summaries);

}  // namespace corvane::mail
