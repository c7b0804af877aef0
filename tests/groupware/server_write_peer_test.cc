// Tasks and notes of a server account written through to the scripted stand-in of our
// server's REST API: what is sent, what ends up in the row, and that a refused or skipped
// server write still saves locally.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "groupware/notes.h"
#include "groupware/tasks.h"
#include "groupware_fixture.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "net/http/session_pool.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// The body is raw text, so a test can answer with JSON, with plain text such as "boom" or with
// nothing.
json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
// A single answer in braces arrives as a one-element array: nlohmann builds an object from braces
// only when each element is a pair that starts with a string.
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

// Joins a real vault and session pool to a local HTTPS server, with one account, "srv", that
// points at it. Each test scripts the routes, calls the save and delete functions, then looks at
// the recorded requests and at the rows.
class ServerWriteTest : public testing::GroupwareStoreTest {
 protected:
  void SetUp() override {
    GroupwareStoreTest::SetUp();
    auto vault = storage::CredentialVault::open_local(
        {dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
    // The account's address is HTTPS, so the pool is given the fake server's CA file to verify its
    // certificate.
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{server_.ca_file(), {}});
    ASSERT_TRUE(pool.ok());
    sessions_ = std::shared_ptr<net::http::HttpSessionPool>(std::move(*pool));
    accounts::Account srv;
    srv.id = "srv";
    srv.kind = accounts::AccountKind::kCorvane;
    srv.display_name = "Server";
    srv.email = "me@example.org";
    srv.server_url = server_.https_base();
    srv.color = "#123456";
    ASSERT_TRUE(accounts::insert_account(*db_, srv).ok());
    // The secret is stored under the account's id; the two must match for the login to find it.
    ASSERT_TRUE(storage::vault_set_secret(*vault_, "srv", "pw").ok());
  }
  GroupwareServices services() { return {db_, vault_, sessions_, &clock_}; }
  // Adds the login route to the test's own, since the first write has to fetch a token. Setting
  // routes also starts the request log afresh, which later checks on the number of requests rely
  // on.
  void script(std::vector<json> routes) {
    routes.push_back(route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}));
    server_.set_routes(json(routes));
  }
  std::vector<json> sent(const std::string& path) { return server_.requests_to(path); }
  // The recorded body is a string; parsing it makes comparisons independent of key order and
  // spacing.
  json body_of(const json& request) { return json::parse(request["body"].get<std::string>()); }

  // Has no remote href, so a save posts it as new unless the test sets one.
  TaskItem task(std::string id) {
    TaskItem t;
    t.id = std::move(id);
    t.account_id = "srv";
    t.title = "Pay";
    t.notes = "rent";
    t.due_date = "2024-05-01";
    t.priority = "high";
    t.created_at_utc = "2024-04-01T00:00:00+00:00";
    return t;
  }

  corvane::testing::FakeHttpServer server_;
  runtime::ManualClock clock_;
  std::shared_ptr<storage::CredentialVault> vault_;
  // Declared last, so this reference to the pool is released before the clock and the server, as
  // members are destroyed in reverse order.
  std::shared_ptr<net::http::HttpSessionPool> sessions_;
};

TEST_F(ServerWriteTest, NewTaskIsPostedAndTheServerNameStored) {
  // The name is nested under "task" here and stands at the top level in the PUT answer of the next
  // test; both forms are read.
  script({route("POST", "/api/mail/tasks", {answer(201, R"({"task":{"hrefName":"srv-task-1"}})")})});
  auto saved = save_task(services(), task("t1"));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->remote_href, "srv-task-1");
  EXPECT_EQ(value("SELECT remote_href FROM tasks WHERE id = 't1'"), "srv-task-1");
  auto posts = sent("/api/mail/tasks");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer tok");
  // The body uses the server's own terms: notes become description, a date alone becomes noon UTC,
  // and "high" becomes 1. The null hrefName marks a task that has no server name yet.
  EXPECT_EQ(body_of(posts[0]), json::parse(R"({"title":"Pay","description":"rent",
      "dueUtc":"2024-05-01T12:00:00Z","completed":false,"priority":1,"hrefName":null})"));
}

TEST_F(ServerWriteTest, KnownTaskIsPutToItsEncodedName) {
  // The space and the question mark are percent-encoded, while the tilde may stand in a path as it
  // is. A bare question mark would start the query and cut the name to "a b~c". The body still
  // carries the name unencoded.
  const std::string path = "/api/mail/tasks/a%20b~c%3Fd";
  script({route("PUT", path, {answer(200, R"({"hrefName":"renamed"})")})});
  TaskItem t = task("t1");
  t.remote_href = "a b~c?d";
  auto saved = save_task(services(), t);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(sent(path).size(), 1u);
  EXPECT_EQ(body_of(sent(path)[0])["hrefName"], "a b~c?d");
  EXPECT_EQ(saved->remote_href, "renamed");
  // An answer without a name keeps what the caller sent.
  script({route("PUT", path, {answer(200, R"({"task":{"hrefName":5}})")})});
  // The row already holds "renamed" from the first save, but t still has the old name. The number
  // 5 is not accepted as a name, so the caller's value is returned.
  auto kept = save_task(services(), t);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->remote_href, "a b~c?d");
}

TEST_F(ServerWriteTest, RefusedOrSkippedServerWritesStillSaveLocally) {
  script({route("POST", "/api/mail/tasks", {answer(500, "boom")}),
          route("POST", "/api/mail/notes", {answer(500, "boom")})});
  auto saved = save_task(services(), task("t1"));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_FALSE(saved->remote_href.has_value());
  // One request shows that the write was tried and that a 500 is not repeated.
  EXPECT_EQ(sent("/api/mail/tasks").size(), 1u);
  // COALESCE is needed because joining text with NULL gives NULL in SQL; "Pay-" shows a saved
  // title and no href.
  EXPECT_EQ(value("SELECT title || COALESCE(remote_href, '-') FROM tasks"), "Pay-");
  auto note = save_note(services(), {"n1", "srv", std::nullopt, "t", "b", "c", ""});
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE remote_href IS NULL"), 1);

  // Offline mode: no request from any of the changes, local work done all the same.
  storage::AppSettings offline;
  offline.offline_mode = true;
  ASSERT_TRUE(storage::put_setting(*db_, "app_settings", storage::app_settings_to_text(offline)).ok());
  // Gives both rows a server name, so that their deletes would have something to send if offline
  // mode were ignored.
  exec("UPDATE tasks SET remote_href = 'srv-task-1'; UPDATE notes SET remote_href = 'srv-note-1'");
  // Clears the log of the earlier posts; otherwise the check for no requests would fail on them.
  script({});
  ASSERT_TRUE(save_task(services(), task("t2")).ok());
  ASSERT_TRUE(save_note(services(), {"n2", "srv", std::nullopt, "t", "b", "c", ""}).ok());
  ASSERT_TRUE(delete_task(services(), "t1").ok());
  ASSERT_TRUE(delete_note(services(), "n1").ok());
  EXPECT_TRUE(server_.requests().empty());
  // t1 is deleted and t2 is new, so one task is left; the notes n1 and n2 go the same way.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
}

TEST_F(ServerWriteTest, NotesAndDeletesReachTheServer) {
  script({route("POST", "/api/mail/notes", {answer(200, R"({"note":{"hrefName":"srv-note-1"}})")}),
          route("DELETE", "/api/mail/notes/srv-note-1", {answer(204, "")})});
  auto saved = save_note(services(), {"n1", "srv", std::nullopt, "Idee", "Text", "Privat", "x"});
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->remote_href, "srv-note-1");
  ASSERT_EQ(sent("/api/mail/notes").size(), 1u);
  EXPECT_EQ(body_of(sent("/api/mail/notes")[0]),
            json::parse(R"({"title":"Idee","body":"Text","category":"Privat","hrefName":null})"));
  // The call passes just the id, so the name in the DELETE path comes from the row that the save
  // filled from the server's answer.
  ASSERT_TRUE(delete_note(services(), "n1").ok());
  EXPECT_EQ(sent("/api/mail/notes/srv-note-1").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 0);

  // A task without remote href asks nothing of the server; one with a href is deleted
  // locally whatever the server does with it.
  TaskItem local = task("t-local");
  // Written straight to the table, because save_task would post it and give it a server name.
  ASSERT_TRUE(upsert_task(*db_, local).ok());
  ASSERT_TRUE(delete_task(services(), "t-local").ok());
  TaskItem remote = task("t-remote");
  remote.remote_href = "srv-gone";
  ASSERT_TRUE(upsert_task(*db_, remote).ok());
  server_.set_routes(json::array({route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
                                  route("DELETE", "/api/mail/tasks/srv-gone", {answer(500, "")})}));
  ASSERT_TRUE(delete_task(services(), "t-remote").ok());
  EXPECT_EQ(server_.requests_to("/api/mail/tasks/srv-gone").size(), 1u);
  // The log was restarted with the new routes, so this counts the DELETE alone; a fresh login
  // would make it two.
  EXPECT_EQ(server_.requests().size(), 1u);  // the session from before is reused
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace corvane::groupware
