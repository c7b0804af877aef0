// Quitting while a command waits on a server that took the connection and then never
// answers: the exit's first step (the shell's exit request, which the line transport
// announces before it waits for the calls in flight) ends the wait, so the call is answered
// within a few seconds rather than after the peer's time-out, and what was not done stays
// to be done. One case per road: an SMTP send, an IMAP fetch, a JMAP call, a server change
// awaited by its command, our server's REST synchronisation, a cloud file download, the
// calendar refresh after a synchronisation, and the write-backs that run as tasks of
// their own.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "app/commands.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "support/fake_imap_server.h"
#include "support/smtp_peer.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;

// The bound on a quit: a stopped wait ends within about a second (the HTTP client looks
// at its stop token once a second while nothing moves); this leaves room for a busy
// machine, and stays far below every peer time-out (25 s and more).
constexpr auto kQuitBound = std::chrono::seconds(8);

std::future<CommandAnswer> start_call(App& app, const std::string& command, json args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> answer = promise->get_future();
  const bool known = dispatch_command(
      app, CommandCall{"main", command, std::move(args),
                       [promise](CommandAnswer a) { promise->set_value(std::move(a)); }});
  EXPECT_TRUE(known) << command;
  return answer;
}

// What the shell does first when the program is to end.
void request_exit(App& app) {
  handle_run_event(app, shell::RunEvent{shell::RunEventKind::kExitRequested});
}

// The app's tasks, started on the process-wide executor as usual, counted by name as they
// end: a test waits for a detached task to end rather than for a time. The counts are
// shared with the tasks, which may finish after the test's objects are gone.
class TaskWatch {
 public:
  Spawner spawner() const {
    return [shared = shared_](std::string name, std::function<void()> fn) {
      default_spawner()(name, [shared, name, fn = std::move(fn)] {
        fn();
        {
          std::lock_guard<std::mutex> lock(shared->mu);
          ++shared->ended[name];
        }
        shared->cv.notify_all();
      });
    };
  }
  // Whether a task of that name has ended within `bound`.
  bool wait_for_end(const std::string& name, std::chrono::seconds bound) const {
    std::unique_lock<std::mutex> lock(shared_->mu);
    return shared_->cv.wait_for(lock, bound, [&] { return shared_->ended[name] > 0; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> ended;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What a call answered already, for a failure message.
std::string early(std::future<CommandAnswer>& answer) {
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "no answer yet";
  CommandAnswer a = answer.get();
  return a.ok ? "answered " + a.value.dump() : "answered with " + a.error;
}

// Quits and returns the call's answer, failing the test when it did not come in time.
CommandAnswer answer_after_quit(testing::AppFixture& fx, std::future<CommandAnswer>& answer) {
  request_exit(fx.app());
  if (answer.wait_for(kQuitBound) != std::future_status::ready) {
    ADD_FAILURE() << "the call was still waiting on its server after the exit request";
    // The peer ends when the test does; the wait on it ends with it.
    answer.wait();
  }
  return answer.get();
}

accounts::Account add_account(testing::AppFixture& fx, accounts::Account a,
                              const std::string& password) {
  a.display_name = "Erika";
  if (a.email.empty()) a.email = "erika@example.org";
  a.color = "#000";
  EXPECT_TRUE(accounts::insert_account(*fx.state().db, a).ok());
  EXPECT_TRUE(storage::vault_set_secret(*fx.state().vault, a.id, password).ok());
  return a;
}

std::string one(testing::AppFixture& fx, const std::string& sql) {
  Result<std::string> value = fx.state().db->with_connection([&](storage::Connection& c) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare(sql));
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::string("<no row>");
    return stmt.column_is_null(0) ? std::string("NULL") : std::string(stmt.column_text(0));
  });
  return value.ok() ? *value : value.error().text();
}

TEST(QuitPeer, AStalledSmtpSendIsAnsweredAndItsItemStaysQueuedUntried) {
  testing::SmtpPeer stalled(testing::SmtpPeerMode::kStartTls);
  SetupServices services;
  services.http_test = net::http::TestTransport{stalled.ca_file().string(), {}};
  testing::AppFixture fx(false, services);
  accounts::Account a;
  a.id = "smtp";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.smtp_host = "localhost";
  a.smtp_port = static_cast<std::uint16_t>(stalled.port());
  a.username = stalled.user();
  add_account(fx, a, stalled.password());
  stalled.hold_data_forever();

  std::future<CommandAnswer> answer = start_call(
      fx.app(), "send_or_queue_email",
      {{"req", {{"accountId", "smtp"}, {"to", {"bob@example.net"}}, {"cc", json::array()},
                {"bcc", json::array()}, {"subject", "Hallo"}, {"htmlBody", "<p>x</p>"},
                {"textBody", "x"}, {"attachments", json::array()}, {"saveAsDraft", false}}}});
  ASSERT_TRUE(stalled.wait_for_data(1)) << "the send never reached DATA: " << early(answer);
  CommandAnswer got = answer_after_quit(fx, answer);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value.get<std::string>().rfind("queued:", 0), 0u) << got.value.dump();
  // A stop is no failed try: the item waits as it was.
  EXPECT_EQ(one(fx, "SELECT attempts || '/' || COALESCE(last_error, 'none') FROM outbox"), "0/none");
  EXPECT_TRUE(stalled.received().empty());
}

TEST(QuitPeer, AStalledImapFetchEndsTheSynchronisationWithoutAnAccountError) {
  testing::FakeImapServer server("sync");
  SetupServices services;
  services.imap_extra_ca_file = server.ca_file();
  testing::AppFixture fx(false, services);
  accounts::Account a;
  a.id = "imap";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.imap_host = "127.0.0.1";
  a.imap_port = static_cast<std::uint16_t>(server.port());
  a.username = "fetch-stall";
  add_account(fx, a, "pw");

  std::future<CommandAnswer> answer = start_call(fx.app(), "sync_account", {{"accountId", "imap"}});
  ASSERT_TRUE(server.wait_for_command_containing("UID FETCH 11 "))
      << "the fetch never started: " << early(answer);
  CommandAnswer got = answer_after_quit(fx, answer);
  EXPECT_FALSE(got.ok);
  // The quit is nothing the account did wrong.
  EXPECT_EQ(one(fx, "SELECT COALESCE(last_error, 'none') FROM accounts WHERE id = 'imap'"), "none");
}

json session_document() {
  return json::parse(R"({"apiUrl":"/jmap/","primaryAccounts":{"urn:ietf:params:jmap:mail":"A1"},)"
                     R"("capabilities":{"urn:ietf:params:jmap:core":{},"urn:ietf:params:jmap:mail":{}}})");
}
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}
json ok(const json& body) { return {{"status", 200}, {"body", body.dump()}}; }
json held() { return {{"status", 200}, {"body", "{}"}, {"hold_until", "never"}}; }

// The HTTP roads: each against the scripted server, whose answer to `held_path` never
// comes; the call must end on the exit request all the same.
TEST(QuitPeer, StalledHttpCallsEndOnTheExitRequest) {
  struct Case {
    std::string name;
    accounts::AccountKind kind;
    json routes;
    std::string held_path;
    std::string command;
    json args;
  };
  const json login = route("POST", "/api/auth/login", {ok({{"token", "tok"}})});
  const std::vector<Case> cases = {
      {"a JMAP call of a synchronisation", accounts::AccountKind::kJmap,
       json::array({route("GET", "/.well-known/jmap", {ok(session_document())}),
                    route("POST", "/jmap/", {held()})}),
       "/jmap/", "sync_account", {{"accountId", "acc"}}},
      {"a folder made on a JMAP server, awaited by its command", accounts::AccountKind::kJmap,
       json::array({route("GET", "/.well-known/jmap", {ok(session_document())}),
                    route("POST", "/jmap/", {held()})}),
       "/jmap/", "create_folder", {{"accountId", "acc"}, {"name", "Neu"}}},
      {"our server's REST synchronisation", accounts::AccountKind::kCorvane,
       json::array({login, route("GET", "/api/mail/folders", {held()})}),
       "/api/mail/folders", "sync_account", {{"accountId", "acc"}}},
      {"a cloud file download", accounts::AccountKind::kCorvane,
       json::array({login, route("GET", "/api/files/download", {held()})}),
       "/api/files/download", "cv_download_base64",
       {{"accountId", "acc"}, {"apiPath", "/api/files/download?id=7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer server;
    server.set_routes(c.routes);
    SetupServices services;
    services.http_test = net::http::TestTransport{server.ca_file(), {}};
    testing::AppFixture fx(false, services);
    accounts::Account a;
    a.id = "acc";
    a.kind = c.kind;
    a.username = "u";
    a.server_url = server.https_base();
    add_account(fx, a, "pw");

    std::future<CommandAnswer> answer = start_call(fx.app(), c.command, c.args);
    ASSERT_TRUE(server.wait_for_requests(c.held_path, 1)) << "the held request never came: " << early(answer);
    CommandAnswer got = answer_after_quit(fx, answer);
    EXPECT_FALSE(got.ok) << got.value.dump();
    EXPECT_EQ(one(fx, "SELECT COALESCE(last_error, 'none') FROM accounts WHERE id = 'acc'"), "none");
  }
}

// The calendar refresh that follows a finished mail synchronisation: its discovery of the
// collection waits on a server that never answers.
TEST(QuitPeer, AStalledCalendarRefreshEndsTheSynchronisationWithoutAnAccountError) {
  testing::FakeImapServer imap("sync");
  testing::FakeHttpServer dav;
  dav.set_routes(json::array({route("PROPFIND", "/dav/cal/", {held()})}));
  SetupServices services;
  services.imap_extra_ca_file = imap.ca_file();
  services.http_test = net::http::TestTransport{dav.ca_file(), {}};
  testing::AppFixture fx(false, services);
  accounts::Account a;
  a.id = "imap";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.imap_host = "127.0.0.1";
  a.imap_port = static_cast<std::uint16_t>(imap.port());
  a.username = "u";
  a.caldav_url = dav.https_base() + "/dav/cal/";
  add_account(fx, a, "pw");

  std::future<CommandAnswer> answer = start_call(fx.app(), "sync_account", {{"accountId", "imap"}});
  ASSERT_TRUE(dav.wait_for_requests("/dav/cal/", 1)) << "the refresh never started: " << early(answer);
  CommandAnswer got = answer_after_quit(fx, answer);
  EXPECT_FALSE(got.ok) << got.value.dump();
  EXPECT_EQ(one(fx, "SELECT COALESCE(last_error, 'none') FROM accounts WHERE id = 'imap'"), "none");
}

// Labels and folder-wide changes reach the server through the account's sender of queued
// changes, a task of its own that runs after the command has answered: on the exit request
// that task ends too, instead of holding the exit until the server's time-out. One case per road: a JMAP call that is never answered, an IMAP
// server that takes the connection and never greets.
TEST(QuitPeer, StalledWriteBackTasksEndOnTheExitRequest) {
  {
    SCOPED_TRACE("labels of a JMAP message");
    testing::FakeHttpServer server;
    server.set_routes(json::array({route("GET", "/.well-known/jmap", {ok(session_document())}),
                                   route("POST", "/jmap/", {held()})}));
    SetupServices services;
    services.http_test = net::http::TestTransport{server.ca_file(), {}};
    TaskWatch watch;
    testing::AppFixture fx(false, services, watch.spawner());
    accounts::Account a;
    a.id = "acc";
    a.kind = accounts::AccountKind::kJmap;
    a.username = "u";
    a.server_url = server.https_base();
    add_account(fx, a, "pw");
    fx.exec("INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'acc', 'mb1', 'INBOX')");
    fx.exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) "
            "VALUES ('m', 'acc', 'f', 'e1', '2026-01-01T00:00:00Z')");

    CommandAnswer set = fx.call("main", "set_message_labels", {{"messageId", "m"}, {"labels", {"Work"}}});
    ASSERT_TRUE(set.ok) << set.error;
    ASSERT_TRUE(server.wait_for_requests("/jmap/", 1)) << "the write-back never reached the server";
    request_exit(fx.app());
    EXPECT_TRUE(watch.wait_for_end("change-sender", kQuitBound))
        << "the write-back still waited on its server after the exit request";
    // What the user did stays done here.
    EXPECT_EQ(one(fx, "SELECT group_concat(label) FROM message_labels WHERE message_id = 'm'"), "Work");
  }
  {
    SCOPED_TRACE("emptying a folder of an IMAP account");
    testing::FakeImapServer server("silent");
    SetupServices services;
    services.imap_extra_ca_file = server.ca_file();
    TaskWatch watch;
    testing::AppFixture fx(false, services, watch.spawner());
    accounts::Account a;
    a.id = "imap";
    a.kind = accounts::AccountKind::kImapSmtp;
    a.imap_host = "127.0.0.1";
    a.imap_port = static_cast<std::uint16_t>(server.port());
    a.username = "u";
    add_account(fx, a, "pw");
    fx.exec("INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'imap', 'Trash', 'Trash')");
    // Emptying names the messages the store knew: one with UID 5.
    fx.exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) "
            "VALUES ('t', 'imap', 'f', '5', '2026-01-01T00:00:00Z')");

    CommandAnswer emptied = fx.call("main", "empty_folder", {{"folderId", "f"}});
    ASSERT_TRUE(emptied.ok) << emptied.error;
    ASSERT_TRUE(server.wait_for_command_containing("HANDSHAKE DONE"))
        << "the write-back never reached the server";
    request_exit(fx.app());
    EXPECT_TRUE(watch.wait_for_end("change-sender", kQuitBound))
        << "the write-back still waited on its server after the exit request";
  }
}

}  // namespace
}  // namespace corvane::app
