// Authentication-Results to badges: verdict words, comments and quotes, the topmost-field
// rule, DKIM domains, and the receiving server's identifier that a field must carry.
#include <gtest/gtest.h>

#include "mail/auth_results.h"

namespace corvane::mail {
namespace {

// The three words are the badge states pass, softfail, fail or none. The domain stays unset unless
// a DKIM pass names one in header.d.
struct Want {
  std::string spf, dkim, dmarc;
  std::optional<std::string> domain;
};

// Comparing field by field makes a failure name the badge that differs.
void expect_badges(const mail::AuthBadges& got, const Want& want) {
  EXPECT_EQ(got.spf, want.spf);
  EXPECT_EQ(got.dkim, want.dkim);
  EXPECT_EQ(got.dmarc, want.dmarc);
  EXPECT_EQ(got.dkim_domain, want.domain);
}

TEST(AuthenticationResults, TableOfHeaders) {
  struct Case {
    const char* name;
    std::string header;
    Want want;
  };
  // For DKIM the first verdict other than none decides: fail followed by pass stays fail, while
  // none followed by pass becomes pass, and the domain comes from that passing entry in lower
  // case. An unknown word such as "bestguesspass" counts as none. An entry with blanks around "="
  // is skipped as a whole, so "dkim = pass" leaves the badge at none.
  const std::vector<Case> cases = {
      {"empty text", "", {"none", "none", "none", std::nullopt}},
      {"no field", "From: a@b\r\nSubject: x\r\n", {"none", "none", "none", std::nullopt}},
      {"empty value", "Authentication-Results:   \r\n", {"none", "none", "none", std::nullopt}},
      {"all pass",
       "Authentication-Results: mx.example.com; spf=pass smtp.mailfrom=a@b.de; dkim=pass "
       "header.d=b.de; dmarc=pass header.from=b.de",
       {"pass", "pass", "pass", "b.de"}},
      {"only the topmost field",
       "Authentication-Results: mx.example.com; spf=fail\r\nAuthentication-Results: x; spf=pass; "
       "dkim=pass header.d=evil.example",
       {"fail", "none", "none", std::nullopt}},
      {"folded, name in capitals",
       "AUTHENTICATION-RESULTS: mx.example.com;\r\n\tspf=pass\r\n  smtp.mailfrom=x;\r\n dmarc=fail",
       {"pass", "none", "fail", std::nullopt}},
      {"comment after verdict, separators in comment and quotes",
       "Authentication-Results: mx; spf=pass (sender; dkim=fail (nested; x=y)) smtp.mailfrom=\"a;b\"; "
       "dmarc=pass",
       {"pass", "none", "pass", std::nullopt}},
      {"neutral and temperror soften, policy and permerror fail",
       "Authentication-Results: mx; spf=neutral; dkim=temperror; dmarc=policy",
       {"softfail", "softfail", "fail", std::nullopt}},
      {"permerror and unknown word",
       "Authentication-Results: mx; spf=permerror; dkim=bestguesspass; dmarc=hardfail",
       {"fail", "none", "fail", std::nullopt}},
      {"first dkim fail wins over later pass",
       "Authentication-Results: mx; dkim=fail header.d=a.de; dkim=pass header.d=b.de",
       {"none", "fail", "none", std::nullopt}},
      {"dkim none leaves room for later pass",
       "Authentication-Results: mx; dkim=none; dkim=pass header.i=@x header.d=B.DE",
       {"none", "pass", "none", "b.de"}},
      {"pass without header.d", "Authentication-Results: mx; dkim=pass header.i=@x.de",
       {"none", "pass", "none", std::nullopt}},
      {"domain in quotes and angle brackets",
       "Authentication-Results: mx; dkim=pass header.d=\"<example.org>\"",
       {"none", "pass", "none", "example.org"}},
      {"white space around '=' is ignored", "Authentication-Results: mx; dkim = pass; spf=pass.",
       {"pass", "none", "none", std::nullopt}},
      {"quoted verdict", "Authentication-Results: mx; spf=\"pass\"", {"pass", "none", "none", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_badges(parse_authentication_results(c.header), c.want);
  }
}

TEST(AuthenticationResults, ReceivingServerMustHaveWrittenTheTopmostField) {
  // The identifier is followed by a version number, "1", which must be split off before the host
  // is compared with the domain. The host lies two labels below example.com and still counts as
  // the receiving server.
  const std::string genuine =
      "Received: from x\r\nAuthentication-Results: mx2.mail.example.com 1; spf=pass; dkim=pass "
      "header.d=shop.de; dmarc=pass\r\nSubject: s\r\n";
  // A field the sender's own relay wrote above nothing of the receiving server's.
  const std::string forged =
      "Authentication-Results: relay.shop.de; spf=pass; dkim=pass header.d=bank.de; dmarc=pass\r\n";
  // This host ends in the same letters as the domain but has no dot before them, so a plain suffix
  // comparison would wrongly accept it.
  const std::string mimic = "Authentication-Results: evilexample.com; spf=pass\r\n";
  expect_badges(parse_authentication_results(genuine, "example.com"), {"pass", "pass", "pass", "shop.de"});
  // A field from another host gives none for all three badges rather than fail, since its verdicts
  // are not considered at all.
  expect_badges(parse_authentication_results(forged, "example.com"), {"none", "none", "none", std::nullopt});
  expect_badges(parse_authentication_results(mimic, "example.com"), {"none", "none", "none", std::nullopt});
  // Without a domain the field is read as it stands (files the user imports).
  expect_badges(parse_authentication_results(forged), {"pass", "pass", "pass", "bank.de"});
}

TEST(AuthservIdMatches, HostsBelowTheDomainOnly) {
  // The domain itself matches as well as hosts below it.
  EXPECT_TRUE(authserv_id_matches("example.com", "example.com"));
  EXPECT_TRUE(authserv_id_matches("mx.in.example.com", "example.com"));
  EXPECT_FALSE(authserv_id_matches("badexample.com", "example.com"));
  // The domain has to stand at the end of the identifier; finding it at the start is not enough.
  EXPECT_FALSE(authserv_id_matches("example.com.evil", "example.com"));
  // An empty domain matches nothing here, so a caller that wants no check has to leave this
  // comparison out instead of passing an empty text.
  EXPECT_FALSE(authserv_id_matches("example.com", ""));
}

TEST(NormalizeAuthResult, TrimsPunctuationAndIsCaseSensitive) {
  // Punctuation around the word is trimmed before the comparison, which is why "spf=pass." in a
  // header still counts as a pass.
  EXPECT_EQ(normalize_auth_result("pass."), "pass");
  EXPECT_EQ(normalize_auth_result("'fail'"), "fail");
  // Verdict words must be in lower case, although the header's field name is found in any case.
  // Other spellings become none, so they cannot produce a pass.
  EXPECT_EQ(normalize_auth_result("PASS"), "none");
  EXPECT_EQ(normalize_auth_result(""), "none");
  EXPECT_EQ(normalize_auth_result("none"), "none");
}

}  // namespace
}  // namespace corvane::mail
