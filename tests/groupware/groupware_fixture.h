// A fresh store for the groupware tests: the schema over a temporary data directory, a
// few accounts of each kind, and small SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace corvane::groupware::testing {

class GroupwareStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
         "('a1', 'imap_smtp', 'One', 'one@example.org', '#111111'), "
         "('a2', 'jmap', 'Two', 'two@example.org', '#222222')");
  }

  void exec(const std::string& sql) {
    Status s = db_->with_connection([&](storage::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  std::int64_t count(const std::string& sql) {
    auto n = db_->with_connection([&](storage::Connection& c) -> Result<std::int64_t> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      return row ? st.column_int64(0) : -1;
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  // One column of one row as text ("<null>" for NULL, "<none>" without a row).
  std::string value(const std::string& sql) {
    auto v = db_->with_connection([&](storage::Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return std::string("<none>");
      if (st.column_is_null(0)) return std::string("<null>");
      return std::string(st.column_text(0));
    });
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : "<error>";
  }

  corvane::testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
};

}  // namespace corvane::groupware::testing
