/*
 * Checks tasks on the local side: their JSON form, the body built for the server, the list order,
 * and what saving and deleting leave in the table. Tests seed rows with upsert_task, which stores
 * the given times unchanged, and go through save_task where filling in ids and times is the point.
 * Time comes from a manual clock, so generated stamps can be compared exactly. Several tests
 * compare the returned task with the row, since a save keeps the stored creation time, account and
 * href even when the returned task says otherwise.
 */
#include "groupware/tasks.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "groupware_fixture.h"
#include "runtime/clock.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

TaskItem task(std::string id, std::string account, std::optional<std::string> due,
              bool completed, std::string created) {
  TaskItem t;
  t.id = std::move(id);
  t.account_id = std::move(account);
  // Reads t.id and not the parameter, whose text has been moved away by now.
  t.title = "T " + t.id;
  t.priority = "normal";
  t.due_date = std::move(due);
  t.completed = completed;
  t.created_at_utc = std::move(created);
  return t;
}

class TasksTest : public testing::GroupwareStoreTest {
 protected:
  GroupwareServices services() {
    // No vault and no session pool: every save is local.
    return {db_, nullptr, nullptr, &clock_};
  }
  void upsert(const TaskItem& t) {
    Status s = upsert_task(*db_, t);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // Returns the ids in the order of the query, so a comparison checks sorting as well as content.
  // A failed query is recorded and gives an empty list.
  std::vector<std::string> ids() {
    auto all = query_tasks(*db_);
    EXPECT_TRUE(all.ok());
    std::vector<std::string> out;
    if (all.ok()) for (const auto& t : *all) out.push_back(t.id);
    return out;
  }
  runtime::ManualClock clock_;
};

TEST(TaskJson, KeysInOrderAndRefusals) {
  // remoteHref and dueDate are absent and come back as null, while the unknown key "extra" is
  // ignored and not written out again.
  auto t = task_from_json(json::parse(
      R"({"id":"t","accountId":"a","title":"","notes":"","priority":"high","completed":false,)"
      R"("createdAtUtc":"c","extra":1})"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(corvane::json::write_compact(task_to_json(*t)),
            R"({"id":"t","accountId":"a","remoteHref":null,"title":"","notes":"","dueDate":null,)"
            R"("priority":"high","completed":false,"createdAtUtc":"c"})");
  struct Case {
    std::string name, input, want;
  };
  // Notes must be present even if empty. The due date may be missing, but if given it has to be a
  // string, so a number is refused and not treated as unset.
  const std::vector<Case> cases = {
      {"no notes", R"({"id":"t","accountId":"a","title":"","priority":"p","completed":false,"createdAtUtc":""})",
       "missing field `notes`"},
      {"completed as text", R"({"id":"t","accountId":"a","title":"","notes":"","priority":"p","completed":"no","createdAtUtc":""})",
       "invalid type for `completed`: expected a boolean"},
      {"due date as number", R"({"id":"t","accountId":"a","title":"","notes":"","priority":"p","completed":true,"createdAtUtc":"","dueDate":1})",
       "invalid type for `dueDate`: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = task_from_json(json::parse(c.input));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(TaskServerBody, DueTimeAndPriority) {
  struct Case {
    std::string name;
    std::optional<std::string> due;
    std::string priority;
    json want_due;
    int want_priority;
  };
  // Noon is added just to a bare date; a value with a time keeps its own offset. The priority is 1
  // for "high" and 9 for "low", and other words give 5, including "High", since case matters.
  const std::vector<Case> cases = {
      {"date alone is noon UTC", "2024-05-01", "high", "2024-05-01T12:00:00Z", 1},
      {"date-time passes unchanged", "2024-05-01T08:30:00+02:00", "low", "2024-05-01T08:30:00+02:00", 9},
      {"no due date", std::nullopt, "normal", nullptr, 5},
      {"blank due date", "  ", "urgent", nullptr, 5},
      {"priority is matched exactly", "2024-05-01", "High", "2024-05-01T12:00:00Z", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskItem t = task("t", "a", c.due, true, "c");
    t.priority = c.priority;
    t.notes = "n";
    json body = server_task_body(t);
    EXPECT_EQ(body["dueUtc"], c.want_due);
    EXPECT_EQ(body["priority"], c.want_priority);
    EXPECT_EQ(body["description"], "n");
    EXPECT_EQ(body["completed"], true);
    EXPECT_TRUE(body["hrefName"].is_null());
  }
}

TEST_F(TasksTest, ListOrder) {
  // Has the earliest real date but is completed, so it must come last: open tasks go before
  // completed ones whatever their dates.
  upsert(task("done-early", "a1", "2024-01-01", true, "2024-01-01T00:00:00+00:00"));
  upsert(task("no-due", "a2", std::nullopt, false, "2024-01-01T00:00:00+00:00"));
  upsert(task("due-late", "a1", "2024-06-01", false, "2024-01-01T00:00:00+00:00"));
  upsert(task("due-early-old", "a2", "2024-02-01", false, "2024-01-01T00:00:00+00:00"));
  upsert(task("due-early-new", "a1", "2024-02-01", false, "2024-03-01T00:00:00+00:00"));
  // An empty string is not NULL: as text it sorts before every date, while the task without a due
  // date goes behind the dated open ones. The two tasks due on 2024-02-01 are ordered by creation,
  // newest first.
  upsert(task("empty-due", "a1", "", false, "2024-01-01T00:00:00+00:00"));
  EXPECT_EQ(ids(), std::vector<std::string>({"empty-due", "due-early-new", "due-early-old",
                                             "due-late", "no-due", "done-early"}));
  // A number other than 0 and 1 still reads as completed, and the task moves behind done-early.
  exec("UPDATE tasks SET completed = 7 WHERE id = 'no-due'");
  EXPECT_EQ(ids().back(), "no-due");
  // SQLite can store text in the column, but reading it as a flag fails. One such row fails the
  // whole list and is not skipped. The index in the message counts from zero, so 7 is the eighth
  // column.
  exec("UPDATE tasks SET completed = 'x' WHERE id = 'no-due'");
  auto broken = list_tasks(services());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "Invalid column type Text at index: 7, name: completed");
}

TEST_F(TasksTest, SaveFillsIdAndTimeAndTheRowKeepsItsFirstCreation) {
  // The extra 250 milliseconds show up as ".250" in the stamp; a time on the full second, as later
  // in this test, is written without a fraction.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                  std::chrono::milliseconds(250));
  // An id or creation time made of blanks counts as missing and is filled in.
  auto saved = save_task(services(), task("  ", "a1", std::nullopt, false, " "));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(saved->id, std::regex(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(saved->created_at_utc, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(value("SELECT created_at_utc FROM tasks"), "2023-11-14T22:13:20.250+00:00");

  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  TaskItem again = *saved;
  again.created_at_utc = "";
  again.account_id = "a2";
  again.due_date = "2024-01-01";
  auto resaved = save_task(services(), again);
  ASSERT_TRUE(resaved.ok());
  // The returned task carries the new clock time because its creation time was empty, yet the row
  // below keeps the first one.
  EXPECT_EQ(resaved->created_at_utc, "2027-01-15T08:00:00+00:00");
  // Of the three columns, just the due date has changed: the row still belongs to a1 although the
  // save named a2.
  EXPECT_EQ(value("SELECT created_at_utc || account_id || due_date FROM tasks"),
            "2023-11-14T22:13:20.250+00:00a12024-01-01");
  // A null due date clears the stored one; an id with blanks around it is kept as given.
  again.due_date.reset();
  ASSERT_TRUE(save_task(services(), again).ok());
  EXPECT_EQ(value("SELECT due_date FROM tasks"), "<null>");
  // Trimming is used to detect a blank id, not to clean one up: " x " is stored with its blanks.
  auto padded = save_task(services(), task(" x ", "a1", std::nullopt, false, "c"));
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->id, " x ");
}

TEST_F(TasksTest, HrefKeptAndForeignKeyAndDeletes) {
  TaskItem t = task("t1", "a1", std::nullopt, false, "c");
  t.remote_href = "srv-1";
  upsert(t);
  // Unlike the due date, an unset href does not clear the stored one: the title changes and
  // "srv-1" stays in the row, while the returned task has no href.
  t.remote_href.reset();
  t.title = "changed";
  auto saved = save_task(services(), t);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->remote_href.has_value());
  EXPECT_EQ(value("SELECT remote_href || title FROM tasks"), "srv-1changed");

  // The foreign key requires an existing account, so the save is refused and adds no row.
  auto orphan = save_task(services(), task("t2", "ghost", std::nullopt, false, "c"));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);

  // The second round finds no row and still has to report success.
  for (int i = 0; i < 2; ++i) {
    Status s = delete_task(services(), "t1");
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace corvane::groupware
