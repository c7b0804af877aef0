// A migrated plain store with a credential vault, a session pool on a manual clock and a
// recording desktop, for tests of the outbox sender and the compose roads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "mail/folders.h"
#include "send/compose_request.h"
#include "send/outbox_store.h"
#include "platform/memory_keychain.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/db_state.h"
#include "storage/schema.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"
#include "send/outbox_sender.h"
#include "net/http/session_pool.h"

namespace corvane::send::testing {

// Builds what a flush needs, each part after those it depends on: a temporary folder, the migrated
// database in it, a vault on an in-memory keychain and a session pool on the manual clock. A test
// adds an account, queues a request and calls flush(), which hands these parts to the sender, and
// then reads the outcome by SQL through column() and one(). Queueing takes its time from the
// pool's clock, so a test controls when an item is due.
class OutboxFixture {
 public:
  // `ca_file` is trusted by the pool's clients and by SMTP (empty: system store only).
  explicit OutboxFixture(const std::string& ca_file = "") {
    storage::DbPaths paths = storage::DbPaths::in(dir_.path());
    auto conn = storage::open_plain_database(paths.plain_db_path);
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(storage::migrate_schema(*conn).ok());
    db_ = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
    auto vault = storage::CredentialVault::open_local(
        {dir_.path(), std::make_shared<platform::MemoryKeychain>(), "corvane-test"});
    EXPECT_TRUE(vault.ok());
    vault_ = *std::move(vault);
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{ca_file, {}});
    EXPECT_TRUE(pool.ok());
    sessions_ = *std::move(pool);
  }

  storage::DbState& db() { return *db_; }
  storage::CredentialVault& vault() { return *vault_; }
  net::http::HttpSessionPool& sessions() { return *sessions_; }
  runtime::ManualClock& clock() { return clock_; }
  ::corvane::testing::RecordingDesktop& desktop() { return desktop_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  Result<FlushCounts> flush() { return flush_outbox(desktop_, *db_, *vault_, *sessions_); }

  // Stores the account, its password (when given) and a Sent folder (when asked).
  void add_account(const accounts::Account& account, std::optional<std::string> password,
                   bool with_sent_folder = true) {
    // A failed ASSERT leaves only this function; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(accounts::insert_account(*db_, account).ok());
    if (password) {
      ASSERT_TRUE(storage::vault_set_secret(*vault_, account.id, *password).ok());
    }
    if (with_sent_folder) {
      auto sent = mail::upsert_folder(*db_, account.id, "Sent", "Gesendet", "sent", 3, std::nullopt);
      ASSERT_TRUE(sent.ok());
    }
  }

  void set_offline(bool offline) {
    storage::AppSettings settings;
    // The other settings are written with their default values, so a call also resets what was
    // stored before.
    settings.offline_mode = offline;
    ASSERT_TRUE(storage::store_app_settings(*db_, settings).ok());
  }

  mail::OutboxItem queue(const send::ComposeRequest& request) {
    Result<mail::OutboxItem> item = send::queue_outbox_item(*db_, request, sessions_->clock());
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
    // gets an empty item and carries on.
    EXPECT_TRUE(item.ok()) << item.error().text();
    return item.ok() ? *item : mail::OutboxItem{};
  }

  // The first column of every row of `sql`, as text (NULL as "<null>").
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    Status s = db_->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare(sql));
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) break;
        out.emplace_back(stmt.column_is_null(0) ? "<null>" : std::string(stmt.column_text(0)));
      }
      return ok_status();
    });
    EXPECT_TRUE(s.ok()) << s.error().text() << " in " << sql;
    return out;
  }
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    // A query without rows gives a text different from the one for NULL, so the two can be told
    // apart. With several rows the first is returned, so a test that needs exactly one has to
    // count them.
    return rows.empty() ? "<none>" : rows.front();
  }

 private:
  ::corvane::testing::TempDir dir_;
  // Declared before sessions_, so the clock exists when the pool is created on it and is destroyed
  // only after the pool.
  runtime::ManualClock clock_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::unique_ptr<net::http::HttpSessionPool> sessions_;
  ::corvane::testing::RecordingDesktop desktop_;
};

inline send::ComposeRequest simple_request(const std::string& account_id) {
  send::ComposeRequest r;
  r.account_id = account_id;
  // The display name lets tests see where the bare address is used and where the full form is
  // kept.
  r.to = {"Bob <bob@example.net>"};
  r.subject = "Hallo";
  r.text_body = "Text";
  r.html_body = "<p>Text</p>";
  return r;
}

}  // namespace corvane::send::testing
