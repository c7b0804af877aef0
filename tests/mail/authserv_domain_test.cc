// Which receiving server an account trusts for Authentication-Results: the registrable
// domain of its host, or the account's own setting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/authserv_domain.h"
#include "mail/message_security.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

// Names are lower-cased, lose a trailing dot and are cut to the public suffix plus one label, so
// IMAP.Mail.Example.CO.UK. gives example.co.uk: co.uk counts as one suffix. Hosts without such a
// domain (IP literals, a single label, the empty string) come back as they are.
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

// The steps build on each other: a1 is first read with no setting, then with one, then with a
// blank one, all in the same database.
TEST(ReceivingAuthservDomain, HostsAndTheAccountSetting) {
  corvane::testing::TempDir dir;
  // The result wraps a pointer, hence **db below, which is valid only after the ok() check. The
  // directory is declared first so that it outlives the database.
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
  // The host is taken out of the URL first: jmap.fastmail.example.net is left of it, which reduces
  // to example.net.
  jmap.server_url = "https://jmap.fastmail.example.net/.well-known/jmap";
  EXPECT_EQ(receiving_authserv_domain(**db, jmap), "example.net");
  accounts::Account none;
  none.id = "a3";
  none.kind = accounts::AccountKind::kDemo;
  // With neither a host nor a server URL there is nothing to derive from, so the answer is an
  // empty optional and not an empty string.
  EXPECT_FALSE(receiving_authserv_domain(**db, none));

  // put_setting writes the raw value, so the trimming and lower-casing seen next happen on
  // reading. The setting replaces the derived domain: example.com is no longer in the answer.
  ASSERT_TRUE(storage::put_setting(**db, authserv_setting_key("a1"), "  MX.Google.COM ").ok());
  EXPECT_EQ(receiving_authserv_domain(**db, imap), "mx.google.com");
  // A value of white space alone counts as no setting, which brings the derived domain back.
  ASSERT_TRUE(storage::put_setting(**db, authserv_setting_key("a1"), " ").ok());
  EXPECT_EQ(receiving_authserv_domain(**db, imap), "example.com");

  // Without a domain nothing counts.
  const std::string header = "Authentication-Results: mx.example.com; spf=pass\r\n";
  EXPECT_EQ(security::parse_received_authentication_results(header, std::nullopt).spf, "none");
  // The header's id is a subdomain of the given domain, and that is enough for its result to
  // count.
  EXPECT_EQ(security::parse_received_authentication_results(header, std::string("example.com")).spf, "pass");
}

// A large provider's receiving server names a domain other than its IMAP host's: the
// discovery table's ids count too; the setting may name several ids.
TEST(ReceivingAuthservDomain, ProviderIdsAndSeveralSettingIds) {
  corvane::testing::TempDir dir;
  auto db = storage::open_database_state(dir.path());
  ASSERT_TRUE(db.ok());
  accounts::Account gmail;
  gmail.id = "g";
  gmail.kind = accounts::AccountKind::kImapSmtp;
  gmail.imap_host = "IMAP.gmail.com";
  const std::optional<std::string> ids = receiving_authserv_domain(**db, gmail);
  // The host's own domain comes first, then the table's id, joined by a comma. The upper-case host
  // shows that the lookup ignores case.
  EXPECT_EQ(ids, "gmail.com,mx.google.com");
  struct Case {
    std::string authserv_id, spf;
  };
  // An id counts when it equals a listed one or ends in a dot plus a listed one: mx2.gmail.com
  // passes through gmail.com. The parent google.com is not listed, and evil-mx.google.com shares
  // only the letters of mx.google.com, without a dot before them.
  const std::vector<Case> cases = {
      {"mx.google.com", "pass"}, {"gmail.com", "pass"}, {"mx2.gmail.com", "pass"},
      {"google.com", "none"},    {"mx.google.com.evil.org", "none"}, {"evil-mx.google.com", "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authserv_id);
    const std::string header = "Authentication-Results: " + c.authserv_id + "; spf=pass\r\n";
    EXPECT_EQ(security::parse_received_authentication_results(header, ids).spf, c.spf);
  }
  // Comma and semicolon both separate ids. The setting replaces the table's ids too, so gmail.com
  // is gone from the answer.
  ASSERT_TRUE(storage::put_setting(**db, authserv_setting_key("g"), " MX.A.example, b.example;c.example ").ok());
  EXPECT_EQ(receiving_authserv_domain(**db, gmail), "mx.a.example,b.example,c.example");
}

// What the account's settings page may store: host-like ids, lower-cased, or nothing.
TEST(AuthservSetting, CheckedAndStoredForAKnownAccount) {
  struct Case {
    std::string written;
    std::optional<std::string> stored;  // none: refused
  };
  // White space, commas and semicolons separate ids, which are stored joined by a comma and a
  // space; separators alone give an empty setting. One bad id refuses the whole value. The last
  // row is one character over the 253 that a DNS name can have.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t, ", ""},
      {"MX.Google.COM", "mx.google.com"},
      {" a.example;b_c.example  d-e.example,", "a.example, b_c.example, d-e.example"},
      {"mx.example.net <script>", std::nullopt},
      {"spf=pass", std::nullopt},
      {"b\xc3\xa4d.example", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Result<std::string> checked = checked_authserv_setting(c.written);
    ASSERT_EQ(checked.ok(), c.stored.has_value()) << (checked.ok() ? *checked : checked.error().text());
    if (c.stored) EXPECT_EQ(*checked, *c.stored);
  }

  corvane::testing::TempDir dir;
  auto db = storage::open_database_state(dir.path());
  ASSERT_TRUE(db.ok());
  Result<nlohmann::ordered_json> unknown = authserv_settings_command(**db, "nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "Konto nicht gefunden.");
  // The settings commands look the account up by id, so they need a row in the table, unlike the
  // tests above that pass an Account directly.
  ASSERT_TRUE((*db)->with_connection([](storage::Connection& conn) {
                  return conn.exec("INSERT INTO accounts (id, kind, display_name, email, color, imap_host) "
                                   "VALUES ('a1', 'imap_smtp', 'A', 'a@example.com', '#111111', 'imap.example.com')");
                }).ok());
  Result<nlohmann::ordered_json> before = authserv_settings_command(**db, "a1");
  ASSERT_TRUE(before.ok()) << before.error().text();
  EXPECT_EQ(before->dump(), R"({"authservId":"","trusted":["example.com"]})");
  // The first id is valid, yet nothing of the value is kept; the error quotes just the id that
  // failed.
  Result<nlohmann::ordered_json> refused = save_authserv_setting_command(**db, "a1", "ok.example <x>");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Ungültige Kennung des empfangenden Servers: \"<x>\"");
  EXPECT_EQ(authserv_settings_command(**db, "a1")->dump(), before->dump()) << "nothing stored";
  Result<nlohmann::ordered_json> saved = save_authserv_setting_command(**db, "a1", "MX.Other.example");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->dump(), R"({"authservId":"mx.other.example","trusted":["mx.other.example"]})");
  // Saving an empty value clears the setting, so the answer equals the one from before the first
  // save.
  EXPECT_EQ(save_authserv_setting_command(**db, "a1", "")->dump(), before->dump());
}

}  // namespace
}  // namespace corvane::mail
