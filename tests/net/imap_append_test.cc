// The APPENDUID code readers: one UID, and the UID set of a command of several messages;
// APPEND's date-time.
#include "net/imap/append.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::net::imap {
namespace {

// Three table-driven tests feed whole tagged reply lines, or seconds since the epoch, to the
// functions under test and compare the optional result. A malformed, out-of-range or mismatching
// input must give nullopt, not a partial value. Each row runs under a trace with its name, and the
// checks are EXPECTs, so a failure names its row and the later rows still run.
TEST(ImapAppend, AppendUidCodes) {
  struct Case {
    std::string name, line;
    std::optional<std::pair<std::uint32_t, std::string>> want;
  };
  // 4294967296 is 2^32, one more than a 32-bit UID can hold, so that row fails if the number is
  // cut down to 0 or clamped instead of refused.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_appenduid(c.line), c.want);
  }
}

TEST(ImapAppend, AppendUidSets) {
  using Uids = std::vector<std::string>;
  struct Case {
    std::string name, line;
    // How many messages the command carried. The set must expand to exactly this many UIDs: 9:10
    // is two and fails against 3, 9:11 is three and fails against 2.
    std::size_t count;
    std::optional<std::pair<std::uint32_t, Uids>> want;
  };
  // A range has no direction, so 12:10 gives 10, 11, 12 in ascending order. The range 1:4294967295
  // against a count of 50 would build over four billion strings if it were spelt out before its
  // size is compared.
  const std::vector<Case> cases = {
      {"dovecot's range", "A0007 OK [APPENDUID 1797455002 993:996] Append completed.", 4,
       std::make_pair(1797455002u, Uids{"993", "994", "995", "996"})},
      {"one uid for one message", "A1 OK [APPENDUID 42 9] done", 1, std::make_pair(42u, Uids{"9"})},
      {"single uids and ranges", "A1 OK [appenduid 42 3,7:8,10] done", 4,
       std::make_pair(42u, Uids{"3", "7", "8", "10"})},
      {"a range written high to low", "A1 OK [APPENDUID 42 12:10] done", 3,
       std::make_pair(42u, Uids{"10", "11", "12"})},
      {"fewer uids than messages", "A1 OK [APPENDUID 42 9:10] done", 3, std::nullopt},
      {"more uids than messages", "A1 OK [APPENDUID 42 9:11] done", 2, std::nullopt},
      {"a huge range is refused unspelt", "A1 OK [APPENDUID 42 1:4294967295] done", 50, std::nullopt},
      {"star", "A1 OK [APPENDUID 42 9:*] done", 2, std::nullopt},
      {"trailing comma", "A1 OK [APPENDUID 42 9,] done", 1, std::nullopt},
      {"empty set", "A1 OK [APPENDUID 42 ] done", 1, std::nullopt},
      {"zero validity", "A1 OK [APPENDUID 0 9] done", 1, std::nullopt},
      {"uid beyond 32 bits", "A1 OK [APPENDUID 42 4294967295:4294967296] done", 2, std::nullopt},
      {"no code", "A1 OK Append completed.", 1, std::nullopt},
      {"unclosed", "A1 OK [APPENDUID 42 9:10", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_appenduid_set(c.line, c.count), c.want);
  }
}

TEST(ImapAppend, DateTimes) {
  struct Case {
    std::string name;
    std::int64_t seconds;
    std::optional<std::string> want;
  };
  // Both year limits are tested at the exact second: 253402300799 still formats and one more does
  // not, while -62135596801 is one second before 01-Jan-0001. The value -1 has to round down to
  // the previous day, giving 23:59:59.
  const std::vector<Case> cases = {
      {"a day of two digits", 1709593200, "04-Mar-2024 23:00:00 +0000"},
      {"the epoch", 0, "01-Jan-1970 00:00:00 +0000"},
      {"before the epoch", -1, "31-Dec-1969 23:59:59 +0000"},
      {"a leap day", 951782400, "29-Feb-2000 00:00:00 +0000"},
      {"the last second of 9999", 253402300799, "31-Dec-9999 23:59:59 +0000"},
      {"beyond 9999", 253402300800, std::nullopt},
      {"before the year 1", -62135596801, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imap_date_time(c.seconds), c.want);
  }
}

}  // namespace
}  // namespace corvane::net::imap
