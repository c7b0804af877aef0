// The compose roads that reach our server's REST API, against its scripted stand-in:
// server drafts, scheduled sending and alias sending.
#include "send/compose_send.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "mail/attachment_files.h"
#include "support/fake_http_server.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using nlohmann::json;
using testing::OutboxFixture;
using testing::simple_request;

// One scripted reply. The body is passed as text and not as json, so a test decides exactly which
// characters the client receives.
json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
// The replies of a route are used in order, one per request, which lets a test give the second
// call to a path a different outcome from the first.
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

// Joins the scripted server with a local store holding one account, "srv", whose server_url points
// at that server. Tests set the routes, call compose(), and then compare the request bodies the
// server recorded with the rows left in the database.
class ComposeSendPeer : public ::testing::Test {
 protected:
  ComposeSendPeer() : fx_(server_.ca_file()) {
    accounts::Account a;
    a.id = "srv";
    a.kind = accounts::AccountKind::kCorvane;
    a.display_name = "Erika";
    a.email = "erika@example.org";
    a.server_url = server_.https_base();
    a.color = "#000";
    fx_.add_account(a, "pw");
  }
  // Runs the real compose path and reduces its outcome to the answer text, such as "sent:alias".
  // An error is passed on unchanged, so tests can check its wording.
  Result<std::string> compose(const send::ComposeRequest& r) {
    SendServices s{fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions()};
    Result<ComposeOutcome> outcome = compose_message(s, r);
    if (!outcome.ok()) return outcome.error();
    return compose_answer(*outcome);
  }
  // Gathers the recorded bodies in request order, so index 0 is the first call to that path. A
  // body that is not JSON throws and fails the test.
  json bodies_to(const std::string& path) {
    json out = json::array();
    for (const json& r : server_.requests_to(path)) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  ::corvane::testing::FakeHttpServer server_;
  // Must stay below server_: members are constructed in declaration order, and the constructor
  // hands server_.ca_file() to this one.
  OutboxFixture fx_;
};

TEST_F(ComposeSendPeer, ServerDraftsCarryTheIdTheyReplace) {
  const std::string uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  server_.set_routes(json::array({
      route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
      route("POST", "/api/mail/drafts", {answer(200, R"({"messageId":")" + uuid + R"("})"),
                                         answer(200, R"({"messageId":null,"id":"x"})")}),
  }));
  send::ComposeRequest r = simple_request("srv");
  r.save_as_draft = true;
  r.bcc = {"hidden@example.net"};
  Result<std::string> first = compose(r);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The answer begins with a prefix of six characters; what follows is the local id of the stored
  // message, which the query below looks up.
  const std::string first_id = first->substr(6);
  EXPECT_EQ(fx_.one("SELECT remote_uid FROM messages WHERE id = '" + first_id + "'"), uuid);

  // The caller names the draft by its local id, while the request must carry the server's id. The
  // second body is therefore expected to hold the uuid stored as remote_uid by the first save.
  r.draft_message_id = first_id;
  Result<std::string> second = compose(r);
  ASSERT_TRUE(second.ok());
  const json bodies = bodies_to("/api/mail/drafts");
  ASSERT_EQ(bodies.size(), 2u);
  // On a first save the key is absent altogether, not sent as null.
  EXPECT_FALSE(bodies[0].contains("draftMessageIdToReplace"));
  EXPECT_EQ(bodies[0]["bcc"], json::array({"hidden@example.net"}));
  EXPECT_EQ(bodies[1]["draftMessageIdToReplace"], uuid);
  // The first key found decides: a null messageId gives no server id.
  EXPECT_EQ(fx_.one("SELECT substr(remote_uid, 1, 12) FROM messages"), "local-draft-");
  // The second save replaced the first row instead of adding one, which is also why the query
  // above needs no WHERE.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "1");
}

// A draft refuses an attachment over the limit with the limit's text, before anything is
// stored locally or on the server; one of exactly the limit is kept.
TEST_F(ComposeSendPeer, DraftsRefuseAttachmentsOverTheLimit) {
  server_.set_routes(json::array({
      route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
      route("POST", "/api/mail/drafts", {answer(200, "{}")}),
  }));
  send::ComposeRequest r = simple_request("srv");
  r.save_as_draft = true;
  // The first attachment is within the limit and comes first, so the empty tables below show that
  // it was not stored ahead of the refusal.
  r.attachments = {{"small.txt", "text/plain", "QQ=="},
                   {"gross.bin", "application/octet-stream",
                    base64_encode(std::string(mail::kMaxAttachmentFileBytes + 1, 'x'))}};
  Result<std::string> refused = compose(r);
  ASSERT_FALSE(refused.ok());
  // Called without an argument, text() gives the German wording; false selects the English one.
  EXPECT_EQ(refused.error().text(), "Datei gross.bin überschreitet das Anhang-Limit von 25 MB.");
  EXPECT_EQ(refused.error().text(false), "File gross.bin exceeds the 25 MB attachment limit.");
  EXPECT_TRUE(server_.requests_to("/api/mail/drafts").empty());
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "0");

  // The limit counts decoded bytes: base64 makes the text about a third longer, yet content of
  // exactly the limit passes and one byte more does not.
  r.attachments[1].content_base64 = base64_encode(std::string(mail::kMaxAttachmentFileBytes, 'x'));
  Result<std::string> kept = compose(r);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM attachments"), "2");
}

TEST_F(ComposeSendPeer, ScheduledAndAliasSendingGoToTheServerAndQueueNothing) {
  // The three replies of the send route belong, in order, to the scheduled mail, the first alias
  // mail and the repeated alias mail, which is the one refused with 422.
  server_.set_routes(json::array({
      route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
      route("POST", "/api/mail/send", {answer(200, "{}"), answer(200, "{}"),
                                       answer(422, R"({"message":"Alias nicht erlaubt"})")}),
  }));
  send::ComposeRequest r = simple_request("srv");
  // The blanks around the time are trimmed both in the answer and in the request body; the alias
  // below is treated the same way.
  r.scheduled_send_utc = "  2030-01-01T08:00:00Z ";
  Result<std::string> scheduled = compose(r);
  ASSERT_TRUE(scheduled.ok()) << scheduled.error().text();
  EXPECT_EQ(*scheduled, "scheduled:2030-01-01T08:00:00Z");

  send::ComposeRequest alias = simple_request("srv");
  alias.from_alias = " info@example.org ";
  EXPECT_EQ(*compose(alias), "sent:alias");
  const json bodies = bodies_to("/api/mail/send");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["scheduledSendUtc"], "2030-01-01T08:00:00Z");
  // The two requests differ in how they show an unused field: the scheduled one sends fromAddress
  // as null, the alias one leaves scheduledSendUtc out.
  EXPECT_TRUE(bodies[0]["fromAddress"].is_null());
  EXPECT_EQ(bodies[1]["fromAddress"], "info@example.org");
  EXPECT_FALSE(bodies[1].contains("scheduledSendUtc"));
  EXPECT_EQ(bodies[1]["to"], "Bob <bob@example.net>");

  Result<std::string> refused = compose(alias);
  ASSERT_FALSE(refused.ok());
  // The server's own message is kept and the status is appended in brackets.
  EXPECT_EQ(refused.error().text(), "Alias nicht erlaubt (HTTP 422)");
  // Checked after all three calls, so it also shows that the refused mail did not fall back to the
  // local queue.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
}

}  // namespace
}  // namespace corvane::send
