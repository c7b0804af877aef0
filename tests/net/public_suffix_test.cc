// Registrable domains after libpsl's data, and after the built-in list alone when the
// library has none.
#include "net/http/public_suffix.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "net/http/http_policy.h"

namespace corvane::net::http {
namespace {

// The list file of Debian's publicsuffix package.
const char* const kPackageList = "/usr/share/publicsuffix/public_suffix_list.dat";

// Two hosts and whether they count as one site, once for each source of suffixes. Rows whose flags
// differ are the ones where the library's data changes the answer.
struct SiteCase {
  std::string name, a, b;
  bool with_data;     // same registrable domain after the package's list
  bool builtin_only;  // the same after the built-in list alone
};

// Tenants of shared-hosting suffixes that only the package's list knows were one site for
// the built-in list; suffixes of both lists and ordinary domains answer alike.
const std::vector<SiteCase>& site_cases() {
  static const std::vector<SiteCase> cases = {
      {"shop tenants", "alice.myshopify.com", "bob.myshopify.com", false, true},
      {"regional bucket tenants", "a.s3.eu-central-1.amazonaws.com",
       "b.s3.eu-central-1.amazonaws.com", false, true},
      {"wildcard rule", "x.eu-west-1.compute.amazonaws.com", "y.eu-west-1.compute.amazonaws.com",
       false, true},
      {"wildcard top-level", "a.foo.ck", "b.foo.ck", false, true},
      {"exception to a wildcard", "a.www.ck", "b.www.ck", true, true},
      {"app hosting tenants", "one.onrender.com", "two.onrender.com", false, true},
      {"one tenant, two hosts", "mail.alice.myshopify.com", "alice.myshopify.com", true, true},
      {"suffix on both lists", "one.github.io", "two.github.io", false, false},
      {"built-in three-label suffix", "x.storage.googleapis.com", "y.storage.googleapis.com",
       false, false},
      {"built-in country suffix", "a.co.uk", "b.co.uk", false, false},
      {"siblings under a country suffix", "mail.example.co.uk", "login.example.co.uk", true, true},
      {"ordinary siblings", "mail.example.com", "login.example.com", true, true},
      {"suffix against its tenant", "myshopify.com", "alice.myshopify.com", false, true},
      {"other domains", "example.com", "example.org", false, false},
  };
  return cases;
}

TEST(PublicSuffixList, PackageDataSeparatesTenantsOfEveryKnownSuffix) {
  const PublicSuffixList data = PublicSuffixList::from_file(kPackageList);
  // Without the data the rows would be answered by the built-in list and fail one after another
  // for a reason that has nothing to do with them, so the test ends here with a hint.
  ASSERT_TRUE(data.has_library_data()) << "install the publicsuffix package";
  for (const auto& c : site_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_registrable_domain(c.a, c.b, data), c.with_data);
  }
}

// There are two ways to have no data: asking for the built-in list, and naming a file that does
// not exist. The second still yields a usable list and no error, and both must give the same
// answers.
TEST(PublicSuffixList, BuiltInListAloneWhenTheLibraryHasNoData) {
  for (const PublicSuffixList& list :
       {PublicSuffixList::builtin_only(), PublicSuffixList::from_file("/nonexistent/list.dat")}) {
    EXPECT_FALSE(list.has_library_data());
    for (const auto& c : site_cases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(same_registrable_domain(c.a, c.b, list), c.builtin_only);
    }
  }
}

// Uses the form without a list argument and expects the answers that the package's file gives, so
// it needs library data on the machine that runs it.
TEST(PublicSuffixList, TheProgramUsesTheLibraryData) {
  ASSERT_TRUE(PublicSuffixList::system().has_library_data());
  for (const auto& c : site_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_registrable_domain(c.a, c.b), c.with_data);
  }
  // A login or JMAP redirect between two tenants stops.
  const RedirectAttempt hop{"https://bob.myshopify.com/", {"https://alice.myshopify.com/"}};
  // The policy is handed no list of its own. By the built-in list alone these two hosts would be
  // one site, as the first table row says, so the stop depends on the library data checked above.
  EXPECT_EQ(same_site_redirect_policy(hop), RedirectDecision::kStop);
}

// The count is the number of labels at the end of the name that form the public suffix; the
// registrable domain is one label longer. For x, eu-west-1, compute, amazonaws, com the wildcard
// rule gives 4, so x belongs to the domain. The built-in list gives 3, which makes eu-west-1 the
// deciding label, and two hosts below it are one site.
TEST(PublicSuffixList, LabelCounts) {
  struct Case {
    std::vector<std::string> labels;
    int with_data, builtin_only;
  };
  // An unknown top-level domain counts 1, and so does a name without labels, so the result is not
  // 0 even there. The label with a NUL inside is built with its length, 3, because the literal
  // alone would end at the NUL; the suffix behind it must still count 2.
  const std::vector<Case> cases = {
      {{"x", "eu-west-1", "compute", "amazonaws", "com"}, 4, 3},
      {{"a", "s3", "eu-central-1", "amazonaws", "com"}, 4, 1},
      {{"b", "s3", "amazonaws", "com"}, 3, 3},
      {{"x", "storage", "googleapis", "com"}, 3, 3},
      {{"a", "www", "ck"}, 1, 1},
      {{"a", "foo", "ck"}, 2, 1},
      {{"x", "co", "uk"}, 2, 2},
      {{"example", "com"}, 1, 1},
      {{"example", "unknowntld"}, 1, 1},
      {{"CO", "UK"}, 1, 1},
      {{std::string("a\0b", 3), "co", "uk"}, 2, 2},
      {{}, 1, 1},
  };
  const PublicSuffixList data = PublicSuffixList::from_file(kPackageList);
  const PublicSuffixList builtin = PublicSuffixList::builtin_only();
  for (const auto& c : cases) {
    // These rows have no name, so the labels themselves identify a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    EXPECT_EQ(data.label_count(c.labels), c.with_data);
    EXPECT_EQ(builtin.label_count(c.labels), c.builtin_only);
  }
}

// The file makes example and tenants.example suffixes. Hosts a and b directly below
// tenants.example are therefore separate sites, while a.one.example and b.one.example share the
// registrable domain one.example.
TEST(PublicSuffixList, ReadsAListFileOfItsOwn) {
  testing::TempDir dir;
  const auto file = dir.path() / "list.dat";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read below.
  std::ofstream(file) << "// a private list\nexample\ntenants.example\n";
  const PublicSuffixList list = PublicSuffixList::from_file(file);
  ASSERT_TRUE(list.has_library_data());
  EXPECT_FALSE(same_registrable_domain("a.tenants.example", "b.tenants.example", list));
  EXPECT_TRUE(same_registrable_domain("a.one.example", "b.one.example", list));
  // The built-in list still holds next to a file that does not name its suffixes.
  EXPECT_FALSE(same_registrable_domain("one.github.io", "two.github.io", list));
}

}  // namespace
}  // namespace corvane::net::http
