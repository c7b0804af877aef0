#include "core/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The Unix milliseconds in the first 48 bits of a hyphenated id.
std::int64_t id_millis(const std::string& id) {
  return std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

void expect_v7_form(const std::string& id) {
  SCOPED_TRACE(id);
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t k = 0; k < id.size(); ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      EXPECT_EQ(id[k], '-');
    } else {
      EXPECT_TRUE(is_lower_hex(id[k]));
    }
  }
  EXPECT_EQ(id[14], '7');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

// Each id must sort after the one before, whatever the clock does; the time part follows
// the clock where it can and never goes back.
TEST(UuidV7, SortsInCreationOrderWhateverTheClockDoes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> clock;  // one reading per id
    std::vector<std::int64_t> want_ms;
  };
  const std::int64_t t = 1765843200000;  // 2025-12-16
  const std::vector<Case> cases = {
      {"clock advances", {t, t + 1, t + 7}, {t, t + 1, t + 7}},
      {"same millisecond", {t, t, t, t}, {t, t, t, t}},
      {"clock steps back", {t + 5, t, t + 2, t + 6}, {t + 5, t + 5, t + 5, t + 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UuidV7Sequence sequence;
    std::string previous;
    for (std::size_t i = 0; i < c.clock.size(); ++i) {
      const std::string id = sequence.next(c.clock[i]);
      expect_v7_form(id);
      EXPECT_EQ(id_millis(id), c.want_ms[i]);
      EXPECT_LT(previous, id);
      previous = id;
    }
  }
}

// More ids in one millisecond than the 12-bit sequence holds borrow the next millisecond.
TEST(UuidV7, ManyIdsInOneMillisecondStayOrdered) {
  const std::int64_t t = 1765843200000;
  UuidV7Sequence sequence;
  std::string previous;
  std::int64_t last_ms = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = sequence.next(t);
    ASSERT_LT(previous, id) << i;
    previous = id;
    last_ms = id_millis(id);
  }
  EXPECT_GT(last_ms, t);
  EXPECT_LE(last_ms, t + 4);
  // The clock catching up continues from there, not from its own reading.
  EXPECT_LT(previous, sequence.next(t + 1));
}

TEST(UuidV7, ProcessIdsAreOrderedAndCarryTheTime) {
  const std::string first = new_uuid_v7();
  const std::string second = new_uuid_v7();
  expect_v7_form(first);
  expect_v7_form(second);
  EXPECT_LT(first, second);
  EXPECT_GT(id_millis(first), 1700000000000);  // after 2023: the clock's reading, not zero
}

}  // namespace
}  // namespace corvane
