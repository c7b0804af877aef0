// A draft continued on a JMAP account, against Cyrus: once the message it became is sent,
// the draft is gone locally and on the server.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/folders.h"
#include "mail/store.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_submit.h"
#include "send/compose_send.h"
#include "send/outbox_fixture.h"
#include "send/send_support.h"
#include "support/cyrus_peer.h"
#include "support/smtp_peer.h"

namespace corvane::send {
namespace {

using nlohmann::json;
using ::corvane::testing::CyrusPeer;
using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using testing::OutboxFixture;
using testing::simple_request;

// The capabilities named in the test's own import and get requests. The mail itself is submitted
// through compose_message, not with this list.
const std::vector<std::string> kMailCaps = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"};

// The draft is first created on the server and then stored locally under the same id, as if it had
// been synchronised. Sending a message that continues it must remove both, which the end of the
// test checks separately.
TEST(DraftsCyrusPeer, ASentDraftIsDestroyedOnTheServer) {
  // The sink has to start before Cyrus, because its port is written into the Cyrus configuration.
  SmtpPeer sink(SmtpPeerMode::kOpen);
  CyrusPeer cyrus("carol@example.test", "secret",
                  {"smtp_backend: host", "smtp_host: 127.0.0.1:" + std::to_string(sink.port())});
  ASSERT_TRUE(cyrus.started());
  OutboxFixture fx(cyrus.ca_file());
  accounts::Account a;
  a.id = "acc";
  a.kind = accounts::AccountKind::kJmap;
  a.display_name = "Carol";
  a.email = "carol@example.test";
  a.username = "carol@example.test";
  a.server_url = cyrus.https_base();
  a.color = "#000";
  fx.add_account(a, "secret", false);

  // The draft as the server holds it (a synchronisation would have found it so).
  const net::AccountRef ref = account_ref(a);
  // The test asks for the session itself because it needs the account id and the mailbox ids for
  // the requests it makes by hand.
  Result<net::jmap::JmapSession> session = net::jmap::get_jmap_session(fx.sessions(), ref, "secret");
  ASSERT_TRUE(session.ok()) << session.error().text();
  Result<net::jmap::SubmitMailboxes> boxes =
      net::jmap::lookup_submit_mailboxes(fx.sessions(), ref, "secret", *session);
  // A successful lookup may still find no drafts mailbox, so both are checked. The message picks
  // its text by the same condition, since an error can be read only from a failed result.
  ASSERT_TRUE(boxes.ok() && boxes->drafts) << (boxes.ok() ? "no drafts mailbox" : boxes.error().text());
  // Email/import takes no message text, only the id of an uploaded blob, so the upload has to come
  // first.
  Result<std::string> blob = net::jmap::upload_jmap_blob(
      fx.sessions(), ref, "secret", *session,
      "From: carol@example.test\r\nTo: bob@example.net\r\nSubject: Entwurf\r\n"
      "Message-ID: <draft-1@example.test>\r\n\r\nHalb fertig.\r\n");
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  // "d0" is a name chosen here under which the server reports the new email, and "imp0" marks the
  // answer to this call. The outer lists are written as json::array because nlohmann would turn a
  // brace list made only of pairs that start with a string into an object.
  const json import = json::array({json::array(
      {"Email/import",
       {{"accountId", session->mail_account_id},
        {"emails",
         {{"d0", {{"blobId", *blob}, {"mailboxIds", {{*boxes->drafts, true}}}, {"keywords", {{"$draft", true}}}}}}}},
       "imp0"})});
  Result<net::jmap::JmapCallResult> imported = net::jmap::jmap_call(fx.sessions(), ref, "secret", kMailCaps, import);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  auto created = net::jmap::find_method_response(imported->method_responses, "imp0");
  // A JMAP call can succeed while the single import is rejected, so the entry for "d0" has to be
  // looked for in the answer.
  ASSERT_TRUE(created && created->second["created"].contains("d0")) << imported->method_responses.dump();
  const std::string email_id = created->second["created"]["d0"]["id"];

  // The folder gets the server's own mailbox id and the special use "drafts", so that the stored
  // message counts as a draft.
  auto folder = mail::upsert_folder(fx.db(), "acc", *boxes->drafts, "Entwürfe", "drafts", 2, std::nullopt);
  ASSERT_TRUE(folder.ok());
  mail::StoredMessage record;
  record.account_id = "acc";
  record.folder_id = *folder;
  // Ties the local row to the imported email: it is the same id that Email/get asks for at the
  // end. With another value the server's draft could not be found from the local one.
  record.remote_uid = email_id;
  record.message_id_header = "<draft-1@example.test>";
  record.subject = "Entwurf";
  record.from_name = "Carol";
  record.from_addr = "carol@example.test";
  record.to_addrs = "bob@example.net";
  record.snippet = "Halb fertig.";
  record.text_body = "Halb fertig.";
  record.auth_badges = mail::default_auth_badges();
  record.received_at_utc = "2024-01-01T00:00:00+00:00";
  record.is_read = true;
  // "Halb fertig." has 12 characters.
  record.size_bytes = 12;
  auto stored = mail::build_and_store_message(fx.db(), record);
  ASSERT_TRUE(stored.ok());

  send::ComposeRequest r = simple_request("acc");
  // Only the id refers to the draft; recipients and text come from the new request.
  r.draft_message_id = stored->message_id;
  SendServices services{fx.desktop(), fx.db(), fx.vault(), fx.sessions()};
  Result<ComposeOutcome> sent = compose_message(services, r);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // A queued message would not do here: what happens to the draft on the server is to be judged
  // after the message has really gone out.
  EXPECT_EQ(sent->road, ComposeOutcome::Road::kSent)
      << compose_answer(*sent) << " " << fx.one("SELECT last_error FROM outbox");
  // Exactly one delivery, so the draft was not mailed along with the message that replaced it.
  EXPECT_EQ(sink.received().size(), 1u);
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM messages WHERE id = '" + stored->message_id + "'"), "0");

  // Only the id is requested, as the question is just whether the email still exists.
  const json get = json::array({json::array(
      {"Email/get", {{"accountId", session->mail_account_id}, {"ids", {email_id}}, {"properties", {"id"}}}, "g0"})});
  Result<net::jmap::JmapCallResult> after = net::jmap::jmap_call(fx.sessions(), ref, "secret", kMailCaps, get);
  ASSERT_TRUE(after.ok()) << after.error().text();
  auto got = net::jmap::find_method_response(after->method_responses, "g0");
  ASSERT_TRUE(got.has_value());
  // An answer without any list would pass this check too, because a JSON null counts as empty. The
  // next line therefore matters: only an id reported under notFound shows that the server looked
  // for it and no longer has it.
  EXPECT_TRUE(got->second["list"].empty()) << got->second.dump();
  EXPECT_EQ(got->second["notFound"], json::array({email_id}));
}

}  // namespace
}  // namespace corvane::send
