/*
 * Feeds is_valid_domain a table of host names and near misses and checks the yes or no answer for
 * each.
 */
#include "core/domain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(IsValidDomain, HostNamesOnly) {
  struct Case {
    const char* name;
    std::string input;
    bool want;
  };
  // The long label has 64 letters, one more than the 63 that DNS allows. A bracketed address
  // literal is refused too, although mail addresses may contain one.
  const std::vector<Case> cases = {
      {"plain", "example.org", true},
      {"single label", "localhost", true},
      {"digits and hyphen", "mx-1.example.org", true},
      {"empty", "", false},
      {"space", "exa mple.org", false},
      {"angle bracket", "x.org>", false},
      {"line break", "x.org\r\nBcc: a", false},
      {"trailing dot", "example.org.", false},
      {"non-ascii", "b\u00fccher.de", false},
      {"label too long", std::string(64, 'a') + ".org", false},
      {"literal", "[127.0.0.1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_domain(c.input), c.want);
  }
}

}  // namespace
}  // namespace corvane
