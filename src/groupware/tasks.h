// Tasks: the record TaskItem (its JSON form and its row of tasks), the one write path
// upsert_task, and the commands' work: list, save (written through to our server for
// server accounts) and delete.
//
// Store functions take the shared DbState and hold its slot mutex for their one
// statement; they block and belong on the blocking pool. Failures: the locked-store text
// while no connection is open, else the database's own text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "groupware/remote_stores.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::groupware {

struct TaskItem {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string title;
  std::string notes;
  std::optional<std::string> due_date;  // YYYY-MM-DD, or a date-time containing "T"
  std::string priority;                 // "low", "normal", "high" (others count as normal)
  bool completed = false;
  std::string created_at_utc;

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

// All nine keys in field order (id, accountId, remoteHref, title, notes, dueDate,
// priority, completed, createdAtUtc); absent values as null.
nlohmann::ordered_json task_to_json(const TaskItem& task);
// Every key but remoteHref and dueDate required (those two may be missing or null); a
// wrong JSON type fails, naming the key. Unknown keys are ignored.
[[nodiscard]] Result<TaskItem> task_from_json(const nlohmann::json& object);
[[nodiscard]] Result<TaskItem> task_from_row(const storage::Statement& row);

// Inserts the task or updates the row with its id: a null remote href keeps the stored
// one; account_id and created_at_utc are never changed by an update.
[[nodiscard]] Status upsert_task(storage::DbState& db, const TaskItem& task);
[[nodiscard]] Result<std::optional<TaskItem>> load_task(storage::DbState& db, std::string_view id);
// Every task of every account: open before done, then by due date (none last), then
// newest creation first.
[[nodiscard]] Result<std::vector<TaskItem>> query_tasks(storage::DbState& db);

// The body sent to our server for a task: title, description, dueUtc (a date alone as
// that day at 12:00 UTC), completed, priority (1 high, 9 low, else 5) and hrefName.
nlohmann::json server_task_body(const TaskItem& task);

// list_tasks: query_tasks on the blocking pool, as a JSON array.
[[nodiscard]] Result<nlohmann::ordered_json> list_tasks(const GroupwareServices& services);

// save_task: a blank id gets a new UUID, a blank creation time the current time; for a
// server account the task is first sent to the server (POST when the caller's record has
// no remote href, else PUT) and a name the server returns becomes its remote href. A
// failed or skipped server write is dropped. Then upsert_task on the blocking pool; its
// failure is the command's. Returns the task as saved.
[[nodiscard]] Result<TaskItem> save_task(const GroupwareServices& services, TaskItem task);

// delete_task: a stored task with a remote href of a server account is deleted on the
// server first (best effort); then the row goes. An unknown id succeeds.
[[nodiscard]] Status delete_task(const GroupwareServices& services, std::string_view id);

}  // namespace corvane::groupware
