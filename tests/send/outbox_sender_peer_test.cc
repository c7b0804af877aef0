// The outbox sender against aiosmtpd: envelopes, the retry schedule on a manual clock, the
// attempt limit, offline passes, concurrent passes and the local Sent copy.
#include "send/outbox_sender.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/smtp_peer.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using testing::OutboxFixture;
using testing::simple_request;

accounts::Account smtp_account(const SmtpPeer& peer, std::string tls = "starttls") {
  accounts::Account a;
  a.id = "acc-smtp";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.display_name = "Erika Muster";
  a.email = "erika@example.org";
  a.smtp_host = "localhost";
  a.smtp_port = static_cast<std::uint16_t>(peer.port());
  a.smtp_tls = std::move(tls);
  a.username = peer.user();
  a.color = "#000";
  return a;
}

class OutboxSenderPeer : public ::testing::Test {
 protected:
  OutboxSenderPeer() : peer_(SmtpPeerMode::kStartTls), fx_(peer_.ca_file().string()) {
    fx_.add_account(smtp_account(peer_), peer_.password());
  }
  SmtpPeer peer_;
  OutboxFixture fx_;
};

TEST_F(OutboxSenderPeer, BccOnlyInEnvelopeAndSentCopyKeepsMessageIdAndAttachments) {
  send::ComposeRequest r = simple_request("acc-smtp");
  r.cc = {"carol@example.net"};
  r.bcc = {"Hidden <hidden@example.net>"};
  r.attachments = {{"notes.txt", "text/plain", "SGFsbG8gV2VsdA=="}};
  const mail::OutboxItem item = fx_.queue(r);

  Result<FlushCounts> counts = fx_.flush();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  EXPECT_EQ(*counts, (FlushCounts{1, 0}));

  const auto received = peer_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["mail_from"], "erika@example.org");
  EXPECT_EQ(received[0]["rcpt_tos"],
            nlohmann::json::array({"bob@example.net", "carol@example.net", "hidden@example.net"}));
  const std::string data = received[0]["data"];
  EXPECT_EQ(data.find("hidden@example.net"), std::string::npos);
  const std::string message_id = "<" + item.id + "@corvane.local>";
  EXPECT_NE(data.find("Message-Id: " + message_id + "\r\n"), std::string::npos) << data;

  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
  const std::string where = " FROM messages WHERE remote_uid = 'local-sent-" + item.id + "'";
  EXPECT_EQ(fx_.one("SELECT message_id_header" + where), message_id);
  EXPECT_EQ(fx_.one("SELECT has_attachments" + where), "1");
  EXPECT_EQ(fx_.one("SELECT to_addrs" + where), "Bob <bob@example.net>");
  EXPECT_EQ(fx_.one("SELECT cc_addrs" + where), "carol@example.net");
  EXPECT_EQ(fx_.one("SELECT a.file_name FROM attachments a JOIN messages m ON m.id = a.message_id "
                    "WHERE m.remote_uid = 'local-sent-" + item.id + "'"),
            "notes.txt");
  const auto events = fx_.desktop().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "outbox:updated");
  EXPECT_EQ(events[0].payload, 1);
}

TEST_F(OutboxSenderPeer, RefusedTwiceIsRetriedAfter30And90SecondsWithTheSameMessageId) {
  peer_.refuse_next(2);
  const mail::OutboxItem item = fx_.queue(simple_request("acc-smtp"));
  const std::string where = " FROM outbox WHERE id = '" + item.id + "'";

  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  EXPECT_EQ(fx_.one("SELECT attempts" + where), "1");
  EXPECT_EQ(fx_.one("SELECT status" + where), "failed");
  EXPECT_EQ(fx_.one("SELECT last_error" + where),
            "SMTP-Versand fehlgeschlagen über localhost:" + std::to_string(peer_.port()));
  EXPECT_EQ(fx_.desktop().events().back().payload, 0);  // a pass of failures only says 0
  const int connections = peer_.connection_count();

  fx_.clock().advance(std::chrono::seconds(29));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  EXPECT_EQ(peer_.connection_count(), connections);
  EXPECT_EQ(fx_.desktop().events().size(), 1u);  // nothing tried, nothing said
  fx_.clock().advance(std::chrono::seconds(2));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  EXPECT_EQ(fx_.one("SELECT attempts" + where), "2");

  fx_.clock().advance(std::chrono::seconds(89));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  fx_.clock().advance(std::chrono::seconds(2));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0}));

  const auto received = peer_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0]["data"].get<std::string>().find("<" + item.id + "@corvane.local>"),
            std::string::npos);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(OutboxSenderPeer, AfterFiveFailuresTheItemStaysFailedAndListed) {
  peer_.refuse_next(100);
  const mail::OutboxItem item = fx_.queue(simple_request("acc-smtp"));
  const std::vector<int> waits = {30, 90, 240, 600, 600};
  for (int wait : waits) {
    ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
    fx_.clock().advance(std::chrono::seconds(wait + 1));
  }
  const int connections = peer_.connection_count();
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  EXPECT_EQ(peer_.connection_count(), connections);

  Result<std::vector<mail::OutboxItem>> listed = send::query_outbox_items(fx_.db());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, item.id);
  EXPECT_EQ((*listed)[0].attempts, 5);
  EXPECT_EQ((*listed)[0].status, "failed");
  EXPECT_TRUE((*listed)[0].last_error.has_value());
}

TEST_F(OutboxSenderPeer, OfflineMakesNoConnectionAndTwoPassesAtOnceSendOnce) {
  fx_.set_offline(true);
  const mail::OutboxItem item = fx_.queue(simple_request("acc-smtp"));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  EXPECT_EQ(peer_.connection_count(), 0);
  EXPECT_EQ(fx_.one("SELECT attempts FROM outbox"), "0");

  fx_.set_offline(false);
  peer_.hold_data(0.3);  // keeps the first pass busy while the second one starts
  auto a = std::async(std::launch::async, [&] { return fx_.flush(); });
  auto b = std::async(std::launch::async, [&] { return fx_.flush(); });
  Result<FlushCounts> ra = a.get();
  Result<FlushCounts> rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->sent + rb->sent, 1u);
  EXPECT_EQ(ra->failed + rb->failed, 0u);
  EXPECT_EQ(peer_.received().size(), 1u);
}

TEST(OutboxSenderTlsPeer, TlsModeInAnyCaseMeansImplicitTlsOnTheGivenPort) {
  SmtpPeer peer(SmtpPeerMode::kTls);
  OutboxFixture fx(peer.ca_file().string());
  fx.add_account(smtp_account(peer, "TLS"), peer.password());
  fx.queue(simple_request("acc-smtp"));
  Result<FlushCounts> counts = fx.flush();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (FlushCounts{1, 0})) << fx.one("SELECT last_error FROM outbox");
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0]["tls"], true);
}

}  // namespace
}  // namespace corvane::send
