#include "diagnostics/error_log.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::diagnostics {
namespace {

FrontendErrorEntry entry(int n) {
  return {"2026-12-15T10:00:00+00:00", "ui", "error " + std::to_string(n), ""};
}

TEST(ErrorLogRing, KeepsTheNewestSixtyOldestFirst) {
  ErrorLogRing ring;
  EXPECT_TRUE(ring.snapshot().empty());
  for (int n = 1; n <= 61; ++n) ring.push(entry(n));
  std::vector<FrontendErrorEntry> entries = ring.snapshot();
  ASSERT_EQ(entries.size(), kErrorLogCapacity);
  EXPECT_EQ(entries.front().message, "error 2");
  EXPECT_EQ(entries.back().message, "error 61");

  // A snapshot is a copy: later pushes do not change it.
  ring.push(entry(62));
  EXPECT_EQ(entries.front().message, "error 2");
  EXPECT_EQ(ring.snapshot().front().message, "error 3");
}

}  // namespace
}  // namespace corvane::diagnostics
