// Destroyed and updated e-mails of an Email/changes round applied to stored messages.
#include "sync/jmap_changes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "mail/folders.h"
#include "mail/store.h"
#include "storage/database.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// Every test writes its messages through the real store, applies one server answer, and then reads
// the tables back with SQL. The expectations therefore cover rows, blob files and the change
// counter as well as the returned values.
class JmapChangesTest : public ::testing::Test {
 protected:
  JmapChangesTest() {
    accounts::Account a;
    a.id = "acc";
    a.kind = accounts::AccountKind::kJmap;
    a.email = "a@example.test";
    a.color = "#000";
    fx_.add_account(a, std::nullopt, false);
    inbox_ = *mail::upsert_folder(fx_.db(), "acc", "mb-in", "Posteingang", "inbox", 1, std::nullopt);
    archive_ = *mail::upsert_folder(fx_.db(), "acc", "mb-ar", "Archiv", "archive", 4, std::nullopt);
    // Maps the server's mailbox id to the local folder id and its special use. The local ids come
    // from the two upserts, so the map can be filled only after them. A mailbox id without an
    // entry here, such as "elsewhere" below, counts as unknown.
    folders_ = {{"mb-in", {inbox_, "inbox"}}, {"mb-ar", {archive_, "archive"}}};
  }

  // Stores one message in the inbox under the given server id. ASSERT_TRUE leaves the function
  // with a plain return, so the helper has to be void; a failed store is reported, but the calling
  // test body goes on.
  void add_message(const std::string& uid, std::vector<std::string> labels = {},
                   std::string attachment = "") {
    mail::StoredMessage m;
    m.account_id = "acc";
    m.folder_id = inbox_;
    m.remote_uid = uid;
    m.subject = "S " + uid;
    m.received_at_utc = "2026-01-01T00:00:00Z";
    m.labels = std::move(labels);
    if (!attachment.empty()) {
      mail::StoredAttachment a;
      a.file_name = "a.bin";
      a.content_type = "application/octet-stream";
      a.content = attachment;
      m.attachments.push_back(a);
    }
    auto stored = mail::store_messages(fx_.db(), {m});
    ASSERT_TRUE(stored.ok()) << stored.error().text();
  }

  send::testing::OutboxFixture fx_;
  std::string inbox_, archive_;
  MailboxFolderMap folders_;
};

TEST_F(JmapChangesTest, DestroyedEmailsGoWithTheirFullTextRowsAndBlobFiles) {
  add_message("e1", {}, "attachment bytes");
  add_message("e2");
  // The path is relative to blob_dir and must be read now, because its row disappears together
  // with the message.
  const std::string blob = fx_.one("SELECT blob_path FROM attachments");
  ASSERT_TRUE(std::filesystem::exists(fx_.db().blob_dir / blob)) << blob;
  const auto counter = fx_.db().change_counter.load();
  remove_destroyed_emails(fx_.db(), "acc", {"e1", "nope"});
  EXPECT_EQ(fx_.column("SELECT remote_uid FROM messages"), std::vector<std::string>{"e2"});
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM attachments"), "0");
  // The one row left belongs to e2: the full-text entry of e1 has to go with its message, or a
  // search would still find it.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages_fts_v3"), "1");
  EXPECT_FALSE(std::filesystem::exists(fx_.db().blob_dir / blob));
  // Only the id that had a message committed something.
  EXPECT_EQ(fx_.db().change_counter.load(), counter + 1);
}

TEST_F(JmapChangesTest, UpdatesSetFolderFlagsAndLabelsAndReturnUnknownIds) {
  add_message("e1", {"Alt"});
  add_message("e2", {"Alt"});
  add_message("e3", {"Alt"});
  // One 65-character label, to show where the two label stores differ: labels_json takes it,
  // message_labels does not.
  const std::string long_label(65, 'x');
  // One entry per case: e1 changes folder, flags and labels; e2 names an unknown mailbox; e3 has
  // no properties at all; e4 is not stored here; the last has an empty id and is passed over
  // without being reported as missing.
  const json list = json::array({
      {{"id", "e1"}, {"mailboxIds", {{"mb-ar", true}}}, {"keywords", {{"$seen", true}, {" Neu ", true}, {long_label, true}}}},
      {{"id", "e2"}, {"mailboxIds", {{"elsewhere", true}}}, {"keywords", {{"$flagged", true}}}},
      {{"id", "e3"}},
      {{"id", "e4"}, {"keywords", {{"$seen", true}}}},
      {{"id", ""}},
  });
  auto missing = apply_email_updates(fx_.db(), "acc", folders_, list);
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(*missing, std::vector<std::string>{"e4"});
  // Columns are id, "is in the archive", read and flagged digits, labels. e2 stays in the inbox
  // because its mailbox is unknown. e3 shows that absent keywords count as none: its label "Alt"
  // is gone.
  EXPECT_EQ(fx_.column("SELECT remote_uid || '|' || (folder_id = '" + archive_ + "') || '|' || is_read || "
                       "is_flagged || '|' || labels_json FROM messages ORDER BY remote_uid"),
            (std::vector<std::string>{"e1|1|10|[\" Neu \",\"" + long_label + "\"]", "e2|0|01|[]", "e3|0|00|[]"}));
  // The label table holds the trimmed form, so " Neu " becomes "Neu", while labels_json above
  // keeps the spaces.
  EXPECT_EQ(fx_.column("SELECT m.remote_uid || ':' || l.label FROM message_labels l JOIN messages m ON "
                       "m.id = l.message_id ORDER BY 1"),
            std::vector<std::string>{"e1:Neu"});
}

// Servers may lower-case keywords, and a label travels as its keyword form ("$label_"
// and the label's keyword characters): labels set here keep their spelling.
TEST_F(JmapChangesTest, ServerLabelsKeepTheStoredSpelling) {
  add_message("e1", {"Work", "Mein Projekt", "urgent"});
  const json list = json::array({{{"id", "e1"},
                                  {"keywords", {{"$label_work", true}, {"$label_meinprojekt", true},
                                                {"URGENT", true}, {"$label_neu", true}}}}});
  auto missing = apply_email_updates(fx_.db(), "acc", folders_, list);
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  // Three keywords find their stored label despite case and the missing space; "neu" has no stored
  // counterpart and stays as sent. The order is that of the JSON object's sorted keys, in which
  // "$label_..." comes before "URGENT", not the order in which the labels were stored.
  EXPECT_EQ(fx_.one("SELECT labels_json FROM messages"), R"(["Mein Projekt","neu","Work","urgent"])");
}

TEST_F(JmapChangesTest, AFailingUpdateKeepsNoneOfTheList) {
  add_message("e1");
  add_message("e2");
  add_message("e3");
  // The trigger makes SQLite itself refuse the update of e3, the last entry, so e1 and e2 have
  // already been handled when the failure comes.
  Status trigger = fx_.db().with_connection([](storage::Connection& c) {
    return c.exec("CREATE TRIGGER refuse_e3 BEFORE UPDATE ON messages WHEN NEW.remote_uid = 'e3' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  ASSERT_TRUE(trigger.ok());
  const json seen = {{"$seen", true}};
  auto result = apply_email_updates(fx_.db(), "acc", folders_,
                                    json::array({{{"id", "e1"}, {"keywords", seen}},
                                                 {{"id", "e2"}, {"keywords", seen}},
                                                 {{"id", "e3"}, {"keywords", seen}}}));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text().find("refused"), std::string::npos) << result.error().text();
  // A commit per e-mail would leave a sum of 2 here; 0 shows that the whole list is one
  // transaction.
  EXPECT_EQ(fx_.one("SELECT SUM(is_read) FROM messages"), "0");
}

TEST_F(JmapChangesTest, AnEmptyListTouchesNothing) {
  const auto counter = fx_.db().change_counter.load();
  // A plain string and an object with a numeric id: neither gives a usable e-mail id, so nothing
  // is left to apply. That is a success with no missing ids, and the unchanged counter shows that
  // no commit was made.
  auto result = apply_email_updates(fx_.db(), "acc", folders_, json::array({"x", {{"id", 3}}}));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(fx_.db().change_counter.load(), counter);
}

}  // namespace
}  // namespace corvane::sync
