// JMAP sending against Cyrus, which hands submitted mail to an aiosmtpd sink: the Email is
// imported and the EmailSubmission created, and the message arrives with its envelope.
#include <string>

#include <gtest/gtest.h>

#include "support/cyrus_peer.h"
#include "support/smtp_peer.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using ::corvane::testing::CyrusPeer;
using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using testing::OutboxFixture;
using testing::simple_request;

// Takes one outbox item from a stored JMAP account through a running Cyrus to an SMTP sink and
// checks what arrives there. The sink starts first because its port goes into the Cyrus
// configuration, and the fixture comes after the server because it trusts the server's CA file.
// The flush has to report one sent item and leave the outbox empty before the sink's record is
// read.
TEST(JmapSendCyrusPeer, SubmissionReachesTheServersMailExchanger) {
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

  send::ComposeRequest r = simple_request("acc");
  r.bcc = {"hidden@example.net"};
  const mail::OutboxItem item = fx.queue(r);
  Result<FlushCounts> counts = fx.flush();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  ASSERT_EQ(*counts, (FlushCounts{1, 0})) << fx.one("SELECT last_error FROM outbox");
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM outbox"), "0");

  const auto received = sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["mail_from"], "carol@example.test");
  EXPECT_EQ(received[0]["rcpt_tos"], nlohmann::json::array({"bob@example.net", "hidden@example.net"}));
  const std::string data = received[0]["data"];
  EXPECT_NE(data.find("<" + item.id + "@corvane.local>"), std::string::npos);
  // The Bcc address is in the envelope checked above but must not occur in the message data, or
  // the other recipient could read it there.
  EXPECT_EQ(data.find("hidden@example.net"), std::string::npos);
}

}  // namespace
}  // namespace corvane::send
