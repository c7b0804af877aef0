#include "core/time.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

SysNanos at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return SysNanos(std::chrono::seconds(unix_seconds)) + std::chrono::nanoseconds(nanos);
}

TEST(Rfc3339, FormatsUtcWithTheFewestFractionGroups) {
  struct Case {
    const char* name;
    SysNanos time;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"epoch", at(0), "1970-01-01T00:00:00+00:00"},
      {"whole second", at(1709280900), "2024-03-01T08:15:00+00:00"},
      {"milliseconds", at(1709280900, 250'000'000), "2024-03-01T08:15:00.250+00:00"},
      {"microseconds", at(1709280900, 1'000), "2024-03-01T08:15:00.000001+00:00"},
      {"nanoseconds", at(1709280900, 120'000'001), "2024-03-01T08:15:00.120000001+00:00"},
      {"leap day", at(951782400), "2000-02-29T00:00:00+00:00"},
      {"before epoch", at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339_utc(c.time), c.want);
  }
  EXPECT_EQ(format_rfc3339_utc(std::int64_t{1709280900}), "2024-03-01T08:15:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(std::int64_t{253402300799}), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339_utc(std::int64_t{-62135596800}), "0001-01-01T00:00:00+00:00");
}

TEST(Rfc3339, FarDatesNeedTheSecondsReader) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"end of 9999", "9999-12-31T23:59:59Z", 253402300799},
      {"with offset", "9999-12-31T23:59:59.999+01:00", 253402297199},
      {"year one", "0001-01-01T00:00:00Z", -62135596800},
      {"fraction before epoch rounds down", "1969-12-31T23:59:59.500Z", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto secs = parse_rfc3339_unix_seconds(c.text);
    ASSERT_TRUE(secs.ok());
    EXPECT_EQ(*secs, c.want);
  }
  auto far = parse_rfc3339("9999-12-31T23:59:59Z");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().text(), "RFC 3339 timestamp out of range");
  auto invalid = parse_rfc3339_unix_seconds("9999-02-30T00:00:00Z");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "invalid RFC 3339 timestamp");
}

TEST(Rfc3339, ParsesAnyOffsetToUtc) {
  struct Case {
    const char* name;
    std::string text;
    SysNanos want;
  };
  const std::vector<Case> cases = {
      {"Z", "2024-03-01T08:15:00Z", at(1709280900)},
      {"lower-case z and t", "2024-03-01t08:15:00z", at(1709280900)},
      {"blank separator", "2024-03-01 08:15:00Z", at(1709280900)},
      {"zero offset", "2024-03-01T08:15:00+00:00", at(1709280900)},
      {"positive offset", "2024-03-01T10:15:00+02:00", at(1709280900)},
      {"negative offset crossing the day", "2024-02-29T23:45:00-08:30", at(1709280900)},
      {"one fraction digit", "2024-03-01T08:15:00.5Z", at(1709280900, 500'000'000)},
      {"twelve fraction digits", "2024-03-01T08:15:00.123456789999Z",
       at(1709280900, 123'456'789)},
      {"leap second", "2016-12-31T23:59:60Z", at(1483228799)},
      {"before epoch", "1969-12-31T23:59:59.500+00:00", at(-1, 500'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Rfc3339, RefusesInvalidTimestamps) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"date only", "2024-03-01"},
      {"no zone", "2024-03-01T08:15:00"},
      {"february 30", "2024-02-30T00:00:00Z"},
      {"february 29 in a common year", "2023-02-29T00:00:00Z"},
      {"month 13", "2024-13-01T00:00:00Z"},
      {"day 0", "2024-01-00T00:00:00Z"},
      {"hour 24", "2024-03-01T24:00:00Z"},
      {"minute 60", "2024-03-01T08:60:00Z"},
      {"second 61", "2024-03-01T08:15:61Z"},
      {"empty fraction", "2024-03-01T08:15:00.Z"},
      {"offset without colon", "2024-03-01T08:15:00+0200"},
      {"offset hour 24", "2024-03-01T08:15:00+24:00"},
      {"offset minute 60", "2024-03-01T08:15:00+01:60"},
      {"trailing text", "2024-03-01T08:15:00Zjunk"},
      {"short year", "924-03-01T08:15:00Z"},
      {"sign in field", "2024-+3-01T08:15:00Z"},
      {"wrong separator", "2024-03-01X08:15:00Z"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto got = parse_rfc3339(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "invalid RFC 3339 timestamp");
    EXPECT_EQ(got.error().kind(), ErrorKind::kMalformed);
  }
}

TEST(Rfc3339, FormatThenParseRoundTrips) {
  const std::vector<SysNanos> times = {at(0), at(1709280900, 1), at(1709280900, 999'999'999),
                                       at(-86400 * 365, 40'000), at(7258118400, 7'000'000)};
  for (const auto& t : times) {
    const std::string text = format_rfc3339_utc(t);
    SCOPED_TRACE(text);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
    EXPECT_EQ(format_rfc3339_utc(*back), text);
  }
}

TEST(UnixTimeNow, AgreesWithTheSystemClock) {
  const auto before = std::chrono::floor<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t now = unix_time_now();
  const auto after = std::chrono::floor<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace corvane
