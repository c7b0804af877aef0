// JMAP sending of outbox items against the scripted HTTPS server: the upload and the one
// import-and-submit request, the identity cache, answers that do not prove the send, and
// when an account of our server may fall back to the REST send.
#include "send/jmap_send.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "net/jmap/jmap_submit.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using nlohmann::json;
using testing::OutboxFixture;
using testing::simple_request;

// Drives the outbox flush against a scripted HTTPS server that plays both the JMAP server and the
// REST API. A test stores an account with add(), sets the answers with script(), queues a request
// and flushes, then compares the recorded requests and the item's last error. The answers for the
// API path are used up in the order of the calls, so a list has to match the calls expected: an
// Identity/get answer, for instance, belongs there only while no identity is cached. Server and
// fixture last for one test, so a second script() meets the state the first flush left.
json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

// The account id holds a space on purpose: put into the {accountId} template, "A 1" has to become
// /jmap/upload/A%201/, which is the path script() serves. An id inserted without encoding would
// miss that route.
const std::string kSession =
    R"({"apiUrl":"/jmap/api","uploadUrl":"/jmap/upload/{accountId}/",)"
    R"("primaryAccounts":{"urn:ietf:params:jmap:mail":"A 1"}})";
const std::string kIdentities =
    R"({"methodResponses":[["Identity/get",{"list":[{"id":"I1","email":"other@example.org"},)"
    R"({"id":"I2","email":"ERIKA@example.org"}]},"id0"]]})";
// Both creation ids have to be confirmed for a send to count: send0 for the import and sub0 for
// the submission.
const std::string kSubmitted =
    R"({"methodResponses":[["Email/import",{"created":{"send0":{"id":"E1"}}},"imp0"],)"
    R"(["EmailSubmission/set",{"created":{"sub0":{"id":"S1"}}},"sub0"]]})";

class JmapSendPeer : public ::testing::Test {
 protected:
  JmapSendPeer() : fx_(server_.ca_file()) {}

  // The fixture's own Sent folder is switched off because its remote id would be "Sent"; the ids
  // stored here, mb-sent and mb-drafts, are the mailbox ids a submission is expected to name. With
  // local_folders false nothing is known locally, and the send has to ask the server by
  // Mailbox/get.
  void add(accounts::AccountKind kind, bool local_folders = true) {
    accounts::Account a;
    a.id = "acc";
    a.kind = kind;
    a.display_name = "Erika";
    a.email = "erika@example.org";
    a.server_url = server_.https_base();
    a.color = "#000";
    fx_.add_account(a, "pw", false);
    if (local_folders) {
      ASSERT_TRUE(mail::upsert_folder(fx_.db(), "acc", "mb-sent", "Gesendet", "sent", 3, std::nullopt).ok());
      ASSERT_TRUE(mail::upsert_folder(fx_.db(), "acc", "mb-drafts", "Entwürfe", "drafts", 2, std::nullopt).ok());
    }
  }
  // The routes of a JMAP server whose API answers `api` in turn, and of our REST API.
  void script(json api) {
    // Setting the routes also begins a new record of requests. The tests rely on this when they
    // expect a single API call, or no REST send at all, after a later script().
    server_.set_routes(json::array({
        route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
        route("POST", "/api/mail/send", {answer(200, R"({"ok":true})")}),
        route("GET", "/.well-known/jmap", {answer(200, kSession)}),
        route("POST", "/jmap/upload/A%201/", {answer(200, R"({"blobId":"B1"})")}),
        route("POST", "/jmap/api", std::move(api)),
    }));
  }
  std::vector<json> api_calls() {
    std::vector<json> out;
    for (const json& r : server_.requests_to("/jmap/api")) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::string last_error() { return fx_.one("SELECT last_error FROM outbox"); }

  ::corvane::testing::FakeHttpServer server_;
  // Declared after server_, since members are built in the order of declaration and this one needs
  // the server's CA file.
  OutboxFixture fx_;
};

TEST_F(JmapSendPeer, UploadsImportsAndSubmitsThenUsesTheCachedIdentity) {
  add(accounts::AccountKind::kJmap);
  script({answer(200, kIdentities), answer(200, kSubmitted)});
  send::ComposeRequest r = simple_request("acc");
  r.cc = {"carol@example.net"};
  r.bcc = {"hidden@example.net"};
  const mail::OutboxItem item = fx_.queue(r);
  Result<FlushCounts> counts = fx_.flush();
  ASSERT_TRUE(counts.ok());
  ASSERT_EQ(*counts, (FlushCounts{1, 0})) << last_error();

  const auto uploads = server_.requests_to("/jmap/upload/A%201/");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["headers"]["content-type"], "message/rfc822");
  const std::string message = uploads[0]["body"];
  EXPECT_NE(message.find("<" + item.id + "@corvane.local>"), std::string::npos);
  // The uploaded message must not show the Bcc recipient, who is named only in the submission's
  // envelope below.
  EXPECT_EQ(message.find("hidden@example.net"), std::string::npos);

  const std::vector<json> calls = api_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["methodCalls"][0][0], "Identity/get");
  const json& submit = calls[1];
  EXPECT_EQ(submit["using"], json::array({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                                          "urn:ietf:params:jmap:submission"}));
  const json& imp = submit["methodCalls"][0][1]["emails"]["send0"];
  EXPECT_EQ(imp["blobId"], "B1");
  // The message goes in as a draft and reaches Sent only through onSuccessUpdateEmail below, so a
  // refused submission does not leave it looking sent.
  EXPECT_EQ(imp["mailboxIds"], json({{"mb-drafts", true}}));
  EXPECT_EQ(imp["keywords"], json({{"$draft", true}, {"$seen", true}}));
  const json& sub = submit["methodCalls"][1][1];
  EXPECT_EQ(sub["create"]["sub0"]["identityId"], "I2");
  EXPECT_EQ(sub["create"]["sub0"]["envelope"]["rcptTo"],
            json::parse(R"([{"email":"bob@example.net","parameters":null},)"
                        R"({"email":"carol@example.net","parameters":null},)"
                        R"({"email":"hidden@example.net","parameters":null}])"));
  // "#sub0" points to the submission created in the same call. The new mailboxIds replace the old
  // set, which takes the message out of mb-drafts, and null removes the $draft keyword.
  EXPECT_EQ(sub["onSuccessUpdateEmail"]["#sub0"],
            json::parse(R"({"mailboxIds":{"mb-sent":true},"keywords/$draft":null,"keywords/$seen":true})"));

  // The identity is cached with the session: the next send asks no Identity/get.
  script({answer(200, kSubmitted)});
  fx_.queue(simple_request("acc"));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0}));
  ASSERT_EQ(api_calls().size(), 1u);
  EXPECT_EQ(api_calls()[0]["methodCalls"][0][0], "Email/import");
}

// Each of these answers comes with status 200, which by itself proves nothing: the item counts as
// sent only when the import and the submission are both confirmed by their creation ids.
TEST_F(JmapSendPeer, AnswersThatDoNotProveTheSendLeaveTheItemQueued) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no sub0", R"({"methodResponses":[["Email/import",{"created":{"send0":{"id":"E1"}}},"imp0"]]})",
       "JMAP Versand nicht bestätigt: EmailSubmission/set ohne sub0"},
      {"no imp0", R"({"methodResponses":[["EmailSubmission/set",{"created":{"sub0":{"id":"S1"}}},"sub0"]]})",
       "JMAP Versand nicht bestätigt: Email/import ohne send0"},
      {"import refused",
       R"({"methodResponses":[["Email/import",{"notCreated":{"send0":{"type":"invalidEmail"}}},"imp0"],)"
       R"(["EmailSubmission/set",{"created":{"sub0":{"id":"S1"}}},"sub0"]]})",
       R"(JMAP Email/import abgelehnt: {"send0":{"type":"invalidEmail"}})"},
      {"submission method error",
       R"({"methodResponses":[["Email/import",{"created":{"send0":{"id":"E1"}}},"imp0"],)"
       R"(["error",{"type":"forbiddenFrom"},"sub0"]]})",
       R"(JMAP EmailSubmission/set Fehler: {"type":"forbiddenFrom"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own per case means an empty outbox and no cached identity. That is why each
    // script starts with the identities, and why one() below reads the row of this case.
    OutboxFixture fx(server_.ca_file());
    accounts::Account a;
    a.id = "acc";
    a.kind = accounts::AccountKind::kJmap;
    a.email = "erika@example.org";
    a.display_name = "Erika";
    a.server_url = server_.https_base();
    a.color = "#000";
    fx.add_account(a, "pw", false);
    ASSERT_TRUE(mail::upsert_folder(fx.db(), "acc", "mb-sent", "Gesendet", "sent", 3, std::nullopt).ok());
    script({answer(200, kIdentities), answer(200, c.body)});
    fx.queue(simple_request("acc"));
    ASSERT_EQ(*fx.flush(), (FlushCounts{0, 1}));
    EXPECT_EQ(fx.one("SELECT last_error FROM outbox"), c.want);
    EXPECT_EQ(fx.one("SELECT status FROM outbox"), "failed");
  }
}

// A notCreated answer settles that the server sent nothing, so a second road cannot produce a
// duplicate. An answer that breaks off leaves the question open, and the item is then kept with
// its error.
TEST_F(JmapSendPeer, ServerAccountFallsBackToRestOnlyWhenNothingCanHaveBeenSent) {
  add(accounts::AccountKind::kCorvane);
  // A submission the server refused by notCreated: the REST send goes out instead.
  script({answer(200, kIdentities),
          answer(200, R"({"methodResponses":[["Email/import",{"created":{"send0":{"id":"E1"}}},"imp0"],)"
                      R"(["EmailSubmission/set",{"notCreated":{"sub0":{"type":"forbiddenToSend"}}},"sub0"]]})")});
  fx_.queue(simple_request("acc"));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0})) << last_error();
  const auto rest = server_.requests_to("/api/mail/send");
  ASSERT_EQ(rest.size(), 1u);
  // Unlike the envelope, the REST body keeps the display name in "to". Absent Cc and Bcc are sent
  // as empty strings, while an absent inReplyTo is null.
  EXPECT_EQ(json::parse(rest[0]["body"].get<std::string>()),
            json::parse(R"({"attachments":[],"bcc":"","cc":"","htmlBody":"<p>Text</p>",)"
                        R"("inReplyTo":null,"subject":"Hallo","textBody":"Text","to":"Bob <bob@example.net>"})"));

  // The submission request broke off on the way: it may have been sent, so no REST send.
  // (The identity is cached by now: the submission is the only call.)
  script({{{"status", 200}, {"content_length", "5000"}, {"headers", {{"Connection", "close"}}},
           {"body", R"({"methodResponses":[)"}}});
  fx_.queue(simple_request("acc"));
  // The answer announces 5000 bytes, but the connection closes after a few, so the client cannot
  // learn whether the submission was carried out.
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  EXPECT_TRUE(server_.requests_to("/api/mail/send").empty());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves open
  // what detail follows it.
  EXPECT_EQ(last_error().rfind("JMAP RPC Anfrage fehlgeschlagen", 0), 0u) << last_error();
}

// No session document is served here, so JMAP cannot have sent anything and the REST road is open.
TEST_F(JmapSendPeer, ServerAccountWithoutJmapSendsOverRest) {
  add(accounts::AccountKind::kCorvane);
  script(json::array());
  server_.set_routes(json::array({
      route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
      route("POST", "/api/mail/send", {answer(200, "")}),
  }));
  fx_.queue(simple_request("acc"));
  // The REST route answers 200 with an empty body, which is enough to count as sent.
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0})) << last_error();
  EXPECT_EQ(server_.requests_to("/api/mail/send").size(), 1u);
}

// Neither list has a mailbox with the sent role. In the first no name fits either, and the flush
// has to fail rather than fall back to the inbox; in the second M3 is found by its name, while M4
// serves for drafts by its role.
TEST_F(JmapSendPeer, SentMailboxFromRolesThenNamesButNeverTheInbox) {
  add(accounts::AccountKind::kJmap, false);
  const std::string only_inbox =
      R"({"methodResponses":[["Mailbox/get",{"list":[{"id":"M1","name":"Inbox","role":"inbox"},)"
      R"({"id":"M2","name":"Archiv"}]},"mb0"]]})";
  script({answer(200, only_inbox)});
  fx_.queue(simple_request("acc"));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  EXPECT_EQ(last_error(), "Kein Gesendet-Ordner im JMAP-Konto gefunden");
  // Without an upload, a missing Sent mailbox has left no stray message data on the server: the
  // lookup comes first.
  EXPECT_TRUE(server_.requests_to("/jmap/upload/A%201/").empty());

  const std::string by_name =
      R"({"methodResponses":[["Mailbox/get",{"list":[{"id":"M1","name":"Inbox","role":"inbox"},)"
      R"({"id":"M3","name":"Gesendete Objekte"},{"id":"M4","name":"Drafts","role":"drafts"}]},"mb0"]]})";
  script({answer(200, by_name), answer(200, kIdentities), answer(200, kSubmitted)});
  // The failed item has to wait before its next attempt; moving the manual clock makes it due
  // again without a real delay.
  fx_.clock().advance(std::chrono::seconds(31));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0})) << last_error();
  // The third of three calls: Mailbox/get and Identity/get come before it, in the order of the
  // scripted answers.
  const json submit = api_calls().back();
  EXPECT_EQ(submit["methodCalls"][0][1]["emails"]["send0"]["mailboxIds"], json({{"M4", true}}));
  EXPECT_EQ(submit["methodCalls"][1][1]["onSuccessUpdateEmail"]["#sub0"]["mailboxIds"], json({{"M3", true}}));
}

}  // namespace
}  // namespace corvane::send
