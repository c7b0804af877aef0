// An encrypted message with Bcc recipients sent through Cyrus's JMAP submission: each copy
// is uploaded and submitted on its own, reaches only its own recipients (Cyrus hands them
// to an aiosmtpd sink), and is encrypted only to their keys and the sender's.
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cyrus_peer.h"
#include "support/gpg_home.h"
#include "support/smime_ca.h"
#include "support/smtp_peer.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using ::corvane::testing::CyrusPeer;
using ::corvane::testing::GpgHome;
using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using testing::OutboxFixture;
using testing::simple_request;

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". For the packet names searched here this makes no difference.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Cuts out the first armored block with both marker lines. The end marker is 25 characters long,
// hence the offset, and the line break after it is put back. If a marker is missing the result is
// empty, which the caller treats as a failure.
std::string armored_message(const std::string& message) {
  const std::size_t begin = message.find("-----BEGIN PGP MESSAGE-----");
  const std::size_t end = message.find("-----END PGP MESSAGE-----");
  if (begin == std::string::npos || end == std::string::npos) return {};
  return message.substr(begin, end + 25 - begin) + "\n";
}

TEST(JmapSendCryptoCyrusPeer, EncryptedCopiesAreUploadedAndSubmittedOneByOne) {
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

  GpgHome gpg;
  // The sender needs a key pair of her own: it signs the message, and each copy is also encrypted
  // to it so that she can read what she sent.
  const std::string carol = gpg.make_key("Carol <carol@example.test>");
  corvane::testing::store_own_pgp_key(fx.db(), fx.vault(), gpg, carol, "carol@example.test");
  // Each recipient, hidden or not, needs a stored key, since the message is encrypted for every
  // one of them.
  for (const char* who : {"bob@example.net", "h1@example.net", "h2@example.net"}) {
    corvane::testing::store_contact_pgp_key(fx.db(), gpg, gpg.make_key(std::string("X <") + who + ">"), who);
  }

  send::ComposeRequest r = simple_request("acc");
  // Together with the To recipient this makes three copies: one for the To address and one for
  // each Bcc address.
  r.bcc = {"h1@example.net", "h2@example.net"};
  r.crypto = send::MailCryptoSendOptions{true, true, "openpgp"};
  // Queueing and flushing are separate steps here because the item's id is needed below to check
  // the Message-ID.
  const mail::OutboxItem item = fx.queue(r);
  Result<FlushCounts> counts = fx.flush();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  // The counts are for outbox items and not for copies: three submissions still give one sent and
  // none failed. The extra parentheses keep the comma from splitting the macro's arguments.
  ASSERT_EQ(*counts, (FlushCounts{1, 0})) << fx.one("SELECT last_error FROM outbox");

  // One submission per copy, each with only its own recipients.
  const auto received = sink.received();
  ASSERT_EQ(received.size(), 3u);
  // Each inner brace becomes a JSON array with one address. The order is fixed: the To copy first,
  // then the Bcc copies as listed in the request.
  const std::vector<nlohmann::json> rcpt = {
      {"bob@example.net"}, {"h1@example.net"}, {"h2@example.net"}};
  std::set<std::string> bodies;
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i]["mail_from"], "carol@example.test");
    EXPECT_EQ(received[i]["rcpt_tos"], rcpt[i]);
    const std::string data = received[i]["data"];
    // All copies have the same Message-ID, built from the item's id, so to the recipients they are
    // one message.
    EXPECT_NE(data.find("<" + item.id + "@corvane.local>"), std::string::npos);
    // This holds for the copy that h1 itself receives as well: no copy names a hidden recipient,
    // not even its own.
    EXPECT_EQ(data.find("h1@example.net"), std::string::npos);
    const std::string armored = armored_message(data);
    ASSERT_FALSE(armored.empty()) << data;
    bodies.insert(armored);
    // There is one such packet for every key the message is encrypted to. A third one would tell
    // the reader of this copy that there is another recipient.
    EXPECT_EQ(count(gpg.list_packets(armored), ":pubkey enc packet:"), 2u) << "the recipient and the sender";
    // This key ring made all the keys, so decrypting shows that the copy is intact, not who is
    // able to read it. That is covered by the packet count above.
    auto decrypted = gpg.gpg({"--decrypt", gpg.write_file("m.asc", armored)});
    EXPECT_EQ(decrypted.exit_code, 0) << decrypted.err;
  }
  // A set drops equal texts, so a block that was reused for two copies would leave fewer than
  // three.
  EXPECT_EQ(bodies.size(), 3u) << "each copy was encrypted (and uploaded) on its own";
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM outbox"), "0");
}

// The first Bcc copy's submission fails (the mail exchanger refuses it): the item records
// the accepted To copy, and its retry submits only the two Bcc copies.
TEST(JmapSendCryptoCyrusPeer, ARetrySubmitsOnlyTheCopiesNotYetAccepted) {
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
  GpgHome gpg;
  const std::string carol = gpg.make_key("Carol <carol@example.test>");
  corvane::testing::store_own_pgp_key(fx.db(), fx.vault(), gpg, carol, "carol@example.test");
  for (const char* who : {"bob@example.net", "h1@example.net", "h2@example.net"}) {
    corvane::testing::store_contact_pgp_key(fx.db(), gpg, gpg.make_key(std::string("X <") + who + ">"), who);
  }
  send::ComposeRequest r = simple_request("acc");
  r.bcc = {"h1@example.net", "h2@example.net"};
  // Encryption alone is enough to split the message into copies; nothing is signed in this test.
  r.crypto = send::MailCryptoSendOptions{false, true, "openpgp"};
  fx.queue(r);

  // The sink counts its messages from 1: the first is the To copy and is accepted, the second is
  // the copy for h1.
  sink.refuse_data({2});
  // The item counts as failed although one copy has arrived, and it stays in the outbox for
  // another attempt.
  ASSERT_EQ(*fx.flush(), (FlushCounts{0, 1}));
  // One inner list per accepted copy, holding that copy's recipients. Without this record the
  // retry would send the To recipient the same message again.
  EXPECT_EQ(fx.one("SELECT accepted_copies FROM outbox"), R"([["bob@example.net"]])");
  // The item has to wait before it is tried again. Moving the fixture's clock makes it due without
  // the test having to sleep.
  fx.clock().advance(std::chrono::seconds(31));
  Result<FlushCounts> retried = fx.flush();
  ASSERT_TRUE(retried.ok()) << retried.error().text();
  ASSERT_EQ(*retried, (FlushCounts{1, 0})) << fx.one("SELECT last_error FROM outbox");
  std::vector<nlohmann::json> rcpts;
  // The sink's list covers both flushes and leaves out the refused attempt. The To address
  // appearing once shows that its copy was not repeated, and h2 appearing once shows that it got
  // its copy only in the retry.
  for (const auto& m : sink.received()) rcpts.push_back(m["rcpt_tos"]);
  EXPECT_EQ(rcpts, (std::vector<nlohmann::json>{{"bob@example.net"}, {"h1@example.net"}, {"h2@example.net"}}));
}

}  // namespace
}  // namespace corvane::send
