/*
 * Stores tasks in the tasks table, converts them to and from JSON, and mirrors them to our server
 * for server accounts. A save settles the id and creation time, offers the task to the server,
 * takes over any href that comes back, and only then writes the row, so one local write holds
 * everything. A delete reads the stored row first, because only the row knows the href and the
 * account, then tells the server and removes the row. Server failures never fail a command; the
 * local database write decides its result.
 */
#include "groupware/tasks.h"

#include "core/json.h"
#include "core/unicode.h"
#include "groupware/record_fields.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using detail::bind_optional_text;
using detail::ColumnReader;
using detail::optional_json;
using storage::Connection;
using storage::Statement;

constexpr const char* kCollection = "/api/mail/tasks";

// These follow the column order of kSelect, and task_from_row reads by the same positions (0 is
// id, 8 is created_at_utc). A new column has to go into all three at the same place, or values
// land in the wrong fields.
constexpr const char* kColumnNames[] = {"id",       "account_id", "remote_href",
                                        "title",    "notes",      "due_date",
                                        "priority", "completed",  "created_at_utc"};

constexpr const char* kSelect =
    "SELECT id, account_id, remote_href, title, notes, due_date, priority, completed, "
    "created_at_utc FROM tasks";

// COALESCE takes the new href unless it is null: with "a1" stored, saving a task without href
// leaves "a1". This statement can therefore replace a stored href but not clear it.
constexpr const char* kUpsert =
    "INSERT INTO tasks (id, account_id, remote_href, title, notes, due_date, priority, "
    "completed, created_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET "
    "remote_href = COALESCE(excluded.remote_href, tasks.remote_href), title = excluded.title, "
    "notes = excluded.notes, due_date = excluded.due_date, priority = excluded.priority, "
    "completed = excluded.completed";

}  // namespace

nlohmann::ordered_json task_to_json(const TaskItem& t) {
  // An ordered object keeps keys in insertion order, so the order of these assignments is the
  // order of the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = t.id;
  out["accountId"] = t.account_id;
  out["remoteHref"] = optional_json(t.remote_href);
  out["title"] = t.title;
  out["notes"] = t.notes;
  out["dueDate"] = optional_json(t.due_date);
  out["priority"] = t.priority;
  out["completed"] = t.completed;
  out["createdAtUtc"] = t.created_at_utc;
  return out;
}

Result<TaskItem> task_from_json(const nlohmann::json& o) {
  // Each read below returns at its first failure, so an object lacking both id and title reports
  // id. The text of priority is not checked against the known names.
  if (!o.is_object()) return json::not_an_object_error();
  TaskItem t;
  CV_ASSIGN_OR_RETURN(t.id, json::required_string(o, "id"));
  CV_ASSIGN_OR_RETURN(t.account_id, json::required_string(o, "accountId"));
  CV_ASSIGN_OR_RETURN(t.remote_href, json::optional_string(o, "remoteHref"));
  CV_ASSIGN_OR_RETURN(t.title, json::required_string(o, "title"));
  CV_ASSIGN_OR_RETURN(t.notes, json::required_string(o, "notes"));
  CV_ASSIGN_OR_RETURN(t.due_date, json::optional_string(o, "dueDate"));
  CV_ASSIGN_OR_RETURN(t.priority, json::required_string(o, "priority"));
  CV_ASSIGN_OR_RETURN(t.completed, json::required_bool(o, "completed"));
  CV_ASSIGN_OR_RETURN(t.created_at_utc, json::required_string(o, "createdAtUtc"));
  return t;
}

Result<TaskItem> task_from_row(const Statement& row) {
  // The statement must stand on a row, meaning its last step() returned true.
  const ColumnReader r(row, kColumnNames);
  TaskItem t;
  CV_ASSIGN_OR_RETURN(t.id, r.text(0));
  CV_ASSIGN_OR_RETURN(t.account_id, r.text(1));
  CV_ASSIGN_OR_RETURN(t.remote_href, r.optional_text(2));
  CV_ASSIGN_OR_RETURN(t.title, r.text(3));
  CV_ASSIGN_OR_RETURN(t.notes, r.text(4));
  CV_ASSIGN_OR_RETURN(t.due_date, r.optional_text(5));
  CV_ASSIGN_OR_RETURN(t.priority, r.text(6));
  CV_ASSIGN_OR_RETURN(t.completed, r.boolean(7));
  CV_ASSIGN_OR_RETURN(t.created_at_utc, r.text(8));
  return t;
}

Status upsert_task(storage::DbState& db, const TaskItem& t) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kUpsert));
    // Parameters count from 1 and match ?1 to ?9 in kUpsert, whereas result columns count from 0.
    stmt.bind_text(1, t.id).bind_text(2, t.account_id);
    bind_optional_text(stmt, 3, t.remote_href);
    stmt.bind_text(4, t.title).bind_text(5, t.notes);
    bind_optional_text(stmt, 6, t.due_date);
    stmt.bind_text(7, t.priority).bind_int64(8, t.completed ? 1 : 0);
    stmt.bind_text(9, t.created_at_utc);
    return stmt.run();
  });
}

Result<std::optional<TaskItem>> load_task(storage::DbState& db, std::string_view id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<TaskItem>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(std::string(kSelect) + " WHERE id = ?1"));
    stmt.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    // No match is a success holding an empty optional, which keeps an unknown id apart from a
    // failed read.
    if (!has_row) return std::optional<TaskItem>();
    CV_ASSIGN_OR_RETURN(TaskItem task, task_from_row(stmt));
    return std::optional<TaskItem>(std::move(task));
  });
}

Result<std::vector<TaskItem>> query_tasks(storage::DbState& db) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<TaskItem>> {
    // Dates are compared as text, which works because YYYY-MM-DD sorts chronologically;
    // "2031-05-02T09:00" comes just after "2031-05-02". A null date is compared as 9999-12-31 and
    // so lands behind ordinary dates.
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string(kSelect) +
                                            " ORDER BY completed ASC, COALESCE(due_date, "
                                            "'9999-12-31') ASC, created_at_utc DESC"));
    std::vector<TaskItem> out;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
      if (!has_row) break;
      CV_ASSIGN_OR_RETURN(TaskItem task, task_from_row(stmt));
      out.push_back(std::move(task));
    }
    return out;
  });
}

nlohmann::json server_task_body(const TaskItem& t) {
  // Stays null when the date is absent or blank. "2031-05-02" becomes "2031-05-02T12:00:00Z",
  // while text that contains a "T" is passed on unchanged.
  nlohmann::json due = nullptr;
  if (t.due_date && !unicode::trim_whitespace(*t.due_date).empty()) {
    due = t.due_date->find('T') != std::string::npos ? *t.due_date : *t.due_date + "T12:00:00Z";
  }
  // The match is exact and case-sensitive, so "High" gives 5 just as "normal" does.
  int priority = t.priority == "high" ? 1 : t.priority == "low" ? 9 : 5;
  // A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
  // array of arrays.
  return {{"title", t.title},
          {"description", t.notes},
          {"dueUtc", due},
          {"completed", t.completed},
          {"priority", priority},
          {"hrefName", t.remote_href ? nlohmann::json(*t.remote_href) : nlohmann::json(nullptr)}};
}

Result<nlohmann::ordered_json> list_tasks(const GroupwareServices& services) {
  // The job captures its own shared_ptr, so the store stays alive while the query runs on the
  // pool.
  std::shared_ptr<storage::DbState> db = services.db;
  CV_ASSIGN_OR_RETURN(std::vector<TaskItem> tasks,
                      runtime::run_blocking([db] { return query_tasks(*db); }));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const TaskItem& t : tasks) out.push_back(task_to_json(t));
  return out;
}

Result<TaskItem> save_task(const GroupwareServices& services, TaskItem task) {
  // The id is settled before anything is written because the upsert finds its row by it. Saving
  // the returned record again then updates that row instead of adding a second one.
  task.id = id_or_new(std::move(task.id));
  if (unicode::trim_whitespace(task.created_at_utc).empty()) {
    task.created_at_utc = services.now_rfc3339();
  }
  if (std::optional<ServerAccount> account = load_server_account(services, task.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_item(
        services, *account, kCollection, task.remote_href, "task", server_task_body(task));
    // Best effort: the local save happens whatever the server answered.
    if (href.ok() && href->has_value()) task.remote_href = std::move(**href);
  }
  std::shared_ptr<storage::DbState> db = services.db;
  // The job works on a copy, since the task itself is still needed for the return value.
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, task] { return upsert_task(*db, task); }));
  return task;
}

Status delete_task(const GroupwareServices& services, std::string_view id) {
  // A row that cannot be read only means there is nothing to delete on the server.
  Result<std::optional<TaskItem>> stored = load_task(*services.db, id);
  // Three conditions must hold: the read worked, a row exists, and the row carries an href. A task
  // that never got an href has no server item to name, so the server is not asked.
  if (stored.ok() && stored->has_value() && (*stored)->remote_href) {
    if (std::optional<ServerAccount> account =
            load_server_account(services, (*stored)->account_id)) {
      delete_server_item(services, *account, kCollection, *(*stored)->remote_href);
    }
  }
  std::shared_ptr<storage::DbState> db = services.db;
  // The id is only a view of the caller's text, so the job gets an owned copy.
  return runtime::run_blocking([db, id = std::string(id)] {
    return db->with_connection([&](Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached("DELETE FROM tasks WHERE id = ?1"));
      stmt.bind_text(1, id);
      return stmt.run();
    });
  });
}

}  // namespace corvane::groupware
