// The compose roads of an IMAP/SMTP account against aiosmtpd: what a draft kept and the
// user then removed is not mailed, the draft's detail shows what it keeps, and replies
// thread in other clients.
#include "send/compose_send.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/folders.h"
#include "mail/store.h"
#include "send/drafts.h"
#include "send/outbox_fixture.h"
#include "support/smtp_peer.h"

namespace corvane::send {
namespace {

using nlohmann::json;
using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using testing::OutboxFixture;
using testing::simple_request;

class ComposeSmtpPeer : public ::testing::Test {
 protected:
  // Port, user name and password are read from the running peer, so the account can only be filled
  // in once the peer is up.
  ComposeSmtpPeer() : peer_(SmtpPeerMode::kStartTls), fx_(peer_.ca_file().string()) {
    accounts::Account a;
    a.id = "acc";
    a.kind = accounts::AccountKind::kImapSmtp;
    a.display_name = "Erika";
    a.email = "erika@example.org";
    a.smtp_host = "localhost";
    a.smtp_port = static_cast<std::uint16_t>(peer_.port());
    a.username = peer_.user();
    a.color = "#000";
    fx_.add_account(a, peer_.password());
  }
  // Unlike the tests without a network, an online send here talks to a real SMTP server before the
  // answer comes back.
  Result<std::string> compose(const send::ComposeRequest& r) {
    SendServices s{fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions()};
    Result<ComposeOutcome> outcome = compose_message(s, r);
    if (!outcome.ok()) return outcome.error();
    return compose_answer(*outcome);
  }

  // The order of these two members matters: they are initialised as declared, and the constructor
  // of fx_ needs the CA file of peer_.
  SmtpPeer peer_;
  OutboxFixture fx_;
};

TEST_F(ComposeSmtpPeer, WhatTheUserRemovedFromADraftStaysRemoved) {
  send::ComposeRequest draft = simple_request("acc");
  draft.to = {"bob@example.net"};
  // This name is used nowhere else, so finding any part of it in the delivered mail proves that
  // the old Bcc came back.
  draft.bcc = {"old-boss@example.net"};
  draft.crypto = MailCryptoSendOptions{true, false, std::string("openpgp")};
  // Sending under an alias is refused for an IMAP/SMTP account, and so is signing under one.
  // Saving a draft with both must still work, because the user can change them before sending.
  draft.from_alias = "info@example.org";
  draft.save_as_draft = true;
  Result<std::string> saved = compose(draft);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const std::string draft_id = saved->substr(6);

  // The draft's detail holds what the compose window has to show.
  EXPECT_EQ(draft_extras_json(fx_.db(), draft_id).dump(),
            R"({"bcc":["old-boss@example.net"],"crypto":{"sign":true,"encrypt":false,"method":"openpgp"},)"
            R"("fromAlias":"info@example.org"})");

  // Sent with the Bcc emptied, the protection and the alias taken away: none comes back.
  send::ComposeRequest final_word = simple_request("acc");
  // Bcc, protection and alias are left as simple_request sets them, which is how the window says
  // that the user took them away. The draft's id is the only link to the old values.
  final_word.to = {"bob@example.net"};
  final_word.draft_message_id = draft_id;
  Result<std::string> sent = compose(final_word);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // The outbox row is read only when the check fails; after a successful send it is gone.
  EXPECT_EQ(sent->rfind("sent:", 0), 0u) << *sent << " " << fx_.one("SELECT last_error FROM outbox");
  const auto received = peer_.received();
  ASSERT_EQ(received.size(), 1u);
  // Bcc recipients are named in the SMTP envelope and not in the headers, so the envelope has to
  // be checked as well as the text of the mail.
  EXPECT_EQ(received[0]["rcpt_tos"], json::array({"bob@example.net"}));
  const std::string data = received[0]["data"];
  EXPECT_EQ(data.find("old-boss"), std::string::npos);
  EXPECT_EQ(data.find("info@example.org"), std::string::npos);
  // This is the content type of a detached PGP signature, so its absence shows that the mail went
  // out unsigned.
  EXPECT_EQ(data.find("application/pgp-signature"), std::string::npos);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'draft_extras:%'"), "0");
}

// A quick reply threads in other clients: its References are the parent's followed by the
// parent's Message-ID, and a German reply prefix is not prefixed again.
TEST_F(ComposeSmtpPeer, AQuickReplyCarriesTheWholeThreadAndKeepsAGermanPrefix) {
  // The parents lie in an inbox, so the replies go to their sender.
  auto inbox = mail::upsert_folder(fx_.db(), "acc", "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  ASSERT_TRUE(inbox.ok());
  struct Case {
    std::string subject;
    std::string raw_headers;
    std::string want_subject;
    std::string want_references;
  };
  // The first case folds References over two lines, which must be joined with a single space. The
  // second has no References, so the thread starts from In-Reply-To. The third has neither, and
  // the parent's own id is all that is left.
  const std::vector<Case> cases = {
      {"AW: Termin", "Message-ID: <p1@example.net>\r\nReferences: <a@example.net>\r\n <b@example.net>\r\n",
       "AW: Termin", "<a@example.net> <b@example.net> <p1@example.net>"},
      {"Antw: Termin", "Message-ID: <p2@example.net>\r\nIn-Reply-To: <a@example.net>\r\n", "Antw: Termin",
       "<a@example.net> <p2@example.net>"},
      {"Termin", "Message-ID: <p3@example.net>\r\n", "Re: Termin", "<p3@example.net>"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.subject);
    // Must equal the Message-ID written in the raw headers: index 0 gives p1, index 1 gives p2. A
    // new case has to take the next number.
    const std::string parent_id = "<p" + std::to_string(i + 1) + "@example.net>";
    mail::StoredMessage record;
    record.account_id = "acc";
    record.folder_id = *inbox;
    // The index keeps the parents apart, as they share one folder.
    record.remote_uid = "uid-" + std::to_string(i);
    record.message_id_header = parent_id;
    record.subject = c.subject;
    record.from_name = "Bob";
    record.from_addr = "bob@example.net";
    record.to_addrs = "erika@example.org";
    record.text_body = "body";
    // The older ids of the thread are found only here; the other fields of the record know just
    // the parent's own id.
    record.raw_headers = c.raw_headers;
    record.auth_badges = mail::default_auth_badges();
    record.received_at_utc = "2024-01-01T00:00:00+00:00";
    record.size_bytes = 4;
    auto stored = mail::build_and_store_message(fx_.db(), record);
    ASSERT_TRUE(stored.ok());
    SendServices s{fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions()};
    Result<ComposeOutcome> replied = quick_reply(s, stored->message_id, "Passt.");
    ASSERT_TRUE(replied.ok()) << replied.error().text();
    // A reply that was merely queued would not have reached the peer, and the checks below would
    // look at the wrong mail.
    ASSERT_EQ(replied->road, ComposeOutcome::Road::kSent) << compose_answer(*replied);
    const auto received = peer_.received();
    // The peer keeps everything it has received, so the count grows by one per case and the newest
    // mail is at index i.
    ASSERT_EQ(received.size(), i + 1);
    // Python's email package reads the mail, so the headers are judged by a parser independent of
    // the code that wrote them.
    const json parsed = ::corvane::testing::inspect_with_python_email(received[i]["data"]);
    std::map<std::string, std::string> headers;
    // If a header occurs twice the last one wins, and a missing header reads as empty text, which
    // fails the comparisons below.
    for (const json& h : parsed["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["Subject"], c.want_subject);
    EXPECT_EQ(headers["In-Reply-To"], parent_id);
    EXPECT_EQ(headers["References"], c.want_references);
  }
}

}  // namespace
}  // namespace corvane::send
