// The first column of the first row of a query, for tests that check what a store holds.
// A failed prepare or an empty result fails the test and gives "" (or -1).
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "storage/sqlite.h"

namespace corvane::testing {

inline std::string query_text(storage::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().text();
  if (!st.ok()) return {};
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row.ok() || !*row) return {};
  return std::string(st->column_text(0));
}

inline std::int64_t query_int(storage::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().text();
  if (!st.ok()) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row.ok() || !*row) return -1;
  return st->column_int64(0);
}

}  // namespace corvane::testing
