// The outbox sender against aiosmtpd: envelopes, the retry schedule on a manual clock, the
// attempt limit, offline passes, concurrent passes and the local Sent copy.
#include "send/outbox_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/ui_language.h"
#include "support/smtp_peer.h"
#include "send/compose_send.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using testing::OutboxFixture;
using testing::simple_request;

// The id is fixed, so requests must name "acc-smtp" to reach this account. A test with two peers
// has to overwrite the id, because both accounts would otherwise share one.
accounts::Account smtp_account(const SmtpPeer& peer, std::string tls = "starttls") {
  accounts::Account a;
  a.id = "acc-smtp";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.display_name = "Erika Muster";
  a.email = "erika@example.org";
  a.smtp_host = "localhost";
  // peer.port() is wider than the account field. TCP ports end at 65535, so the narrowing loses
  // nothing.
  a.smtp_port = static_cast<std::uint16_t>(peer.port());
  a.smtp_tls = std::move(tls);
  a.username = peer.user();
  a.color = "#000";
  return a;
}

// Gives each test its own server and its own store with one STARTTLS account, so connection counts
// and received messages start from zero in every test.
class OutboxSenderPeer : public ::testing::Test {
 protected:
  OutboxSenderPeer() : peer_(SmtpPeerMode::kStartTls), fx_(peer_.ca_file().string()) {
    fx_.add_account(smtp_account(peer_), peer_.password());
  }
  // peer_ must stay declared before fx_. Members are initialised in declaration order and fx_
  // needs the CA file of the running peer. Destruction runs in reverse, so the fixture goes before
  // the server.
  SmtpPeer peer_;
  OutboxFixture fx_;
};

TEST_F(OutboxSenderPeer, BccOnlyInEnvelopeAndSentCopyKeepsMessageIdAndAttachments) {
  send::ComposeRequest r = simple_request("acc-smtp");
  r.cc = {"carol@example.net"};
  // The display name is there on purpose: the envelope must carry the bare address, and the
  // transmitted text neither form.
  r.bcc = {"Hidden <hidden@example.net>"};
  r.attachments = {{"notes.txt", "text/plain", "SGFsbG8gV2VsdA=="}};
  // 1999999999 seconds after the epoch is Wed, 18 May 2033 03:33:19 UTC, the value expected in the
  // Date header below. The clock is manual, so it does not run on between queueing and sending.
  fx_.clock().set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1999999999)));
  const mail::OutboxItem item = fx_.queue(r);

  Result<FlushCounts> counts = fx_.flush();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  // FlushCounts holds sent first and failed second, so {1, 0} is one delivery and no failure.
  EXPECT_EQ(*counts, (FlushCounts{1, 0}));

  const auto received = peer_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["mail_from"], "erika@example.org");
  // The order is To, Cc, then Bcc, and this comparison depends on it.
  EXPECT_EQ(received[0]["rcpt_tos"],
            nlohmann::json::array({"bob@example.net", "carol@example.net", "hidden@example.net"}));
  const std::string data = received[0]["data"];
  // The whole transmitted text is searched, not only a Bcc line, so the address turning up in any
  // other header or in the body fails as well.
  EXPECT_EQ(data.find("hidden@example.net"), std::string::npos);
  // The Message-Id is derived from the outbox row id. That is why it can be predicted here and why
  // the server's copy and the local Sent copy can be compared with the same string.
  const std::string message_id = "<" + item.id + "@corvane.local>";
  EXPECT_NE(data.find("Message-Id: " + message_id + "\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("Date: Wed, 18 May 2033 03:33:19 +0000\r\n"), std::string::npos) << data;

  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
  // The local copy is found through a remote_uid built from the outbox id. Once the outbox row is
  // gone, this is the link from the queued item to its message row.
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
  // The payload is the number of items sent in the pass, here 1.
  EXPECT_EQ(events[0].payload, 1);
}

TEST_F(OutboxSenderPeer, RefusedTwiceIsRetriedAfter30And90SecondsWithTheSameMessageId) {
  // Two refusals make the third attempt the successful one. On the manual clock the attempts fall
  // at 0, 31 and 122 seconds.
  peer_.refuse_next(2);
  const mail::OutboxItem item = fx_.queue(simple_request("acc-smtp"));
  const std::string where = " FROM outbox WHERE id = '" + item.id + "'";

  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  EXPECT_EQ(fx_.one("SELECT attempts" + where), "1");
  EXPECT_EQ(fx_.one("SELECT status" + where), "failed");
  // The stored text is made of a German head, host and port, and the server's reply word for word.
  // It relies on German being the cached UI language.
  EXPECT_EQ(fx_.one("SELECT last_error" + where),
            "SMTP-Versand fehlgeschlagen über localhost:" + std::to_string(peer_.port()) +
                ": 451 4.3.0 Try again later");
  EXPECT_EQ(fx_.desktop().events().back().payload, 0);  // a pass of failures only says 0
  // The count is remembered instead of assumed, since only its not growing during the waiting time
  // matters.
  const int connections = peer_.connection_count();

  // One second short of the 30 second wait, so the pass must skip the item. The next step of 2
  // seconds brings the clock to 31 and makes it due.
  fx_.clock().advance(std::chrono::seconds(29));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  EXPECT_EQ(peer_.connection_count(), connections);
  EXPECT_EQ(fx_.desktop().events().size(), 1u);  // nothing tried, nothing said
  fx_.clock().advance(std::chrono::seconds(2));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  EXPECT_EQ(fx_.one("SELECT attempts" + where), "2");

  // The second wait counts from the second attempt at 31 seconds. At 31 + 89 = 120 the item is
  // still one second early, and at 122 it is due.
  fx_.clock().advance(std::chrono::seconds(89));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  fx_.clock().advance(std::chrono::seconds(2));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0}));

  const auto received = peer_.received();
  // Three attempts leave one entry: refused messages do not appear in received().
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0]["data"].get<std::string>().find("<" + item.id + "@corvane.local>"),
            std::string::npos);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(OutboxSenderPeer, AfterFiveFailuresTheItemStaysFailedAndListed) {
  // Far more refusals than attempts, so a sixth attempt would show up as {0, 1} and not pass as a
  // success.
  peer_.refuse_next(100);
  const mail::OutboxItem item = fx_.queue(simple_request("acc-smtp"));
  // The waits after the first to fifth failure. The last one is waited out too, so that the idle
  // pass after the loop can only be due to the attempt limit and not to a delay still running.
  const std::vector<int> waits = {30, 90, 240, 600, 600};
  for (int wait : waits) {
    ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
    fx_.clock().advance(std::chrono::seconds(wait + 1));
  }
  const int connections = peer_.connection_count();
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  EXPECT_EQ(peer_.connection_count(), connections);

  // The list query has no attempt limit, unlike the passes. The user can therefore still see the
  // item and its error.
  Result<std::vector<mail::OutboxItem>> listed = send::query_outbox_items(fx_.db());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, item.id);
  EXPECT_EQ((*listed)[0].attempts, 5);
  EXPECT_EQ((*listed)[0].status, "failed");
  EXPECT_TRUE((*listed)[0].last_error.has_value());
}

// The user's own pass tries an item that failed too often once more, at once; the
// scheduler's passes never do.
TEST_F(OutboxSenderPeer, TheUsersPassRetriesAnItemThatFailedFiveTimes) {
  // Exactly five refusals: the server would accept the sixth attempt, so success depends only on
  // whether a pass makes one.
  peer_.refuse_next(5);
  fx_.queue(simple_request("acc-smtp"));
  for (int wait : {30, 90, 240, 600, 600}) {
    ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
    fx_.clock().advance(std::chrono::seconds(wait + 1));
  }
  // The last wait of 601 seconds is over, yet an ordinary pass leaves the item alone. It is the
  // limit that the user's option lifts in the next step.
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  Result<FlushCounts> asked = flush_outbox(fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions(),
                                           FlushOptions::asked_by_user());
  ASSERT_TRUE(asked.ok()) << asked.error().text();
  EXPECT_EQ(*asked, (FlushCounts{1, 0}));
  EXPECT_EQ(peer_.received().size(), 1u);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(OutboxSenderPeer, OfflineMakesNoConnectionAndTwoPassesAtOnceSendOnce) {
  fx_.set_offline(true);
  const mail::OutboxItem item = fx_.queue(simple_request("acc-smtp"));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 0}));
  EXPECT_EQ(peer_.connection_count(), 0);
  // An offline pass must not use up attempts, or a long time without network would exhaust the
  // item before any server saw it.
  EXPECT_EQ(fx_.one("SELECT attempts FROM outbox"), "0");

  fx_.set_offline(false);
  peer_.hold_data(0.3);  // keeps the first pass busy while the second one starts
  // std::launch::async forces a thread for each pass. With the default policy a pass could be
  // deferred until get(), and the two would run one after the other.
  auto a = std::async(std::launch::async, [&] { return fx_.flush(); });
  auto b = std::async(std::launch::async, [&] { return fx_.flush(); });
  Result<FlushCounts> ra = a.get();
  Result<FlushCounts> rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Which pass wins is left to the threads, so only the sums are fixed: one item sent between them
  // and none failed.
  EXPECT_EQ(ra->sent + rb->sent, 1u);
  EXPECT_EQ(ra->failed + rb->failed, 0u);
  EXPECT_EQ(peer_.received().size(), 1u);
}

TEST(OutboxSenderTlsPeer, TlsModeInAnyCaseMeansImplicitTlsOnTheGivenPort) {
  SmtpPeer peer(SmtpPeerMode::kTls);
  OutboxFixture fx(peer.ca_file().string());
  // Upper case on purpose, where the other tests use a lower-case mode. If the mode were compared
  // exactly, it would not be recognised as TLS.
  fx.add_account(smtp_account(peer, "TLS"), peer.password());
  fx.queue(simple_request("acc-smtp"));
  Result<FlushCounts> counts = fx.flush();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (FlushCounts{1, 0})) << fx.one("SELECT last_error FROM outbox");
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0]["tls"], true);
}

// A server that takes the message and never answers holds up only its own account: the
// compose answer of another account, and that account's background pass, go through
// while it waits.
TEST(OutboxSenderStallPeer, OneStalledServerHoldsUpNoOtherAccount) {
  SmtpPeer stalled(SmtpPeerMode::kStartTls);
  // fx below trusts only the CA file of stalled, and mail to healthy must still get through. The
  // second peer is therefore built from the first and not independently.
  SmtpPeer healthy(SmtpPeerMode::kStartTls, stalled);
  OutboxFixture fx(stalled.ca_file().string());
  accounts::Account slow = smtp_account(stalled);
  slow.id = "slow";
  fx.add_account(slow, stalled.password());
  accounts::Account quick = smtp_account(healthy);
  quick.id = "quick";
  fx.add_account(quick, healthy.password());

  stalled.hold_data_forever();
  fx.queue(simple_request("slow"));
  // This pass blocks until the peer lets go of the message, so it needs a thread of its own.
  std::thread held([&] { (void)flush_outbox(fx.desktop(), fx.db(), fx.vault(), fx.sessions()); });
  // A bound in real time shared by both waiting loops, so a broken pass ends in a failed check and
  // not in an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waiting for data_count makes sure the first pass is really stuck in its transfer before the
  // other account is tried. Without it the test could succeed merely because nothing was stalled
  // yet.
  while (stalled.data_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(stalled.data_count(), 1);

  // The compose road of the other account answers "sent" while the first still waits.
  SendServices services{fx.desktop(), fx.db(), fx.vault(), fx.sessions()};
  Result<ComposeOutcome> sent = compose_message(services, simple_request("quick"));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // An ok result alone does not prove delivery, because the outcome also says which road the
  // message took.
  EXPECT_EQ(sent->road, ComposeOutcome::Road::kSent)
      << compose_answer(*sent) << " " << fx.one("SELECT last_error FROM outbox WHERE account_id = 'quick'");

  // What follows a synchronisation returns at once and sends the other account's mail.
  fx.queue(simple_request("quick"));
  std::vector<std::thread> background;
  // The function does not create threads itself but hands each task to the callback. The test runs
  // them on its own threads and keeps these for joining. A default stop_token never asks a task to
  // stop.
  start_outbox_flushes(fx.desktop(), fx.db(), fx.vault(), fx.sessions(),
                       [&](OutboxTask task) { background.emplace_back(std::move(task), std::stop_token()); });
  // Two messages are expected at the healthy peer: the one composed above and the one queued after
  // it.
  while (healthy.received().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(healthy.received().size(), 2u);
  EXPECT_EQ(stalled.received().size(), 0u);

  // The hold must be lifted before the joins, since the held pass cannot finish until its server
  // answers.
  stalled.hold_data(0);
  held.join();
  for (std::thread& t : background) t.join();
  // One copy only, although another round of passes was started while the first was still sending.
  EXPECT_EQ(stalled.received().size(), 1u);
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM outbox"), "0");
}

// A port nobody listens on (bound, then closed again).
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Value initialisation leaves sin_port at 0, which asks the system for a free port. getsockname
  // then reads back which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Each failure keeps its cause, in the UI language: a wrong password, a refused
// connection, an untrusted certificate and the server's own refusal read differently.
TEST(OutboxSenderCausePeer, TheStoredErrorNamesTheCause) {
  // One server serves all cases, while the store and account are made anew in each round.
  SmtpPeer peer(SmtpPeerMode::kStartTls);
  struct Case {
    std::string name;
    bool trust_ca = true;
    std::string password;
    int port = 0;  // 0: the peer's
    bool refuse = false;
    bool german = true;
    // May stop in the middle of the text: "(535 " ends before the server's own words, which the
    // test does not pin down.
    std::string want;  // after "…über localhost:port" / "…via localhost:port"
  };
  const std::vector<Case> cases = {
      {"wrong password", true, "falsch", 0, false, true, ": Anmeldung abgelehnt (535 "},
      {"wrong password, English", true, "falsch", 0, false, false, ": authentication refused (535 "},
      {"nobody listening", true, peer.password(), closed_port(), false, true, ": Verbindung abgelehnt"},
      {"untrusted certificate", false, peer.password(), 0, false, true, ": Zertifikat nicht vertrauenswürdig"},
      {"untrusted certificate, English", false, peer.password(), 0, false, false, ": certificate not trusted"},
      {"the server says no", true, peer.password(), 0, true, true, ": 451 4.3.0 Try again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only cases with trust_ca get the peer's CA file. In the others its certificate has to be
    // rejected.
    OutboxFixture fx(c.trust_ca ? peer.ca_file().string() : "");
    accounts::Account a = smtp_account(peer);
    if (c.port != 0) a.smtp_port = static_cast<std::uint16_t>(c.port);
    fx.add_account(a, c.password);
    // Must be set before the flush, because the text is stored in the language that is current
    // when the attempt fails.
    storage::cache_ui_language(c.german ? "de" : "en");
    if (c.refuse) peer.refuse_next(1);
    fx.queue(simple_request("acc-smtp"));
    ASSERT_EQ(*fx.flush(), (FlushCounts{0, 1}));
    const std::string where = "localhost:" + std::to_string(c.port != 0 ? c.port : peer.port());
    const std::string head =
        c.german ? "SMTP-Versand fehlgeschlagen über " + where : "SMTP sending failed via " + where;
    const std::string stored = fx.one("SELECT last_error FROM outbox");
    // Compares only as many bytes as head and cause are long, so whatever follows the cause may
    // vary. The full text is printed on a mismatch.
    EXPECT_EQ(stored.substr(0, head.size() + c.want.size()), head + c.want) << stored;
  }
  // The cached language belongs to no fixture and outlives this test. Other tests expect German
  // texts, so it is put back.
  storage::cache_ui_language("de");
  EXPECT_TRUE(peer.received().empty());
}

}  // namespace
}  // namespace corvane::send
