/*
 * Pins the port and security mode that the two SMTP transport builders yield, then hands malformed
 * hosts to the STARTTLS builder, which must answer them with one fixed error.
 */
#include "sync/smtp/smtp_transport.h"

#include <gtest/gtest.h>

namespace corvane::smtp {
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
  // The explicit length 24 keeps the bytes after the embedded NUL; built from a plain C string,
  // the host would shrink to the well-formed 127.0.0.1.
  for (const std::string bad : {std::string(), std::string("smtp example.org"),
                                std::string("host/../x"), std::string("a\r\nb"),
                                std::string("127.0.0.1\0.evil.example", 24)}) {
    SCOPED_TRACE(bad);
    Result<SmtpTransport> t = smtp_starttls_transport(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "invalid DNS name");
  }
}

}  // namespace
}  // namespace corvane::smtp
