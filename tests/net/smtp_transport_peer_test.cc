/*
 * Submits real messages to a scripted SMTP peer and compares what the peer recorded with what was
 * built. Each test starts a peer in one mode, points a transport at its port, CA file and login,
 * sends a message through smtp_send and then reads the peer's list of received mails. An empty
 * list is the proof that a refused submission delivered nothing. One test changes a process-wide
 * environment variable and has to restore it before it can fail.
 */
#include "net/smtp/smtp_transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "mail/outgoing/build_message.h"
#include "support/smtp_peer.h"

namespace corvane::net::smtp {
namespace {

using testing::SmtpPeer;
using testing::SmtpPeerMode;

// With no To or Cc, the recipients can reach the server through the envelope alone, which shows
// whether Bcc addresses are delivered yet kept out of the headers. The text has a line with a
// single dot and one starting with two dots, the cases in which SMTP's dot-stuffing matters.
mail::BuiltMessage bcc_only_message() {
  accounts::Account account;
  account.display_name = "Erika Muster";
  account.email = "erika@example.org";
  mail::OutboxItem item;
  item.bcc_addrs = "hidden@example.net, second@example.net";
  item.subject = "Quartalsbericht";
  item.text_body = "Hallo\n.\n..zwei Punkte\nEnde";
  item.html_body = "<p>Hallo</p>";
  item.attachments_json =
      R"([{"fileName":"a.txt","contentType":"text/plain","contentBase64":"SGFsbG8="}])";
  Result<mail::BuiltMessage> built = mail::build_mime_message(account, item, runtime::system_clock());
  EXPECT_TRUE(built.ok());
  return *built;
}

// The transport takes the envelope and the bytes of a built message.
Status send_built(const SmtpTransport& transport, const mail::BuiltMessage& message) {
  return smtp_send(transport, SmtpEnvelope{message.envelope.from, message.envelope.to},
                   message.bytes);
}

// Starts from the STARTTLS defaults and overrides what differs for the peer. The password is a
// parameter of its own so that a test can pass a wrong one while the user name stays right.
SmtpTransport transport_for(const SmtpPeer& peer, std::string password) {
  Result<SmtpTransport> t = smtp_starttls_transport("localhost");
  EXPECT_TRUE(t.ok());
  t->port = static_cast<std::uint16_t>(peer.port());
  t->ca_file = peer.ca_file();
  t->username = peer.user();
  t->password = SecretString(std::move(password));
  t->connect_timeout = std::chrono::seconds(20);
  return std::move(t).value();
}

TEST(SmtpTransportPeer, StartTlsSubmissionDeliversMessageAndEnvelope) {
  SmtpPeer peer(SmtpPeerMode::kStartTls);
  const mail::BuiltMessage message = bcc_only_message();
  Status sent = send_built(transport_for(peer, peer.password()), message);
  ASSERT_TRUE(sent.ok()) << sent.error().text();

  const auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["mail_from"], "erika@example.org");
  EXPECT_EQ(received[0]["rcpt_tos"], nlohmann::json::array({"hidden@example.net", "second@example.net"}));
  EXPECT_EQ(received[0]["tls"], true);
  EXPECT_EQ(received[0]["login"], peer.user());
  // The server hands over the message as it was before dot-stuffing.
  std::string data = received[0]["data"].get<std::string>();
  auto without_final_crlf = [](std::string s) {
    while (s.ends_with("\r\n")) s.resize(s.size() - 2);
    return s;
  };
  // Final line ends are stripped from both sides, as many as there are, so the comparison covers
  // everything except how the message's end is terminated.
  EXPECT_EQ(without_final_crlf(data), without_final_crlf(message.bytes));
  const auto parsed = testing::inspect_with_python_email(data);
  for (const auto& h : parsed["headers"]) EXPECT_NE(h[0], "Bcc");
  // The first part of the first part is the plain text. Its \n line ends arrive as \r\n, and both
  // dot lines come back with their original number of dots.
  EXPECT_EQ(parsed["body"]["parts"][0]["parts"][0]["content"], "Hallo\r\n.\r\n..zwei Punkte\r\nEnde");
}

TEST(SmtpTransportPeer, ImplicitTlsSubmission) {
  SmtpPeer peer(SmtpPeerMode::kTls);
  Result<SmtpTransport> t = smtp_tls_transport("127.0.0.1");
  ASSERT_TRUE(t.ok());
  t->port = static_cast<std::uint16_t>(peer.port());
  t->ca_file = peer.ca_file();
  t->username = peer.user();
  t->password = SecretString(peer.password());
  Status sent = send_built(*t, bcc_only_message());
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["tls"], true);
  EXPECT_EQ(received[0]["login"], peer.user());
}

// Each case breaks one condition: encryption, login or certificate trust. Just the start of the
// error text is compared, because what follows may depend on the server or the TLS library.
TEST(SmtpTransportPeer, RefusalsSendNothing) {
  struct Case {
    const char* name;
    SmtpPeerMode mode;
    bool wrong_password;
    bool trust_test_ca;
    ErrorKind want_kind;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"server without STARTTLS", SmtpPeerMode::kPlain, false, true, ErrorKind::kRefused,
       "SMTP-Server bietet kein STARTTLS an"},
      {"wrong password", SmtpPeerMode::kStartTls, true, true, ErrorKind::kRefused,
       "SMTP-Anmeldung fehlgeschlagen: 535"},
      {"certificate of an unknown CA", SmtpPeerMode::kStartTls, false, false,
       ErrorKind::kTransport, "SMTP-Verbindung fehlgeschlagen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpPeer peer(c.mode);
    SmtpTransport transport = transport_for(peer, c.wrong_password ? "wrong" : peer.password());
    // Without the peer's CA file its certificate has to be verified against the default trust
    // store, which does not know the test CA.
    if (!c.trust_test_ca) transport.ca_file.reset();
    Status sent = send_built(transport, bcc_only_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), c.want_kind);
    EXPECT_EQ(sent.error().text().substr(0, c.want_prefix.size()), c.want_prefix)
        << sent.error().text();
    EXPECT_TRUE(peer.received().empty());
  }
}

// Without a CA file of its own the submission trusts what OpenSSL's defaults name, like the
// IMAP connections: a CA given in SSL_CERT_FILE is trusted.
TEST(SmtpTransportPeer, TrustsTheCaOfSslCertFileLikeImap) {
  SmtpPeer peer(SmtpPeerMode::kStartTls);
  SmtpTransport transport = transport_for(peer, peer.password());
  transport.ca_file.reset();
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable. nullopt records that it was unset, which is not the same as empty.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1), 0);
  Status sent = send_built(transport, bcc_only_message());
  // Restored before the result is asserted, since a failing ASSERT returns at once and would leave
  // the test CA in the environment of later tests.
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0]["tls"], true);
}

}  // namespace
}  // namespace corvane::net::smtp
