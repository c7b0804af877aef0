// Groupware records through the program's line transport: what the frontend writes and
// reads back, byte for byte, and what a refused save leaves in the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

// The tests seed and check the store through this path, so it has to name the very file the
// program opens below its home folder.
fs::path db_file(const corvane::testing::TempDir& home) {
  return home / ".local/share/de.corvane.corvane-desktop/corvane-desktop.db";
}

// Lets the program create its data folder once, then adds two accounts to its store.
void prepare_store(const corvane::testing::TempDir& home) {
  {
    // The Program object lives in a block of its own, so it is destroyed before the store is
    // opened directly below.
    Program first(home.path(), {"--stdio"});
    ASSERT_EQ(first.next_line()["shell"], "window-opened");
    // The INSERT further down needs the accounts table, which no test creates. A command answered
    // with "ok" shows that the program has got far enough to have its store in place.
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
  }
  auto conn = storage::open_plain_database(db_file(home));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // Later calls name these ids as accountId, and the store enforces them through a foreign key.
  // The ASSERT macros need a function that returns void, so failures end this helper and are not
  // handed back as a value.
  ASSERT_TRUE(conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                         "('a1', 'imap_smtp', 'One', 'one@example.org', '#111111'), "
                         "('a2', 'jmap', 'Two', 'two@example.org', '#222222')")
                  .ok());
}

// Counts the rows of one table. A failure gives -1, which no COUNT(*) can yield, so a comparison
// with 0 cannot pass by accident. The table name is joined into the SQL because SQLite cannot bind
// identifiers; callers pass literals.
std::int64_t rows(const corvane::testing::TempDir& home, const std::string& table) {
  auto conn = storage::open_plain_database(db_file(home));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return -1;
  auto st = conn->prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(st.ok());
  if (!st.ok() || !st->step().ok()) return -1;
  return st->column_int64(0);
}

// Runs two good saves, then the refused calls, then two deletes in one program, and counts the
// rows after that program is gone. The counts therefore cover what the refusals left behind as
// well.
TEST(StdioGroupware, SavedRecordsListWithEveryKeyInOrder) {
  corvane::testing::TempDir home;
  prepare_store(home);
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    // The id is a single blank, which the save treats as no id: the answer carries a new one of 36
    // characters, the length of a UUID with its four hyphens.
    json saved = program.call(1, "main", "save_task",
                              {{"task", {{"id", " "}, {"accountId", "a1"}, {"title", "Pay"},
                                         {"notes", ""}, {"dueDate", "2024-05-01"},
                                         {"priority", "high"}, {"completed", false},
                                         {"createdAtUtc", "2024-04-01T00:00:00+00:00"}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const std::string id = saved["ok"]["id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    json listed = program.call(2, "main", "list_tasks", json::object());
    ASSERT_TRUE(listed.contains("ok"));
    // The raw line is compared because a parsed json object sorts its keys and would hide their
    // order. remoteHref was not sent and still appears, as null.
    EXPECT_EQ(program.last_raw(),
              R"({"id":2,"ok":[{"id":")" + id +
                  R"(","accountId":"a1","remoteHref":null,"title":"Pay","notes":"",)"
                  R"("dueDate":"2024-05-01","priority":"high","completed":false,)"
                  R"("createdAtUtc":"2024-04-01T00:00:00+00:00"}]})");

    // Unlike the task, the note brings a usable id and keeps it. Its empty updatedAtUtc is filled
    // by the program, so the expected line below takes the stamp from this answer.
    json note = program.call(3, "main", "save_note",
                             {{"note", {{"id", "n1"}, {"accountId", "a2"}, {"title", "Idee"},
                                        {"body", ""}, {"category", ""}, {"updatedAtUtc", ""}}}});
    ASSERT_TRUE(note.contains("ok")) << note.dump();
    const std::string stamp = note["ok"]["updatedAtUtc"].get<std::string>();
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    // Blanks around the query and its upper case do not matter: " IDEE " finds "Idee".
    ASSERT_TRUE(program.call(4, "main", "list_notes", {{"query", " IDEE "}}).contains("ok"));
    EXPECT_EQ(program.last_raw(),
              R"({"id":4,"ok":[{"id":"n1","accountId":"a2","remoteHref":null,"title":"Idee",)"
              R"("body":"","category":"","updatedAtUtc":")" + stamp + R"("}]})");

    // One refused call with the exact error text the frontend receives.
    struct Case {
      std::string name, cmd;
      json args;
      std::string want;
    };
    // The first two cases pass the argument check and fail in the store. Task t2 has no dueDate
    // and still gets that far, so that key may be left out, whereas t3 without priority is refused
    // by name. A whole argument that is absent, as in delete_task, is worded differently from a
    // field absent inside a record.
    const Case cases[] = {
        {"unknown account", "save_note",
         {{"note", {{"id", "n2"}, {"accountId", "ghost"}, {"title", ""}, {"body", ""},
                    {"category", ""}, {"updatedAtUtc", ""}}}},
         "FOREIGN KEY constraint failed"},
        {"unknown task account", "save_task",
         {{"task", {{"id", "t2"}, {"accountId", "ghost"}, {"title", ""}, {"notes", ""},
                    {"priority", "low"}, {"completed", true}, {"createdAtUtc", ""}}}},
         "FOREIGN KEY constraint failed"},
        {"record without a key", "save_task",
         {{"task", {{"id", "t3"}, {"accountId", "a1"}, {"title", ""}, {"notes", ""},
                    {"completed", true}, {"createdAtUtc", ""}}}},
         "invalid args `task` for command `save_task`: missing field `priority`"},
        {"record of the wrong type", "save_note", {{"note", "n"}},
         "invalid args `note` for command `save_note`: invalid type: string, expected a map"},
        {"delete without id", "delete_task", json::object(),
         "command delete_task missing required key id"},
    };
    // The five cases use ids 11 to 15, clear of 1 to 4 above and 30 to 32 below.
    int call_id = 10;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      json answer = program.call(++call_id, "main", c.cmd, c.args);
      EXPECT_EQ(answer["error"], c.want) << answer.dump();
    }
    // A key given twice never reaches the command.
    program.send_raw(R"({"id":30,"window":"main","cmd":"save_note","args":{"note":{"id":"n3",)"
                     R"("id":"n4","accountId":"a1","title":"","body":"","category":"","updatedAtUtc":""}}})");
    // The request was sent as raw text because a json object cannot hold the same key twice.
    json dup = program.next_line();
    EXPECT_EQ(dup["error"], "invalid request: duplicate field `id`") << dup.dump();
    // Deleting is repeatable: the second call finds no such task and is still answered with "ok".
    ASSERT_TRUE(program.call(31, "main", "delete_task", {{"id", id}}).contains("ok"));
    ASSERT_TRUE(program.call(32, "main", "delete_task", {{"id", id}}).contains("ok"));
  }
  // The one task was deleted, and t2 and t3 were never stored. Of the notes just n1 remains, so
  // neither n2 nor the line with n3 and n4 left a row.
  EXPECT_EQ(rows(home, "tasks"), 0);
  EXPECT_EQ(rows(home, "notes"), 1);
}

// Sends a call that opens a dialog, answers the dialog with `paths` and returns the
// call's answer; `dialog` receives the dialog line.
json call_with_dialog(Program& program, int id, const std::string& cmd, json args, json paths,
                      json* dialog) {
  // Uses send, not call, because the command's answer comes after the dialog has been dealt with
  // and the next line is expected to be the dialog.
  program.send({{"id", id}, {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
  json line = program.next_line();
  // A line without a dialog, such as a refusal, is handed back as the answer, and `*dialog` keeps
  // its former value.
  if (!line.contains("dialog")) return line;
  *dialog = line;
  // The value under "dialog" is sent back to say which dialog is being answered. Null `paths`
  // stand for a cancelled dialog.
  program.send({{"dialogAnswer", line["dialog"]}, {"paths", std::move(paths)}});
  return program.answer(id);
}

// Exports both contacts of a1 to a file, imports that file twice into a2, and checks that the
// second import adds nothing.
TEST(StdioGroupware, ContactsMoveBetweenAccountsThroughFiles) {
  corvane::testing::TempDir home;
  prepare_store(home);
  {
    auto conn = storage::open_plain_database(db_file(home));
    ASSERT_TRUE(conn.ok());
    // Bert has no address, so he counts in the export and the imports but is not found by the
    // search for "x.org".
    ASSERT_TRUE(conn->exec("INSERT INTO contacts (id, account_id, display_name, email) VALUES "
                           "('c1', 'a1', 'Anna', 'anna@x.org'), ('c2', 'a1', 'Bert', '')")
                    .ok());
  }
  const std::string target = (home / "export.vcf").string();
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    json dialog;
    json exported = call_with_dialog(program, 1, "pick_and_export_vcf", json::object(),
                                     json::array({target}), &dialog);
    EXPECT_EQ(exported["ok"], 2) << exported.dump();
    EXPECT_EQ(dialog["kind"], "save");
    EXPECT_EQ(dialog["title"], "Kontakte als .vcf exportieren");
    EXPECT_EQ(dialog["suggestedName"], "corvane-kontakte.vcf");
    // Both rounds read the same file and answer 2. The row count of 4 at the end shows that the
    // second round met the rows of the first.
    for (int round = 0; round < 2; ++round) {
      json imported = call_with_dialog(program, 2 + round, "pick_and_import_vcf",
                                       {{"accountId", "a2"}}, json::array({target}), &dialog);
      EXPECT_EQ(imported["ok"], 2) << imported.dump();
    }
    EXPECT_EQ(dialog["kind"], "open");
    EXPECT_EQ(dialog["title"], "Kontakte (.vcf) importieren");
    json cancelled = call_with_dialog(program, 5, "pick_and_import_ics", {{"accountId", "a2"}},
                                      nullptr, &dialog);
    // Both halves are needed: reading a key that is absent from a non-const json object inserts
    // null, so is_null alone would also accept an error answer.
    EXPECT_TRUE(cancelled.contains("ok") && cancelled["ok"].is_null()) << cancelled.dump();
    json listed = program.call(6, "main", "list_contacts_light", {{"query", "x.org"}});
    ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
    std::set<std::string> ids;
    for (const json& c : listed["ok"]) ids.insert(c["id"].get<std::string>());
    // The imported id is built from the account and the contact's own id, c1 giving vcf-a2-c1.
    // That is what makes a repeated import land on the same row.
    EXPECT_EQ(ids, std::set<std::string>({"c1", "vcf-a2-c1"}));
    // Refused before any dialog is shown.
    program.send({{"id", 7}, {"window", "compose-0123456789abcdef0123456789abcdef"},
                  {"cmd", "pick_and_export_ics"}, {"args", json::object()}});
    // The error is the very next line, so no dialog line came before it.
    EXPECT_EQ(program.next_line()["error"], "Unzulässiger Aufruf aus einem eingeschränkten Fenster.");
  }
  // Two contacts in a1 plus two copies in a2; without stable ids the second import would have made
  // it 6.
  EXPECT_EQ(rows(home, "contacts"), 4);
}

}  // namespace
}  // namespace corvane::app
