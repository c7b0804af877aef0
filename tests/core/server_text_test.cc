#include "core/server_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(ScrubServerText, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"untouched", "bad gateway", "pw", 2048, "bad gateway"},
      {"every occurrence", "pw and pw again", "pw", 2048, "*** and *** again"},
      {"json-escaped form", R"({"password":"a\"b\\c"})", "a\"b\\c", 2048, R"({"password":"***"})"},
      {"backslash-quoted form", R"(LOGIN "me" "a\"b")", "a\"b", 2048, R"(LOGIN "me" "***")"},
      {"control characters escaped as json", R"("p\nw")", "p\nw", 2048, R"("***")"},
      {"empty secret removes nothing", "text", "", 2048, "text"},
      {"cut to the limit", std::string(3000, 'x'), "pw", 2048, std::string(2048, 'x')},
      {"cut never splits a character", "ab\xc3\xa4" "cd", "pw", 3, "ab"},
      // Removed first: the cut cannot leave the first half of a secret at the end.
      {"secret across the cut", "abcdsecret", "secret", 7, "abcd***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_server_text(c.text, {c.secret}, c.max), c.want);
  }
  EXPECT_EQ(scrub_server_text("tok=T1 pw=P2", {"T1", "P2"}), "tok=*** pw=***");
  EXPECT_EQ(scrub_server_text(std::string(2049, 'a'), {}).size(), 2048u);
}

}  // namespace
}  // namespace corvane
