/*
 * Keeps the sync bookkeeping of events and contacts in the local database: the ETag, base text,
 * pending flag and last error in the record's own row, and the deletes the server has yet to
 * confirm. Both record types share these functions; the DavTable argument picks the table or the
 * kind word used in the SQL. A deleted record has no row left to carry a flag, so its delete waits
 * in dav_pending_deletes until clear_pending_delete removes it. Results are owned copies, so a
 * caller can talk to the server after the connection is released.
 */
#include "groupware/dav_sync_state.h"

#include <set>

#include "groupware/record_fields.h"
#include "storage/sqlite.h"

namespace corvane::groupware {
namespace {

using storage::Connection;
using storage::Statement;

// SQL cannot bind a table name as a parameter, so it is joined into the statement text from these
// two literals; ids, accounts and hrefs are bound.
std::string table_name(DavTable table) {
  return table == DavTable::kEvents ? "calendar_events" : "contacts";
}

// Keeps NULL apart from empty text: NULL is absent, a stored "" is present. The text is copied
// because it belongs to the statement's current row.
std::optional<std::string> optional_column(const Statement& st, int i) {
  if (st.column_is_null(i)) return std::nullopt;
  return std::string(st.column_text(i));
}

}  // namespace

Result<DavSyncState> load_dav_sync_state(storage::DbState& db, DavTable table,
                                         std::string_view id) {
  return db.with_connection([&](Connection& conn) -> Result<DavSyncState> {
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare_cached("SELECT remote_etag, remote_base, sync_pending, "
                                            "sync_error FROM " +
                                            table_name(table) + " WHERE id = ?1"));
    st.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    // Also the answer for a missing row, which the caller therefore cannot tell from a row that
    // was never synced.
    DavSyncState s;
    if (!row) return s;
    s.etag = optional_column(st, 0);
    s.base = optional_column(st, 1);
    s.pending = st.column_int64(2) != 0;
    s.error = optional_column(st, 3);
    return s;
  });
}

// Replaces all four columns together, so a caller that only changes the flag or the error must
// carry the old ETag and base in `state`, as pending() in dav_writes.cc does.
Status store_dav_sync_state(storage::DbState& db, DavTable table, std::string_view id,
                            const DavSyncState& state) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare_cached("UPDATE " + table_name(table) +
                                            " SET remote_etag = ?2, remote_base = ?3, "
                                            "sync_pending = ?4, sync_error = ?5 WHERE id = ?1"));
    st.bind_text(1, id);
    detail::bind_optional_text(st, 2, state.etag);
    detail::bind_optional_text(st, 3, state.base);
    st.bind_int64(4, state.pending ? 1 : 0);
    detail::bind_optional_text(st, 5, state.error);
    return st.run();
  });
}

Result<std::optional<DavRowRef>> find_dav_row(storage::DbState& db, DavTable table,
                                              std::string_view account_id,
                                              std::string_view remote_href) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<DavRowRef>> {
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare_cached("SELECT id, sync_pending FROM " + table_name(table) +
                                            " WHERE account_id = ?1 AND remote_href = ?2 "
                                            "LIMIT 1"));
    st.bind_text(1, account_id).bind_text(2, remote_href);
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::optional<DavRowRef>();
    return std::optional<DavRowRef>(DavRowRef{std::string(st.column_text(0)), st.column_int64(1) != 0});
  });
}

Result<std::vector<std::string>> pending_dav_rows(storage::DbState& db, DavTable table,
                                                  std::string_view account_id) {
  // Only ids are collected, so the connection is free again before push_pending_dav_items loads
  // each record and waits on the network.
  return db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare_cached("SELECT id FROM " + table_name(table) +
                                            " WHERE account_id = ?1 AND sync_pending != 0"));
    st.bind_text(1, account_id);
    std::vector<std::string> ids;
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ids.emplace_back(st.column_text(0));
    }
    return ids;
  });
}

// With prefix "/cal/" and present {"/cal/a.ics"}, a row at "/cal/b.ics" is deleted, while
// "/cal/a.ics" and "/old/c.ics" stay. An empty `present` deletes every non-pending row under the
// prefix, so it must be the complete listing of that collection. Rows without an href are left
// alone.
Result<std::vector<std::string>> delete_gone_dav_rows(storage::DbState& db, DavTable table,
                                                      std::string_view account_id,
                                                      std::string_view prefix,
                                                      const std::vector<std::string>& present) {
  // The transparent comparator lets the loop look up a string_view without building a string per
  // row.
  const std::set<std::string, std::less<>> seen(present.begin(), present.end());
  return db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> gone;
    {
      // The enclosing scope ends the SELECT before any row is deleted, so the table is not changed
      // under an open cursor.
      CV_ASSIGN_OR_RETURN(Statement st,
                          conn.prepare_cached("SELECT id, remote_href FROM " + table_name(table) +
                                              " WHERE account_id = ?1 AND sync_pending = 0 AND "
                                              "remote_href IS NOT NULL"));
      st.bind_text(1, account_id);
      for (;;) {
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        const std::string_view href = st.column_text(1);
        if (href.starts_with(prefix) && !seen.contains(href)) gone.emplace_back(st.column_text(0));
      }
    }
    // A failed delete returns before the commit, so the ids reach the caller only once all the
    // deletes are committed.
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    CV_ASSIGN_OR_RETURN(Statement del, conn.prepare_cached("DELETE FROM " + table_name(table) +
                                                           " WHERE id = ?1"));
    for (const std::string& id : gone) {
      // One statement serves all ids; SQLite requires a reset before a stepped statement can be
      // bound again.
      del.reset();
      del.bind_text(1, id);
      CV_RETURN_IF_ERROR(del.run());
    }
    CV_RETURN_IF_ERROR(tx.commit());
    return gone;
  });
}

namespace {
// The words stored in the kind column. Recording, listing and clearing all match on them, so a
// changed word would no longer find rows already stored.
const char* kind_word(DavTable table) { return table == DavTable::kEvents ? "event" : "contact"; }
}  // namespace

Status record_pending_delete(storage::DbState& db, DavTable table, std::string_view account_id,
                             const DavPendingDelete& pending) {
  return db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("INSERT OR REPLACE INTO dav_pending_deletes "
                                            "(account_id, kind, href, etag) VALUES (?1, ?2, ?3, ?4)"));
    stmt.bind_text(1, account_id).bind_text(2, kind_word(table)).bind_text(3, pending.href);
    if (pending.etag) {
      stmt.bind_text(4, *pending.etag);
    } else {
      // NULL stands for "no ETag known"; pending_deletes reads it back as absent.
      stmt.bind_null(4);
    }
    return stmt.run();
  });
}

Result<std::vector<DavPendingDelete>> pending_deletes(storage::DbState& db, DavTable table,
                                                      std::string_view account_id) {
  return db.with_connection([&](storage::Connection& conn) -> Result<std::vector<DavPendingDelete>> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT href, etag FROM dav_pending_deletes "
                                            "WHERE account_id = ?1 AND kind = ?2 ORDER BY href"));
    stmt.bind_text(1, account_id).bind_text(2, kind_word(table));
    std::vector<DavPendingDelete> out;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      DavPendingDelete d;
      d.href = std::string(stmt.column_text(0));
      if (!stmt.column_is_null(1)) d.etag = std::string(stmt.column_text(1));
      out.push_back(std::move(d));
    }
    return out;
  });
}

// An href with no recorded delete succeeds too, since a DELETE that matches nothing is no error in
// SQL.
Status clear_pending_delete(storage::DbState& db, DavTable table, std::string_view account_id,
                            std::string_view href) {
  return db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("DELETE FROM dav_pending_deletes WHERE account_id = ?1 "
                                            "AND kind = ?2 AND href = ?3"));
    stmt.bind_text(1, account_id).bind_text(2, kind_word(table)).bind_text(3, href);
    return stmt.run();
  });
}

}  // namespace corvane::groupware
