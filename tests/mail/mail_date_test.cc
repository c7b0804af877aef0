/*
 * Runs parse_mail_date over a table of mail date texts and compares each result with an expected
 * UTC time. The parser returns an optional number of seconds, which format_rfc3339_utc turns back
 * into text, so the table stays readable and one comparison covers both functions. A text that
 * gives no date is expected as the empty string. The rows share no state, and a failing one does
 * not stop the rest.
 */
#include "mail/mail_date.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.h"

namespace corvane::mail {
namespace {

TEST(MailDate, ReadsTheForms) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // RFC 3339, or "" for no date
  };
  // A zone offset is subtracted: 22:30 at -0330 becomes 02:00 on the next day. Year 26 reads as
  // 2026, 69 as 1969, and 126 as 1900 + 126 = 2026. Unknown zones count as UTC, and second 60
  // becomes 59. The range is checked after the offset, so 23:30 at -0100 on the last day of 9999
  // would fall in year 10000 and gives no date.
  const std::vector<Case> cases = {
      {"plain", "Mon, 4 May 2026 10:00:00 +0200", "2026-05-04T08:00:00+00:00"},
      {"west of UTC", "Mon, 4 May 2026 22:30:00 -0330", "2026-05-05T02:00:00+00:00"},
      {"no day of week, no seconds", "4 May 2026 10:00 +0000", "2026-05-04T10:00:00+00:00"},
      {"comment inside the time", "Mon, 4 May 2026 10 (h) :15 (m) :30 +0200",
       "2026-05-04T08:15:30+00:00"},
      {"comments and folding everywhere", "(x) Mon (y),\r\n 4 (d) May 2026 10:00:00 (CEST) +0200",
       "2026-05-04T08:00:00+00:00"},
      {"two-digit year before 50", "Mon, 4 May 26 10:00:00 GMT", "2026-05-04T10:00:00+00:00"},
      {"two-digit year from 50", "Sun, 20 Jul 69 20:17:40 GMT", "1969-07-20T20:17:40+00:00"},
      {"three-digit year", "4 May 126 10:00:00 UT", "2026-05-04T10:00:00+00:00"},
      {"before 1970", "Thu, 1 Jan 1903 00:00:00 +0000", "1903-01-01T00:00:00+00:00"},
      {"named zone", "Mon, 4 May 2026 10:00:00 EDT", "2026-05-04T14:00:00+00:00"},
      {"military zone means unknown", "Mon, 4 May 2026 10:00:00 A", "2026-05-04T10:00:00+00:00"},
      {"unknown zone name", "Mon, 4 May 2026 10:00:00 MEZ", "2026-05-04T10:00:00+00:00"},
      {"no zone", "Mon, 4 May 2026 10:00:00", "2026-05-04T10:00:00+00:00"},
      {"lower-case month, dashes", "4-may-2026 10:00:00 +0000", "2026-05-04T10:00:00+00:00"},
      {"month first", "May 4 2026 10:00:00 +0000", "2026-05-04T10:00:00+00:00"},
      {"asctime", "Mon May  4 10:00:00 2026", "2026-05-04T10:00:00+00:00"},
      {"leap second", "31 Dec 2016 23:59:60 +0000", "2016-12-31T23:59:59+00:00"},
      {"leap day", "29 Feb 2024 12:00:00 +0000", "2024-02-29T12:00:00+00:00"},
      {"last representable", "31 Dec 9999 23:59:59 +0000", "9999-12-31T23:59:59+00:00"},
      {"offset carries past 9999", "Fri, 31 Dec 9999 23:30:00 -0100", ""},
      {"offset carries before year 0", "1 Jan 0000 00:30:00 +0100", ""},
      {"no leap day", "29 Feb 2023 12:00:00 +0000", ""},
      {"day 32", "32 Jan 2026 12:00:00 +0000", ""},
      {"hour 24", "4 May 2026 24:00:00 +0000", ""},
      {"no time", "4 May 2026", ""},
      {"not a date", "gestern", ""},
      {"empty", "", ""},
      {"huge year", "4 May 99999999999 10:00:00 +0000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No plain number could stand for "no date": times before 1970, such as the 1903 case, are
    // negative, and 0 is itself a valid time.
    std::optional<std::int64_t> got = parse_mail_date(c.input);
    EXPECT_EQ(got ? format_rfc3339_utc(*got) : "", c.want);
  }
}

}  // namespace
}  // namespace corvane::mail
