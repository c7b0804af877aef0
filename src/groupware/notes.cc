/*
 * Keeps notes in the local notes table and mirrors changes to the server for notes of a server
 * account. Rows and JSON both pass through NoteItem, and the SELECT text, the column names and
 * note_from_row share one column order that has to change together. Saving talks to the server
 * first, so that a returned href lands in the same row write. Deleting loads the row first,
 * because the href and account the server call needs are stored there.
 */
#include "groupware/notes.h"

#include "core/json.h"
#include "groupware/record_fields.h"
#include "groupware/server_writes.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using detail::bind_optional_text;
using detail::ColumnReader;
using detail::optional_json;
using storage::Connection;
using storage::Statement;

constexpr const char* kCollection = "/api/mail/notes";

// Listed in the order of the columns in kSelect. note_from_row hands these names to its reader and
// then reads by index, so a column added in one place must be added at the same position in the
// other.
constexpr const char* kColumnNames[] = {"id",   "account_id", "remote_href",   "title",
                                        "body", "category",   "updated_at_utc"};

constexpr const char* kSelect =
    "SELECT id, account_id, remote_href, title, body, category, updated_at_utc FROM notes";

// "excluded" is the row that was to be inserted. COALESCE matters after a server write that gave
// no href: if the stored href is "a1" and the new one is NULL, "a1" stays, and delete_note can
// still find the item on the server.
constexpr const char* kUpsert =
    "INSERT INTO notes (id, account_id, remote_href, title, body, category, updated_at_utc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET "
    "remote_href = COALESCE(excluded.remote_href, notes.remote_href), title = excluded.title, "
    "body = excluded.body, category = excluded.category, updated_at_utc = excluded.updated_at_utc";

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json note_to_json(const NoteItem& n) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = n.id;
  out["accountId"] = n.account_id;
  out["remoteHref"] = optional_json(n.remote_href);
  out["title"] = n.title;
  out["body"] = n.body;
  out["category"] = n.category;
  out["updatedAtUtc"] = n.updated_at_utc;
  return out;
}

// The first key that is missing or has the wrong type ends the read with its error, so no partly
// filled note gets out.
Result<NoteItem> note_from_json(const nlohmann::json& o) {
  if (!o.is_object()) return json::not_an_object_error();
  NoteItem n;
  CV_ASSIGN_OR_RETURN(n.id, json::required_string(o, "id"));
  CV_ASSIGN_OR_RETURN(n.account_id, json::required_string(o, "accountId"));
  CV_ASSIGN_OR_RETURN(n.remote_href, json::optional_string(o, "remoteHref"));
  CV_ASSIGN_OR_RETURN(n.title, json::required_string(o, "title"));
  CV_ASSIGN_OR_RETURN(n.body, json::required_string(o, "body"));
  CV_ASSIGN_OR_RETURN(n.category, json::required_string(o, "category"));
  CV_ASSIGN_OR_RETURN(n.updated_at_utc, json::required_string(o, "updatedAtUtc"));
  return n;
}

// The statement must already stand on a row, that is, step() has just reported one. Column indexes
// count from 0 here, while the bind calls count parameters from 1.
Result<NoteItem> note_from_row(const Statement& row) {
  const ColumnReader r(row, kColumnNames);
  NoteItem n;
  CV_ASSIGN_OR_RETURN(n.id, r.text(0));
  CV_ASSIGN_OR_RETURN(n.account_id, r.text(1));
  CV_ASSIGN_OR_RETURN(n.remote_href, r.optional_text(2));
  CV_ASSIGN_OR_RETURN(n.title, r.text(3));
  CV_ASSIGN_OR_RETURN(n.body, r.text(4));
  CV_ASSIGN_OR_RETURN(n.category, r.text(5));
  CV_ASSIGN_OR_RETURN(n.updated_at_utc, r.text(6));
  return n;
}

Status upsert_note(storage::DbState& db, const NoteItem& n) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kUpsert));
    stmt.bind_text(1, n.id).bind_text(2, n.account_id);
    // An absent href has to arrive as NULL, since COALESCE in kUpsert falls back to the stored
    // value for NULL alone.
    bind_optional_text(stmt, 3, n.remote_href);
    stmt.bind_text(4, n.title).bind_text(5, n.body).bind_text(6, n.category);
    stmt.bind_text(7, n.updated_at_utc);
    return stmt.run();
  });
}

Result<std::optional<NoteItem>> load_note(storage::DbState& db, std::string_view id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<NoteItem>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(std::string(kSelect) + " WHERE id = ?1"));
    stmt.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    // No such id is a success with an empty optional, which callers must tell apart from an error.
    if (!has_row) return std::optional<NoteItem>();
    CV_ASSIGN_OR_RETURN(NoteItem note, note_from_row(stmt));
    return std::optional<NoteItem>(std::move(note));
  });
}

Result<std::vector<NoteItem>> query_notes(storage::DbState& db,
                                          std::optional<std::string_view> query) {
  // An absent query is handled like an empty one, for which the first test of the WHERE clause
  // lets the row pass without any LIKE.
  const std::string folded = detail::fold_ascii_search_text(query.value_or(std::string_view()));
  const std::string pattern = detail::like_pattern(folded);
  return db.with_connection([&](Connection& conn) -> Result<std::vector<NoteItem>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string(kSelect) +
                                            " WHERE (?1 = '' OR lower(title) LIKE ?2 OR "
                                            "lower(body) LIKE ?2 OR lower(category) LIKE ?2) "
                                            "ORDER BY updated_at_utc DESC"));
    // The parameters are numbered, so the pattern is bound once as ?2 although the statement uses
    // it three times.
    stmt.bind_text(1, folded).bind_text(2, pattern);
    std::vector<NoteItem> out;
    // An error while stepping or reading a row fails the whole query; the rows gathered so far are
    // dropped, not returned as a partial list.
    while (true) {
      CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
      if (!has_row) break;
      CV_ASSIGN_OR_RETURN(NoteItem note, note_from_row(stmt));
      out.push_back(std::move(note));
    }
    return out;
  });
}

Result<nlohmann::ordered_json> list_notes(const GroupwareServices& services,
                                          std::optional<std::string> query) {
  std::shared_ptr<storage::DbState> db = services.db;
  CV_ASSIGN_OR_RETURN(std::vector<NoteItem> notes,
                      runtime::run_blocking([db, query = std::move(query)] {
                        // The view points into the string the closure owns, which lives until
                        // query_notes has returned.
                        std::optional<std::string_view> q;
                        if (query) q = *query;
                        return query_notes(*db, q);
                      }));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const NoteItem& n : notes) out.push_back(note_to_json(n));
  return out;
}

Result<NoteItem> save_note(const GroupwareServices& services, NoteItem note) {
  // The id and the time are set before the server call, so the server and the local row get the
  // same values.
  note.id = id_or_new(std::move(note.id));
  note.updated_at_utc = services.now_rfc3339();
  if (std::optional<ServerAccount> account = load_server_account(services, note.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_note(services, *account, note);
    // Best effort: the local save happens whatever the server answered.
    if (href.ok() && href->has_value()) note.remote_href = std::move(**href);
  }
  std::shared_ptr<storage::DbState> db = services.db;
  // The closure takes a copy of the note, because the original is still returned to the caller
  // below.
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, note] { return upsert_note(*db, note); }));
  return note;
}

Status delete_note(const GroupwareServices& services, std::string_view id) {
  // A row that cannot be read only means there is nothing to delete on the server.
  Result<std::optional<NoteItem>> stored = load_note(*services.db, id);
  // Without a stored href the server has no known item to delete, and the call goes straight to
  // the local row.
  if (stored.ok() && stored->has_value() && (*stored)->remote_href) {
    if (std::optional<ServerAccount> account =
            load_server_account(services, (*stored)->account_id)) {
      delete_server_item(services, *account, kCollection, *(*stored)->remote_href);
    }
  }
  std::shared_ptr<storage::DbState> db = services.db;
  // The closure owns a copy of the id, so it does not depend on the caller's buffer. A DELETE that
  // matches no row is no error in SQLite, which is why an unknown id succeeds.
  return runtime::run_blocking([db, id = std::string(id)] {
    return db->with_connection([&](Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached("DELETE FROM notes WHERE id = ?1"));
      stmt.bind_text(1, id);
      return stmt.run();
    });
  });
}

}  // namespace corvane::groupware
