// The unread count behind the badge: which folders count as inboxes, chat adding to it,
// a store without the chat table, and the locked store; and the one road every recount
// takes to the badge, with its one rule for a count that fails.
#include "mail/unread_badge.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mail_fixture.h"

namespace corvane::mail {
namespace {

class UnreadBadge : public testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("a", "imap_smtp");
  }
  // A folder with one unread and one read message.
  void folder(const std::string& id, const std::string& name, const std::string& special,
              const char* parent) {
    exec("INSERT INTO folders (id, account_id, remote_id, name, special_use, parent_remote_id) "
         "VALUES ('" + id + "', 'a', 'r-" + id + "', '" + name + "', '" + special + "', " +
         (parent ? "'" + std::string(parent) + "'" : std::string("NULL")) + ")");
    for (int read : {0, 1}) {
      exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, is_read) "
           "VALUES ('" + id + "-" + std::to_string(read) + "', 'a', '" + id + "', '" +
           std::to_string(read) + "', '2026-01-01T00:00:00Z', " + std::to_string(read) + ")");
    }
  }
};

TEST_F(UnreadBadge, CountsInboxesByUseOrByTopLevelName) {
  struct Case {
    const char* name;
    std::string folder_name, special;
    const char* parent;
    std::int64_t want;
  } cases[] = {
      {"special use inbox", "Eingang", "inbox", nullptr, 1},
      {"special use inbox under a parent", "Sub", "inbox", "INBOX", 1},
      {"Inbox by name", "Inbox", "custom", nullptr, 1},
      {"padded Posteingang in capitals", " POSTEINGANG ", "custom", nullptr, 1},
      {"name with an empty parent", "inbox", "custom", "  ", 1},
      {"name under a parent", " Posteingang ", "custom", "Archiv", 0},
      {"another folder", "Archive", "archive", nullptr, 0},
      {"a name that only begins alike", "Inboxes", "custom", nullptr, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    exec("DELETE FROM folders");
    folder("f" + std::to_string(n++), c.folder_name, c.special, c.parent);
    Result<std::int64_t> got = count_unread_messages(*db_);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(unread_badge_total(*db_), c.want);
  }
}

TEST_F(UnreadBadge, ChatAddsAndAMissingChatTableCountsZero) {
  folder("in", "Inbox", "inbox", nullptr);
  exec("INSERT INTO chat_channels (account_id, channel_id, unread_count, payload_json, "
       "updated_at_utc) VALUES ('a', 'c1', 4, '{}', ''), ('a', 'c2', 3, '{}', '')");
  EXPECT_EQ(*count_unread_chat(*db_), 7);
  EXPECT_EQ(unread_badge_total(*db_), 8);

  exec("DROP TABLE chat_channels");
  Result<std::int64_t> chat = count_unread_chat(*db_);
  ASSERT_TRUE(chat.ok()) << chat.error().text();
  EXPECT_EQ(*chat, 0);
  EXPECT_EQ(unread_badge_total(*db_), 1);
}

TEST_F(UnreadBadge, HugeChatCountsSaturateAndALockedStoreHasNoTotal) {
  folder("in", "Inbox", "inbox", nullptr);
  exec("INSERT INTO chat_channels (account_id, channel_id, unread_count, payload_json, "
       "updated_at_utc) VALUES ('a', 'c1', 9223372036854775807, '{}', '')");
  EXPECT_EQ(unread_badge_total(*db_), std::numeric_limits<std::int64_t>::max());
  db_->locked.store(true);
  EXPECT_EQ(unread_badge_total(*db_), std::nullopt);
  db_->locked.store(false);
}

// Records what the badge was given: a count, or -1 for the locked badge.
class BadgeDesktop final : public runtime::DesktopServices {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void notify(std::string_view, std::string_view) override {}
  void set_badge(std::int64_t count) override { record(count); }
  void show_locked_badge() override { record(-1); }
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest&) override { return std::nullopt; }
  Status open_url(std::string_view) override { return ok_status(); }
  std::vector<std::int64_t> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void record(std::int64_t v) {
    std::lock_guard lock(mu_);
    shown_.push_back(v);
  }
  std::mutex mu_;
  std::vector<std::int64_t> shown_;
};

TEST_F(UnreadBadge, EveryRecountTakesTheOneRoadWithOneRuleForFailures) {
  folder("in", "Inbox", "inbox", nullptr);
  exec("INSERT INTO chat_channels (account_id, channel_id, unread_count, payload_json, "
       "updated_at_utc) VALUES ('a', 'c1', 4, '{}', '')");
  struct Case {
    const char* name;
    std::function<void(storage::DbState&)> before, after;
    std::int64_t want;  // -1: the locked badge
  } cases[] = {
      {"mail and chat", [](storage::DbState&) {}, [](storage::DbState&) {}, 5},
      // The mail count fails (its folders table is away): chat still shows, not 0, not the
      // old count, and not the locked badge of a store that is open.
      {"a failing mail count counts 0",
       [this](storage::DbState&) { exec("ALTER TABLE folders RENAME TO folders_away"); },
       [this](storage::DbState&) { exec("ALTER TABLE folders_away RENAME TO folders"); }, 4},
      {"a locked store", [](storage::DbState& db) { db.locked.store(true); },
       [](storage::DbState& db) { db.locked.store(false); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(*db_);
    BadgeDesktop now, background;
    show_unread_badge(now, *db_);
    std::vector<std::string> spawned;
    refresh_unread_badge(background, db_, [&spawned](std::string name, std::function<void()> task) {
      spawned.push_back(name);
      task();
    });
    c.after(*db_);
    EXPECT_EQ(now.shown(), std::vector<std::int64_t>{c.want});
    EXPECT_EQ(background.shown(), std::vector<std::int64_t>{c.want});
    // A locked store shows at once, with no task started for it.
    EXPECT_EQ(spawned.size(), c.want == -1 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace corvane::mail
