// The Web Key Directory addressing: the hash against gpg-wks-client, the URLs and the
// addresses refused before any request.
#include <gtest/gtest.h>

#include "crypto/wkd.h"
#include "support/process.h"

namespace corvane::crypto {
namespace {

TEST(WkdHash, MatchesGpgWksClient) {
  // The samples cover capitals, a one-letter name, an umlaut with a plus tag, and punctuation.
  for (const std::string address : {"Joe.Doe@Example.ORG", "a@example.org", "jörg.ä+Tag@example.org",
                                    "x_y-z@example.org"}) {
    SCOPED_TRACE(address);
    auto oracle = corvane::testing::run_program({"/usr/lib/gnupg/gpg-wks-client", "--print-wkd-hash", address});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    // The tool prints the hash, a blank and then the address, so the text up to the first blank is
    // the hash.
    const std::string hash = oracle.out.substr(0, oracle.out.find(' '));
    const std::string local = address.substr(0, address.find('@'));
    EXPECT_EQ(wkd_hash(local), hash);
    // A SHA-1 digest has 160 bits and z-base-32 puts 5 in a character, hence 32.
    EXPECT_EQ(hash.size(), 32u);
  }
}

// gpg's tools lower-case ASCII letters only: "JÖRG" is published as "jÖrg". Both forms
// are asked for, the full lower-casing first; an ASCII local part asks once.
TEST(WkdHash, AsciiLowerCasedFormMatchesGpgWksClientToo) {
  auto oracle = corvane::testing::run_program({"/usr/lib/gnupg/gpg-wks-client", "--print-wkd-hash", "JÖRG@example.org"});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  EXPECT_EQ(wkd_hash_ascii("JÖRG"), oracle.out.substr(0, oracle.out.find(' ')));
  EXPECT_NE(wkd_hash_ascii("JÖRG"), wkd_hash("JÖRG"));

  Result<std::vector<std::string>> urls = wkd_lookup_urls("JÖRG@example.org");
  ASSERT_TRUE(urls.ok());
  const std::string full = wkd_hash("jörg"), ascii = wkd_hash_ascii("JÖRG");
  // The order is the order of asking: advanced and direct for the full hash, the same pair for the
  // ASCII hash, then the keyserver once. The l parameter stays "jÖrg" (%C3%96 is the capital Ö)
  // even beside the full hash, because it is lower-cased in ASCII only.
  const std::vector<std::string> want = {
      "https://openpgpkey.example.org/.well-known/openpgpkey/example.org/hu/" + full + "?l=j%C3%96rg",
      "https://example.org/.well-known/openpgpkey/hu/" + full + "?l=j%C3%96rg",
      "https://openpgpkey.example.org/.well-known/openpgpkey/example.org/hu/" + ascii + "?l=j%C3%96rg",
      "https://example.org/.well-known/openpgpkey/hu/" + ascii + "?l=j%C3%96rg",
      "https://keys.openpgp.org/vks/v1/by-email/j%C3%96rg%40example.org"};
  EXPECT_EQ(*urls, want);
  Result<std::vector<std::string>> plain = wkd_lookup_urls("Joe@example.org");
  ASSERT_TRUE(plain.ok());
  // For "Joe" both lower-casings give "joe", so the second pair falls away: advanced, direct and
  // keyserver remain.
  EXPECT_EQ(plain->size(), 3u);
}

TEST(WkdUrls, AddressesAndRefusals) {
  struct Case {
    std::string name, email;
    std::string want_first;  // empty: refused with want_error
    std::string want_error;
  };
  // Only a missing at sign has its own text; a bad local part gets the domain text too. The
  // control character literal is split in two because "\x7fe" would be read as one longer hex
  // escape.
  const std::vector<Case> cases = {
      {"blanks and capitals", "  Joe.Doe@Example.ORG ",
       "https://openpgpkey.example.org/.well-known/openpgpkey/example.org/hu/iy9q119eutrkn8s1mk4r39qejnbu3n5q?l=joe.doe",
       ""},
      {"no at sign", "joe.example.org", "", "Ungültige E-Mail-Adresse"},
      {"empty local part", "@example.org", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"localhost", "joe@localhost", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"IP literal", "joe@127.0.0.1", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"no dot", "joe@intranet", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"blank in local part", "jo e@example.org", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"slash in local part", "jo/e@example.org", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"backslash in local part", "jo\\e@example.org", "", "Ungültige E-Mail-Domain für WKD-Suche."},
      {"control character", "jo\x7f" "e@example.org", "", "Ungültige E-Mail-Domain für WKD-Suche."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto urls = wkd_urls(c.email);
    if (c.want_first.empty()) {
      ASSERT_FALSE(urls.ok());
      EXPECT_EQ(urls.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(urls.ok()) << urls.error().text();
      // Only the advanced URL is compared here; the test below covers the direct and keyserver
      // forms.
      EXPECT_EQ((*urls)[0], c.want_first);
    }
  }
}

TEST(WkdUrls, EncodingAndInternationalDomains) {
  // The domain is lower-cased and turned into Punycode, in the host as well as in the path. The
  // local part stays UTF-8: the hash is taken over "jörg+tag", while the URL percent-encodes its
  // bytes, so ö becomes %C3%B6.
  auto urls = wkd_urls("Jörg+Tag@Bücher.example");
  ASSERT_TRUE(urls.ok()) << urls.error().text();
  const std::string hash = wkd_hash("jörg+tag");
  EXPECT_EQ((*urls)[0], "https://openpgpkey.xn--bcher-kva.example/.well-known/openpgpkey/xn--bcher-kva.example/hu/" +
                            hash + "?l=j%C3%B6rg%2Btag");
  EXPECT_EQ((*urls)[1], "https://xn--bcher-kva.example/.well-known/openpgpkey/hu/" + hash + "?l=j%C3%B6rg%2Btag");
  // On the keyserver the whole address is one path segment, so its at sign is encoded as %40 and
  // the domain is again the Punycode one.
  EXPECT_EQ((*urls)[2], std::string("https://") + kWkdKeyserverHost +
                            "/vks/v1/by-email/j%C3%B6rg%2Btag%40xn--bcher-kva.example");
  // Letters, digits and - . _ ~ pass unchanged; a blank becomes %20, not a plus, and a slash can't
  // open a new path segment.
  EXPECT_EQ(wkd_percent_encode("a-b._~Z9 /"), "a-b._~Z9%20%2F");
}

}  // namespace
}  // namespace corvane::crypto
