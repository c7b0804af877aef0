// Which receiving server an account trusts for Authentication-Results: the registrable
// domain of its host, or the account's own setting.
#include <gtest/gtest.h>

#include "mail/authserv_domain.h"
#include "mail/message_security.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

TEST(RegistrableDomain, TableOfHosts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"imap.example.com", "example.com"},   {"IMAP.Mail.Example.CO.UK.", "example.co.uk"},
      {"example.org", "example.org"},        {"127.0.0.1", "127.0.0.1"},
      {"localhost", "localhost"},            {"[::1]", "[::1]"},
      {"", ""},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(registrable_domain(host), want);
  }
}

TEST(ReceivingAuthservDomain, HostsAndTheAccountSetting) {
  corvane::testing::TempDir dir;
  auto db = storage::open_database_state(dir.path());
  ASSERT_TRUE(db.ok());
  accounts::Account imap;
  imap.id = "a1";
  imap.kind = accounts::AccountKind::kImapSmtp;
  imap.imap_host = "imap.mail.example.com";
  EXPECT_EQ(receiving_authserv_domain(**db, imap), "example.com");
  accounts::Account jmap;
  jmap.id = "a2";
  jmap.kind = accounts::AccountKind::kJmap;
  jmap.server_url = "https://jmap.fastmail.example.net/.well-known/jmap";
  EXPECT_EQ(receiving_authserv_domain(**db, jmap), "example.net");
  accounts::Account none;
  none.id = "a3";
  none.kind = accounts::AccountKind::kDemo;
  EXPECT_FALSE(receiving_authserv_domain(**db, none));

  ASSERT_TRUE(storage::put_setting(**db, authserv_setting_key("a1"), "  MX.Google.COM ").ok());
  EXPECT_EQ(receiving_authserv_domain(**db, imap), "mx.google.com");
  ASSERT_TRUE(storage::put_setting(**db, authserv_setting_key("a1"), " ").ok());
  EXPECT_EQ(receiving_authserv_domain(**db, imap), "example.com");

  // Without a domain nothing counts.
  const std::string header = "Authentication-Results: mx.example.com; spf=pass\r\n";
  EXPECT_EQ(security::parse_received_authentication_results(header, std::nullopt).spf, "none");
  EXPECT_EQ(security::parse_received_authentication_results(header, std::string("example.com")).spf, "pass");
}

}  // namespace
}  // namespace corvane::mail
