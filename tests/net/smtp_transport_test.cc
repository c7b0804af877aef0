/*
 * Checks the transport without a working mail server: the default port and security of both
 * factories, the host names they reject, and the end of a submission to a peer that stays silent.
 * The silent peer is a bare listening socket on the loopback address.
 */
#include "net/smtp/smtp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::net::smtp {
namespace {

TEST(SmtpTransport, TransportSettings) {
  Result<SmtpTransport> starttls = smtp_starttls_transport("smtp.example.org");
  ASSERT_TRUE(starttls.ok());
  EXPECT_EQ(starttls->port, 587);
  EXPECT_EQ(starttls->security, SmtpSecurity::kStartTls);
  Result<SmtpTransport> tls = smtp_tls_transport("127.0.0.1");
  ASSERT_TRUE(tls.ok());
  EXPECT_EQ(tls->port, 465);
  EXPECT_EQ(tls->security, SmtpSecurity::kImplicitTls);
  for (const std::string bad : {std::string(), std::string("smtp example.org"),
                                std::string("host/../x"), std::string("a\r\nb"),
                                std::string("127.0.0.1\0.evil.example", 24)}) {
    SCOPED_TRACE(bad);
    Result<SmtpTransport> t = smtp_starttls_transport(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "invalid DNS name");
  }
}

// A server that takes the connection and then says nothing: the no-progress watchdog ends
// the submission instead of letting it hang.
TEST(SmtpTransport, SilentServerIsGivenUpByTheWatchdog) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for the
  // transport.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the connect; nobody answers
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Result<SmtpTransport> t = smtp_starttls_transport("127.0.0.1");
  ASSERT_TRUE(t.ok());
  t->port = ntohs(addr.sin_port);
  // Bounds the test's run time, as the listener is not accepted from and no greeting will arrive.
  t->stall_timeout = std::chrono::seconds(1);
  Status sent = smtp_send(*t, SmtpEnvelope{"a@example.org", {"b@example.org"}}, "Subject: x\r\n\r\nx\r\n");
  ::close(listener);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::kTransport);
  EXPECT_EQ(sent.error().text().rfind("SMTP-Verbindung fehlgeschlagen: ", 0), 0u) << sent.error().text();
}

}  // namespace
}  // namespace corvane::net::smtp
