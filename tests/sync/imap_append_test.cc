// The APPEND command line and the APPENDUID code reader.
#include "sync/imap/append.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::sync::imap {
namespace {

// Runs a table of tagged OK replies through parse_appenduid and compares each result with the
// expected pair or nullopt.
TEST(ImapAppend, AppendUidCodes) {
  // The UID validity is compared as a number but the UID as text; nullopt means the line yields no
  // usable pair.
  struct Case {
    std::string name, line;
    std::optional<std::pair<std::uint32_t, std::string>> want;
  };
  // 4294967296 is 2^32, one more than 32 bits hold, and IMAP UIDs start at 1, so 0 is refused too.
  const std::vector<Case> cases = {
      {"dovecot", "A0003 OK [APPENDUID 1700000000 17] Append completed.",
       std::make_pair(1700000000u, std::string("17"))},
      {"lower-case keyword", "A1 OK [appenduid 42 9] done", std::make_pair(42u, std::string("9"))},
      {"no code", "A1 OK Append completed.", std::nullopt},
      {"a set is no single uid", "A1 OK [APPENDUID 42 9:11] done", std::nullopt},
      {"zero uid", "A1 OK [APPENDUID 42 0] done", std::nullopt},
      {"uid beyond 32 bits", "A1 OK [APPENDUID 42 4294967296] done", std::nullopt},
      {"not a number", "A1 OK [APPENDUID x 9] done", std::nullopt},
      {"unclosed", "A1 OK [APPENDUID 42 9", std::nullopt},
  };
  // EXPECT_EQ lets later rows run after a mismatch, and the trace names the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_appenduid(c.line), c.want);
  }
}

}  // namespace
}  // namespace corvane::sync::imap
