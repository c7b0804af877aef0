/*
 * Checks the snooze list at three levels: its JSON text form, the rule for when an entry is due,
 * and the database updates that put due messages back. The first two run from case tables without
 * a database. The store tests seed one account with two folders, add messages that are already
 * read, and query the rows directly, so a release shows as a change of both folder and read flag.
 */
#include "mail/snooze.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store.h"
#include "mail_fixture.h"
#include "storage/database.h"

namespace corvane::mail {
namespace {

TEST(SnoozeList, ReadFormsAndMalformedEntries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want_ids;
  };
  // The outer bracket counts as a level: 255 inner ones make 256, which is accepted, so just that
  // entry is skipped and m1 stays. 300 make 301, and the whole list reads as empty, m1 included.
  // An entry that repeats messageId is dropped instead of picking m4 or m5.
  const std::vector<Case> cases = {
      {"objects in any order, extra members",
       R"([{"untilUtc":"u","messageId":"m1","originalFolderId":"f","x":1}])", {"m1"}},
      {"arrays", R"([["m1","u","f"],["m2","u","f"]])", {"m1", "m2"}},
      {"malformed entry skipped, rest kept",
       R"([["m1","u","f"],{"messageId":"m2"},["m3","u"],{"messageId":"m4","messageId":"m5",)"
       R"("untilUtc":"u","originalFolderId":"f"},["m6","u","f"]])",
       {"m1", "m6"}},
      {"not an array", R"({"messageId":"m1"})", {}},
      {"not JSON", "[[", {}},
      // Held to the nesting bound of every JSON the program reads, as a whole.
      {"entry nested past the bound",
       R"([["m1","u","f"],)" + std::string(300, '[') + std::string(300, ']') + "]", {}},
      {"entry nested to the bound",
       R"([["m1","u","f"],)" + std::string(255, '[') + std::string(255, ']') + "]", {"m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const SnoozedEntry& e : parse_snooze_list(c.text)) ids.push_back(e.message_id);
    EXPECT_EQ(ids, c.want_ids);
  }
  // The writer emits the object form in this key order, though the reader takes arrays too.
  EXPECT_EQ(snooze_list_to_json({{"m", "2026-05-04T08:00:00+00:00", "f"}}),
            R"([{"messageId":"m","untilUtc":"2026-05-04T08:00:00+00:00","originalFolderId":"f"}])");
}

TEST(SnoozeList, Due) {
  struct Case {
    const char* name;
    std::string until;
    std::string now;
    bool due;
  };
  // 10:00+02:00 is 08:00 UTC, equal to now and therefore due; 09:00-01:00 is 10:00 UTC, one second
  // after now. Comparing text would fail the first case, since 'Z' sorts after '.', and the 2300
  // case, where now is 01:00 UTC on 1 January 2300.
  const std::vector<Case> cases = {
      {"Z suffix at the same second", "2026-05-04T08:00:00Z", "2026-05-04T08:00:00.250+00:00",
       true},
      {"+00:00 at the same second", "2026-05-04T08:00:00+00:00", "2026-05-04T08:00:00+00:00",
       true},
      {"later", "2026-05-04T08:00:01+00:00", "2026-05-04T08:00:00.999+00:00", false},
      {"other offset compared as an instant", "2026-05-04T10:00:00+02:00",
       "2026-05-04T08:00:00+00:00", true},
      {"other offset not yet due", "2026-05-04T09:00:00-01:00", "2026-05-04T09:59:59+00:00",
       false},
      {"beyond 2262 compared as an instant", "2300-01-01T00:00:00+00:00",
       "2299-12-31T23:00:00-02:00", true},
      {"empty text is due", "", "2026-05-04T08:00:00+00:00", true},
      {"text beginning with a letter never is", "morgen", "2026-05-04T08:00:00+00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snooze_is_due(c.until, c.now), c.due);
  }
}

class SnoozeStoreTest : public testing::MailStoreFixture {
 protected:
  // Folder rows must exist before messages name them, as folder_id is a foreign key. Tests rely on
  // "no-folder" and "vanished" being absent here.
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("a", "imap_smtp");
    add_folder("inbox", "a");
    add_folder("archive", "a");
  }
  std::string add_message(const std::string& uid, const std::string& folder) {
    StoredMessage m;
    m.account_id = "a";
    m.folder_id = folder;
    m.remote_uid = uid;
    m.is_read = true;
    auto r = store_messages(db(), {m});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed store yields an
    // empty id.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->front().message_id : "";
  }
};

TEST_F(SnoozeStoreTest, FlagAndFolderUpdates) {
  std::string id = add_message("1", "inbox");
  ASSERT_TRUE(set_message_flag(db(), id, false, true).ok());
  // In SQLite || joins text, so "01" means unread and flagged.
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages"), "01");
  ASSERT_TRUE(set_message_flag(db(), id, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(set_message_flag(db(), "unknown", true, true).ok());
  ASSERT_TRUE(set_message_folder(db(), id, "archive").ok());
  EXPECT_EQ(one("SELECT folder_id FROM messages"), "archive");
  // An unknown message matches no row and succeeds; an unknown folder fails only because a row is
  // really updated.
  ASSERT_TRUE(set_message_folder(db(), "unknown", "archive").ok());
  Status bad = set_message_folder(db(), id, "no-folder");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "FOREIGN KEY constraint failed");

  // One transaction: a failing second update leaves the first undone.
  exec("CREATE TRIGGER no_flag BEFORE UPDATE OF is_flagged ON messages "
       "BEGIN SELECT RAISE(ABORT, 'flag refused'); END");
  // RAISE(ABORT) undoes just its own statement, so without the rollback an earlier read update
  // would remain and give "11".
  EXPECT_FALSE(set_message_flag(db(), id, true, false).ok());
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages"), "01");
}

TEST_F(SnoozeStoreTest, ReleaseMovesDueMessagesBackAndKeepsTheRest) {
  std::string due = add_message("1", "archive");
  std::string later = add_message("2", "archive");
  std::string folder_gone = add_message("3", "archive");
  std::vector<SnoozedEntry> entries = {
      {due, "2026-05-04T07:00:00+00:00", "inbox"},
      {"deleted-message", "2026-05-04T07:00:00+00:00", "inbox"},
      {later, "2026-05-05T07:00:00+00:00", "inbox"},
      {folder_gone, "2026-05-04T07:00:00+00:00", "vanished"},
  };
  ASSERT_TRUE(store_snoozed_entries(db(), entries).ok());
  auto released = release_due_snoozes(db(), "2026-05-04T08:00:00+00:00");
  ASSERT_TRUE(released.ok());
  // Counts entries taken off the list, not messages moved: the deleted message counts, and so does
  // the one whose folder is gone, which stays in the archive but turns unread.
  EXPECT_EQ(*released, 3);
  EXPECT_EQ(one("SELECT folder_id || is_read FROM messages WHERE id = '" + due + "'"), "inbox0");
  EXPECT_EQ(one("SELECT folder_id || is_read FROM messages WHERE id = '" + folder_gone + "'"),
            "archive0");
  EXPECT_EQ(one("SELECT folder_id || is_read FROM messages WHERE id = '" + later + "'"),
            "archive1");
  EXPECT_EQ(*load_snoozed_entries(db()), (std::vector<SnoozedEntry>{entries[2]}));

  // Nothing due: nothing is written.
  ASSERT_TRUE(storage::put_setting(db(), kSnoozeListKey, R"([["x","9999","inbox"]] )").ok());
  EXPECT_EQ(*release_due_snoozes(db(), "2026-05-04T08:00:00+00:00"), 0);
  EXPECT_EQ(one("SELECT value FROM kv_settings WHERE key = 'snoozed_messages_v1'"),
            R"([["x","9999","inbox"]] )");
}

}  // namespace
}  // namespace corvane::mail
