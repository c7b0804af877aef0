// What the program knows of an event's or contact's CalDAV/CardDAV item beyond the record:
// the ETag and text the server had when the item was last read or written (the base a
// local edit is merged against, and the version a write or delete is conditional on), and
// whether a local change still waits for the server.
//
// A pending row is the user's: a refresh leaves it as it is and sends it again, and only
// a write the server confirmed clears the flag. sync_error holds the last refusal in the
// words shown to the user.
//
// Store functions take the shared DbState and hold its slot mutex for their statements
// only; they block. Failures: the locked-store text, else the database's own text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::groupware {

enum class DavTable { kEvents, kContacts };

struct DavSyncState {
  std::optional<std::string> etag;
  std::optional<std::string> base;  // the server's text of the item
  bool pending = false;
  std::optional<std::string> error;

  friend bool operator==(const DavSyncState&, const DavSyncState&) = default;
};

// The state of the row with this id; the default (nothing known, not pending) without one.
[[nodiscard]] Result<DavSyncState> load_dav_sync_state(storage::DbState& db, DavTable table,
                                                       std::string_view id);
// Sets the four columns of the row with this id (no row: nothing happens).
[[nodiscard]] Status store_dav_sync_state(storage::DbState& db, DavTable table,
                                          std::string_view id, const DavSyncState& state);

// The id and pending flag of the account's row with this remote href (compared exactly).
struct DavRowRef {
  std::string id;
  bool pending = false;
};
[[nodiscard]] Result<std::optional<DavRowRef>> find_dav_row(storage::DbState& db, DavTable table,
                                                            std::string_view account_id,
                                                            std::string_view remote_href);

// The ids of the account's pending rows, oldest change first is not promised.
[[nodiscard]] Result<std::vector<std::string>> pending_dav_rows(storage::DbState& db,
                                                                DavTable table,
                                                                std::string_view account_id);

// The account's rows that are not pending and whose remote href starts with `prefix`
// but is none of `present`: the items the server no longer holds. Returns their ids.
[[nodiscard]] Result<std::vector<std::string>> delete_gone_dav_rows(
    storage::DbState& db, DavTable table, std::string_view account_id, std::string_view prefix,
    const std::vector<std::string>& present);

// A delete the server has not confirmed: the item's href (as stored) and the ETag the
// delete is conditional on. The row itself is gone; the record stays until a refresh has
// sent the DELETE, and a refresh does not store the item again meanwhile.
struct DavPendingDelete {
  std::string href;
  std::optional<std::string> etag;

  friend bool operator==(const DavPendingDelete&, const DavPendingDelete&) = default;
};
[[nodiscard]] Status record_pending_delete(storage::DbState& db, DavTable table,
                                           std::string_view account_id,
                                           const DavPendingDelete& pending);
[[nodiscard]] Result<std::vector<DavPendingDelete>> pending_deletes(storage::DbState& db,
                                                                    DavTable table,
                                                                    std::string_view account_id);
[[nodiscard]] Status clear_pending_delete(storage::DbState& db, DavTable table,
                                          std::string_view account_id, std::string_view href);

}  // namespace corvane::groupware
