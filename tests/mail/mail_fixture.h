// A migrated plain store in a temporary folder, with helpers to add accounts and folders
// and to read rows back.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mail/attachment_blobs.h"
#include "storage/database.h"
#include "storage/db_state.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace corvane::mail::testing {

// GoogleTest creates a new fixture object for each test, so every test starts with an empty store
// in a folder of its own. A derived SetUp has to call this one before it uses any helper, because
// db_ is null until then.
class MailStoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    storage::DbPaths paths = storage::DbPaths::in(dir_.path());
    auto conn = storage::open_plain_database(paths.plain_db_path);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a null
    // db_.
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(storage::migrate_schema(*conn).ok());
    // The schema is migrated while the connection is still held here; the move then hands it to
    // the state object, and `conn` must not be used afterwards.
    db_ = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
  }

  storage::DbState& db() { return *db_; }

  void exec(const std::string& sql) {
    Status s = db_->with_connection([&](storage::Connection& c) { return c.exec(sql); });
    // ASSERT leaves only this helper. The calling test is marked as failed but carries on with its
    // next line.
    ASSERT_TRUE(s.ok()) << s.error().text() << " in " << sql;
  }

  // Values are joined into the SQL without escaping, here and in add_folder, so they must not
  // contain a single quote.
  void add_account(const std::string& id, const std::string& kind) {
    exec("INSERT INTO accounts (id, kind, display_name, email) VALUES ('" + id + "', '" + kind +
         "', 'n', 'e@x')");
  }
  // The remote id is "r-" plus the local id, so "f" becomes "r-f" and a mix-up of the two shows.
  // Without a name, the id is used as the name.
  void add_folder(const std::string& id, const std::string& account, int sort = 50,
                  const std::string& name = "") {
    exec("INSERT INTO folders (id, account_id, remote_id, name, special_use, sort_order) "
         "VALUES ('" + id + "', '" + account + "', 'r-" + id + "', '" +
         (name.empty() ? id : name) + "', 'custom', " + std::to_string(sort) + ")");
  }

  // The first column of every row of `sql`, as text.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    // The macros return an error from the lambda, so its return type has to be spelled out. Rows
    // read before an error stay in `out`.
    Status s = db_->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare(sql));
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) break;
        out.emplace_back(stmt.column_text(0));
      }
      return ok_status();
    });
    EXPECT_TRUE(s.ok()) << s.error().text() << " in " << sql;
    return out;
  }
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? "<none>" : rows.front();
  }

  std::set<std::string> blob_files() {
    std::set<std::string> out;
    // The directory iterator would throw on a missing folder, so a blob folder that does not exist
    // yet counts as empty.
    if (!std::filesystem::exists(db_->blob_dir)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(db_->blob_dir)) {
      if (e.is_regular_file()) {
        out.insert(std::filesystem::relative(e.path(), db_->blob_dir).string());
      }
    }
    return out;
  }
  std::string read_blob(const std::string& relative) {
    // A file that cannot be opened reads as an empty string, so a missing blob and an empty one
    // look the same here.
    std::ifstream in(db_->blob_dir / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  corvane::testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
};

// Forwards to the real blob files, with hooks to fail a write or act between writes.
class ScriptedBlobs : public AttachmentBlobs {
 public:
  Result<std::string> store(const std::filesystem::path& blob_dir, const std::string& id,
                            std::string_view bytes,
                            std::optional<storage::KeyView> key) override {
    // Counting comes first, so fail_on_write is 1-based and its default 0 never matches. With 2,
    // the first write goes through, the second returns "disk full" without touching the disk, and
    // the third goes through again. The hook runs before the check, so it also runs for the write
    // that fails.
    ++writes;
    if (on_store) on_store();
    if (fail_on_write == writes) return Error::message("disk full");
    return default_attachment_blobs().store(blob_dir, id, bytes, key);
  }
  void remove(const std::filesystem::path& blob_dir, const std::string& path,
              bool overwrite) override {
    // The call is noted before it is forwarded, so `removed` keeps the order of the requests,
    // whatever became of the files.
    removed.push_back({path, overwrite});
    default_attachment_blobs().remove(blob_dir, path, overwrite);
  }

  int writes = 0;
  int fail_on_write = 0;
  std::function<void()> on_store;
  std::vector<std::pair<std::string, bool>> removed;
};

}  // namespace corvane::mail::testing
