// The JMAP routes of the mail commands against the scripted HTTPS server: the Email/set
// and Mailbox/set requests they send, answers that refuse ("error", notUpdated,
// notDestroyed, a missing answer) and keep the local state, the 200-id batches, the state
// advance, label changes waiting in the queue of changes for the end of offline mode, and
// attachment downloads (offline, 401 renewal, the 50 MiB cap, one shared
// transfer for concurrent loads).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "event_log.h"
#include "mail/attachments.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::AppFixture;
using testing::FakeHttpServer;

const char* kHost = "mail.example.test";

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"host", kHost}, {"path", path}, {"responses", std::move(responses)}};
}
json session_route() {
  return route("GET", "/.well-known/jmap",
               {answer(200, R"({"apiUrl":"/api/","downloadUrl":"/dl/{accountId}/{blobId}/{name}?t={type}",)"
                            R"("primaryAccounts":{"urn:ietf:params:jmap:mail":"A1"}})")});
}

// Waits until `done` holds or about ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

SetupServices trusting(const FakeHttpServer& server) {
  SetupServices services;
  services.http_test = net::http::TestTransport{server.ca_file(), server.resolve_entries({kHost})};
  return services;
}

class MailJmap : public ::testing::Test {
 protected:
  MailJmap() : fx_(false, trusting(server_)) {
    fx_.exec("INSERT INTO accounts (id, kind, display_name, email, server_url, username) VALUES "
             "('acc-j', 'jmap', 'J', 'u@example.test', '" + server_.https_base(kHost) + "', 'u')");
    fx_.exec("INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES "
             "('f-in', 'acc-j', 'mb-in', 'Inbox', 'inbox'), ('f-x', 'acc-j', 'mb-x', 'X', 'custom')");
    fx_.exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
             "('m1', 'acc-j', 'f-in', 'e1', '2026-01-01T00:00:00Z')");
    EXPECT_TRUE(storage::vault_set_secret(*fx_.state().vault, "acc-j", "pw").ok());
  }

  // `api_answers`: the API's answers in turn (one answer may come without its list).
  void script(const json& api_answers, json more = json::array()) {
    const json answers = api_answers.is_array() ? api_answers : json::array({api_answers});
    json routes = json::array({session_route(), route("POST", "/api/", answers)});
    for (auto& r : more) routes.push_back(r);
    server_.set_routes(routes);
  }
  // The method calls of every API request so far.
  std::vector<json> calls() {
    std::vector<json> out;
    for (const json& r : server_.requests_to("/api/")) {
      out.push_back(json::parse(r["body"].get<std::string>())["methodCalls"]);
    }
    return out;
  }
  std::string one(const std::string& sql) {
    std::string out = "<none>";
    Status s = fx_.state().db->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) out = std::string(st.column_text(0));
      return ok_status();
    });
    EXPECT_TRUE(s.ok());
    return out;
  }
  CommandAnswer call(const std::string& command, const json& args) {
    return fx_.call("main", command, args);
  }
  // Offline mode as the user switches it, through the settings.
  void save_offline(bool offline) {
    const json settings = {{"language", "de"},          {"theme", "light"},
                           {"accent", "corvane"},       {"blockRemoteImages", true},
                           {"syncIntervalSecs", 20u},   {"minimizeToTray", true},
                           {"desktopNotifications", true}, {"offlineMode", offline}};
    auto saved = call("save_settings", {{"settings", settings}});
    ASSERT_TRUE(saved.ok) << saved.error;
  }

  testing::EventLog events_;  // outlives the application that reports to it
  FakeHttpServer server_;
  AppFixture fx_;
};

TEST_F(MailJmap, FlagAndLabelPatchesGoAsKeywordsAndAdvanceTheStoredState) {
  ASSERT_TRUE(storage::put_setting(*fx_.state().db, "jmap_state:email:acc-j", "s1").ok());
  script({answer(200, R"({"methodResponses":[["Email/set",{"oldState":"s1","newState":"s2"},"u0"]]})"),
          answer(200, R"({"methodResponses":[["Email/set",{"notUpdated":{"e1":{"type":"notFound"}},)"
                      R"("oldState":"s2","newState":"s3"},"lbl0"]]})")});
  ASSERT_TRUE(call("set_message_flags", {{"messageId", "m1"}, {"isRead", false}, {"isFlagged", true}}).ok);
  ASSERT_TRUE(server_.wait_for_requests("/api/", 1));
  EXPECT_EQ(calls()[0], json::parse(R"([["Email/set",{"accountId":"A1","update":{"e1":)"
                                    R"({"keywords/$flagged":true,"keywords/$seen":null}}},"u0"]])"));
  ASSERT_TRUE(eventually([&] { return one("SELECT value FROM kv_settings WHERE key = 'jmap_state:email:acc-j'") == "s2"; }));

  ASSERT_TRUE(call("set_message_labels", {{"messageId", "m1"}, {"labels", {" Work", "$seen"}}}).ok);
  ASSERT_TRUE(server_.wait_for_requests("/api/", 2));
  EXPECT_EQ(calls()[1], json::parse(R"([["Email/set",{"accountId":"A1","update":{"e1":)"
                                    R"({"keywords/$label_$seen":true,"keywords/$label_Work":true}}},"lbl0"]])"));
  // A refused label change leaves the state where it was, and the local labels as set.
  EXPECT_EQ(one("SELECT labels_json FROM messages WHERE id = 'm1'"), R"(["Work","$seen"])");
  ASSERT_TRUE(call("set_message_flags", {{"messageId", "m1"}}).ok);  // yardstick: no request
  EXPECT_EQ(one("SELECT value FROM kv_settings WHERE key = 'jmap_state:email:acc-j'"), "s2");
}

// Label changes made offline wait in the account's queue; switching offline mode off sends
// them in the order they were made, each patch from the labels before it. A refused one is
// reported as the synchronisation's errors are, and the local labels stay as set.
TEST_F(MailJmap, LabelChangesWaitForTheEndOfOfflineModeAndGoInTheirOrder) {
  fx_.shell().set_observer(&events_);
  script({answer(200, R"({"methodResponses":[["Email/set",{"updated":{"e1":null}},"lbl0"]]})"),
          answer(200, R"({"methodResponses":[["Email/set",{"notUpdated":{"e1":{"type":"tooManyKeywords"}}},"lbl0"]]})")});
  save_offline(true);
  ASSERT_TRUE(call("set_message_labels", {{"messageId", "m1"}, {"labels", {"Work"}}}).ok);
  ASSERT_TRUE(call("set_message_labels", {{"messageId", "m1"}, {"labels", {"Home"}}}).ok);
  EXPECT_EQ(one("SELECT COUNT(*) FROM mail_change_queue WHERE kind = 'labels'"), "2");
  EXPECT_TRUE(server_.requests_to("/api/").empty());

  save_offline(false);
  ASSERT_TRUE(server_.wait_for_requests("/api/", 2));
  EXPECT_EQ(calls()[0], json::parse(R"([["Email/set",{"accountId":"A1","update":{"e1":)"
                                    R"({"keywords/$label_Work":true}}},"lbl0"]])"));
  EXPECT_EQ(calls()[1], json::parse(R"([["Email/set",{"accountId":"A1","update":{"e1":)"
                                    R"({"keywords/$label_Home":true,"keywords/$label_Work":null}}},"lbl0"]])"));
  ASSERT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM mail_change_queue") == "0"; }));
  std::vector<std::string> errors;
  for (const auto& p : events_.payloads_of("sync:progress")) {
    if (p["phase"] == "error") errors.push_back(p["message"].get<std::string>());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Änderung vom Server abgelehnt (Labels): ", 0), 0u) << errors[0];
  EXPECT_EQ(one("SELECT labels_json FROM messages WHERE id = 'm1'"), R"(["Home"])");
}

TEST_F(MailJmap, FolderWideChangesGoInBatchesOf200AndAFailedBatchEndsTheTask) {
  std::string rows;
  for (int i = 0; i < 450; ++i) {
    rows += std::string(rows.empty() ? "" : ",") + "('n" + std::to_string(i) + "', 'acc-j', 'f-x', 'x" +
            std::to_string(i) + "', '2026-01-01T00:00:00Z')";
  }
  fx_.exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES " + rows);
  script({answer(200, R"({"methodResponses":[["Email/set",{},"mr0"]]})")});
  auto read = call("mark_folder_all_read", {{"folderId", "f-x"}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, 450);
  ASSERT_TRUE(server_.wait_for_requests("/api/", 3));
  std::vector<std::size_t> sizes;
  for (const json& c : calls()) sizes.push_back(c[0][1]["update"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));

  script({answer(200, R"({"methodResponses":[["Email/set",{},"delb"]]})"), answer(500, "down"),
          answer(200, R"({"methodResponses":[["Email/set",{},"u0"]]})")});
  auto emptied = call("empty_folder", {{"folderId", "f-x"}});
  ASSERT_TRUE(emptied.ok) << emptied.error;
  EXPECT_EQ(emptied.value, 450);
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE folder_id = 'f-x'"), "0");
  ASSERT_TRUE(server_.wait_for_requests("/api/", 2));
  EXPECT_EQ(calls()[0][0][1]["destroy"].size(), 200u);
  // A later change of its own shows that the third batch never went.
  ASSERT_TRUE(call("set_message_flags", {{"messageId", "m1"}, {"isRead", true}}).ok);
  ASSERT_TRUE(server_.wait_for_requests("/api/", 3));
  EXPECT_EQ(calls()[2][0][2], "u0");
}

TEST_F(MailJmap, RefusedMovesAndFolderChangesKeepTheLocalRows) {
  script({answer(200, R"({"methodResponses":[["error",{"type":"serverFail"},"mv0"]]})"),
          answer(200, R"({"methodResponses":[["Email/set",{"updated":{"e1":null}},"mv0"]]})"),
          answer(200, R"({"methodResponses":[["Mailbox/set",{"notDestroyed":{"mb-x":{"type":"mailboxHasChild"}}},"mbd0"]]})"),
          answer(200, R"({"methodResponses":[]})"),
          answer(200, R"({"methodResponses":[["Mailbox/set",{"notUpdated":{"mb-x":{"type":"invalidProperties"}}},"mbr0"]]})")});
  auto refused = call("move_message_to_folder", {{"messageId", "m1"}, {"targetFolderId", "f-x"}});
  EXPECT_EQ(refused.error, R"(Server-Verschieben fehlgeschlagen: JMAP Email/set Fehler: {"type":"serverFail"})");
  EXPECT_EQ(one("SELECT folder_id FROM messages WHERE id = 'm1'"), "f-in");
  ASSERT_TRUE(call("move_message_to_folder", {{"messageId", "m1"}, {"targetFolderId", "f-x"}}).ok);
  EXPECT_EQ(calls()[1], json::parse(R"([["Email/set",{"accountId":"A1","update":{"e1":{"mailboxIds":{"mb-x":true}}}},"mv0"]])"));
  EXPECT_EQ(one("SELECT folder_id || remote_uid FROM messages WHERE id = 'm1'"), "f-xe1");

  EXPECT_EQ(call("delete_folder", {{"folderId", "f-x"}}).error,
            R"(JMAP Mailbox/set Löschen fehlgeschlagen: {"type":"mailboxHasChild"})");
  // No answer for the call at all is no success either.
  EXPECT_EQ(call("delete_folder", {{"folderId", "f-x"}}).error,
            "JMAP Mailbox/set Löschen fehlgeschlagen: keine Antwort");
  EXPECT_EQ(one("SELECT COUNT(*) FROM folders WHERE id = 'f-x'"), "1");
  EXPECT_EQ(call("rename_folder", {{"folderId", "f-x"}, {"newName", "Y"}}).error,
            R"(JMAP Mailbox/set Umbenennen fehlgeschlagen: {"type":"invalidProperties"})");
  EXPECT_EQ(one("SELECT name FROM folders WHERE id = 'f-x'"), "X");
}

TEST_F(MailJmap, AttachmentsDownloadOnceRenewAfter401AndRespectTheOfflineMode) {
  fx_.exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
           "remote_blob_id) VALUES ('att', 'm1', '', '', 0, x'', 'blob 1')");
  const json held = {{"status", 200}, {"body", "hello"}, {"hold_until", "go"}};
  server_.set_routes(json::array({session_route(),
                                  route("GET", "/dl/A1/blob%201/attachment.bin", {answer(401, ""), held})}));
  // Two previews at once share one transfer (after the renewal of the 401).
  auto first = std::async(std::launch::async, [&] { return call("get_attachment_base64", {{"attachmentId", "att"}}); });
  ASSERT_TRUE(server_.wait_for_requests("/dl/A1/blob%201/attachment.bin", 2));
  auto second = std::async(std::launch::async, [&] { return call("get_attachment_base64", {{"attachmentId", "att"}}); });
  // The held answer goes once the second preview waits for the first one's transfer.
  EXPECT_TRUE(eventually([&] { return mail::attachment_load_joiners(*fx_.state().db, "att") == 1; }));
  server_.release("go");
  for (auto* f : {&first, &second}) {
    CommandAnswer a = f->get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["base64"], "aGVsbG8=");
  }
  auto downloads = server_.requests_to("/dl/A1/blob%201/attachment.bin");
  EXPECT_EQ(downloads.size(), 2u);  // the refused one and the renewed one
  EXPECT_EQ(downloads[1]["path"], "/dl/A1/blob%201/attachment.bin?t=application%2Foctet-stream");
  EXPECT_EQ(server_.requests_to("/.well-known/jmap").size(), 2u);
  EXPECT_EQ(one("SELECT size_bytes || ' ' || file_name || '.' FROM attachments"), "5 .");

  fx_.exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
           "remote_blob_id) VALUES ('att2', 'm1', 'b.txt', 'text/plain', 0, x'', 'b2')");
  ASSERT_TRUE(storage::put_setting(*fx_.state().db, "app_settings",
                                   R"({"language":"en","theme":"light","accent":"corvane",)"
                                   R"("blockRemoteImages":true,"syncIntervalSecs":20,)"
                                   R"("minimizeToTray":true,"desktopNotifications":true,"offlineMode":true})").ok());
  EXPECT_EQ(call("get_attachment_base64", {{"attachmentId", "att2"}}).error,
            "Anhang ist noch nicht lokal geladen und Offline-Modus ist aktiv.");
  // A cached attachment needs no network, also offline.
  EXPECT_TRUE(call("get_attachment_base64", {{"attachmentId", "att"}}).ok);
}

TEST_F(MailJmap, AnAnnouncedLengthOverTheCapIsRefusedBeforeTheBody) {
  fx_.exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
           "remote_blob_id) VALUES ('big', 'm1', 'a.bin', 'application/octet-stream', 0, x'', 'b9')");
  // The server announces one byte over 50 MiB but sends only one: a client that waited for
  // the body would fail on the short read instead of naming the limit.
  const json over = {{"status", 200}, {"body", "x"}, {"content_length", "52428801"}};
  const json exact = {{"status", 200}, {"body", "hello"}};
  server_.set_routes(json::array({session_route(), route("GET", "/dl/A1/b9/a.bin", {over, exact})}));
  EXPECT_EQ(call("get_attachment_base64", {{"attachmentId", "big"}}).error,
            "Anhang überschreitet das Limit von 50 MB.");
  EXPECT_EQ(one("SELECT size_bytes FROM attachments WHERE id = 'big'"), "0");
  // An announced length within the cap is read as usual.
  CommandAnswer again = call("get_attachment_base64", {{"attachmentId", "big"}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["base64"], "aGVsbG8=");
}

}  // namespace
}  // namespace corvane::app
