// The unread count behind the badge: which folders count as inboxes, chat adding to it,
// a store without the chat table, and the locked store.
#include "mail/unread_badge.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::mail
