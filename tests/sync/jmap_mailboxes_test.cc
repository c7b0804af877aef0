// Mailbox/get entries as folders, the folder of an e-mail, and the removal of folders
// whose mailbox left the server.
#include "sync/jmap_mailboxes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// The role is looked at first and its case is ignored ("Inbox" counts as inbox); the name decides
// only when the role is absent or unlisted. The role "all" therefore falls through to the name,
// and "Archiv 2024" becomes archive with 4. Ids are trimmed, names are not: " m2 " turns into
// "m2", while " Sent Items " keeps its blanks and still matches as sent.
TEST(JmapMailboxes, ClassifiesByRoleThenByName) {
  struct Case {
    std::string name;
    json entry;
    std::optional<MailboxClass> want;
  };
  // The number follows the class: inbox 1, drafts 2, sent 3, archive 4, junk 5, trash 6, custom
  // 50. Standard English names are shown in German, but a name of the user's own such as "Eingang"
  // stays even with a role. A parent equal to the entry's own id after trimming and ignoring case
  // is dropped, so no folder becomes its own parent. Without a usable string id there is no
  // result.
  const std::vector<Case> cases = {
      {"inbox role, English name", {{"id", "m1"}, {"name", "INBOX"}, {"role", "inbox"}},
       MailboxClass{"m1", "Posteingang", "inbox", 1, std::nullopt}},
      {"inbox role, own name", {{"id", "m1"}, {"name", "Eingang"}, {"role", "Inbox"}},
       MailboxClass{"m1", "Eingang", "inbox", 1, std::nullopt}},
      {"no role, sent items with blanks", {{"id", " m2 "}, {"name", " Sent Items "}},
       MailboxClass{"m2", " Sent Items ", "sent", 3, std::nullopt}},
      {"trash role, deleted messages", {{"id", "m3"}, {"name", "Deleted Messages"}, {"role", "trash"}},
       MailboxClass{"m3", "Papierkorb", "trash", 6, std::nullopt}},
      {"junk role, junk email", {{"id", "m4"}, {"name", "Junk Email"}, {"role", "junk"}},
       MailboxClass{"m4", "Spam", "junk", 5, std::nullopt}},
      {"no role, German deleted items", {{"id", "m5"}, {"name", "Gelöschte Elemente"}},
       MailboxClass{"m5", "Gelöschte Elemente", "custom", 50, std::nullopt}},
      {"no role, Entwürfe", {{"id", "m6"}, {"name", "Entwürfe"}},
       MailboxClass{"m6", "Entwürfe", "drafts", 2, std::nullopt}},
      {"no role, inbox by name", {{"id", "m7"}, {"name", "Inbox"}},
       MailboxClass{"m7", "Posteingang", "inbox", 1, std::nullopt}},
      {"unlisted role decides nothing", {{"id", "m8"}, {"name", "Archiv 2024"}, {"role", "all"}},
       MailboxClass{"m8", "Archiv 2024", "archive", 4, std::nullopt}},
      {"no name", {{"id", "m9"}, {"role", "drafts"}},
       MailboxClass{"m9", "Ordner", "drafts", 2, std::nullopt}},
      {"no name, no role", {{"id", "m9"}}, MailboxClass{"m9", "Ordner", "custom", 50, std::nullopt}},
      {"parent is itself in another case", {{"id", "Abc"}, {"name", "X"}, {"parentId", " abc "}},
       MailboxClass{"Abc", "X", "custom", 50, std::nullopt}},
      {"parent trimmed", {{"id", "c"}, {"name", "Kids"}, {"parentId", " p1 "}},
       MailboxClass{"c", "Kids", "custom", 50, std::string("p1")}},
      {"blank id", {{"id", "  "}, {"name", "X"}}, std::nullopt},
      {"id not a string", {{"id", 5}, {"name", "X"}}, std::nullopt},
      {"not an object", json::array({"x"}), std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the case name into a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_mailbox(c.entry), c.want);
  }
}

// The map goes from server mailbox id to local folder id and class. An e-mail in several mailboxes
// gets one folder: the better class wins, and between equal classes the smaller id.
TEST(JmapMailboxes, PicksTheFolderOfBestPriorityInIdOrder) {
  const MailboxFolderMap folders = {{"in", {"f-in", "inbox"}},   {"c1", {"f-c1", "custom"}},
                                    {"c2", {"f-c2", "custom"}},  {"ar", {"f-ar", "archive"}},
                                    {"tr", {"f-tr", "trash"}}};
  struct Case {
    std::string name;
    json ids;
    std::optional<std::string> want;
  };
  // A json object keeps its keys sorted, so writing c2 before c1 has no effect and f-c1 wins. In
  // the row with false, "in" would win by class if its value were not read.
  const std::vector<Case> cases = {
      {"inbox and custom", {{"c1", true}, {"in", true}}, "f-in"},
      {"archive and trash", {{"tr", true}, {"ar", true}}, "f-ar"},
      {"two custom: first id", {{"c2", true}, {"c1", true}}, "f-c1"},
      {"false is ignored", {{"in", false}, {"c2", true}}, "f-c2"},
      {"none known", {{"zz", true}}, std::nullopt},
      {"not an object", json::array({"in"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pick_email_folder(c.ids, folders);
    EXPECT_EQ(got ? std::optional<std::string>(got->folder_id) : std::nullopt, c.want);
  }
}

// Each test starts with one JMAP account, "acc", to which the folders under test belong.
class MailboxStoreTest : public ::testing::Test {
 protected:
  MailboxStoreTest() {
    accounts::Account a;
    a.id = "acc";
    a.kind = accounts::AccountKind::kJmap;
    a.email = "a@example.test";
    a.color = "#000";
    fx_.add_account(a, std::nullopt, false);
  }
  send::testing::OutboxFixture fx_;
};

TEST_F(MailboxStoreTest, SameIdTwiceIsOneFolderAndTheMapHoldsTheSecond) {
  // The third element is a bare string: it has to be skipped without failing the whole listing.
  const json list = json::array({{{"id", "m1"}, {"name", "Eins"}},
                                 {{"id", "m1"}, {"name", "Spam"}},
                                 "junk entry"});
  auto map = sync_jmap_mailboxes(fx_.db(), "acc", list);
  ASSERT_TRUE(map.ok()) << map.error().text();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("m1").special_use, "junk");
  // A single row shows that the second entry updated the folder of the first. Its class comes from
  // the later name, "Spam", as no role is given.
  EXPECT_EQ(fx_.column("SELECT name || '/' || special_use FROM folders WHERE account_id = 'acc'"),
            std::vector<std::string>{"Spam/junk"});
  // The map must carry the id of the row really stored, because messages refer to their folder by
  // it.
  EXPECT_EQ(fx_.one("SELECT id FROM folders WHERE remote_id = 'm1'"), map->at("m1").folder_id);
}

// Only folders that mirrored a listed server mailbox go; local-only folders (an import
// folder, a Drafts folder made here) stay even though the server never lists them.
TEST_F(MailboxStoreTest, RemovesOnlyFoldersTheServerListedBeforeAndNoLongerLists) {
  // These two are written straight to the store, so they never enter the listed set saved below.
  ASSERT_TRUE(mail::upsert_folder(fx_.db(), "acc", "Imported", "Importiert", "custom", 50, std::nullopt).ok());
  ASSERT_TRUE(mail::upsert_folder(fx_.db(), "acc", "local-drafts", "Entwürfe", "drafts", 2, std::nullopt).ok());
  auto first = sync_jmap_mailboxes(fx_.db(), "acc",
                                   json::array({{{"id", "m1"}, {"name", "Inbox"}},
                                                {{"id", "m2"}, {"name", "Projekte"}}}));
  ASSERT_TRUE(first.ok());
  // This saved set is what later tells m2, once listed by the server, from the local-only folders.
  store_listed_mailboxes(fx_.db(), "acc", *first);
  // A message with a blob file in the folder that will vanish.
  const std::string blob_rel = "ab/gone.bin";
  std::filesystem::create_directories(fx_.db().blob_dir / "ab");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // removal runs.
  std::ofstream(fx_.db().blob_dir / blob_rel) << "bytes";
  const std::string f2 = first->at("m2").folder_id;
  Status seeded = fx_.db().with_connection([&](storage::Connection& c) -> Status {
    CV_RETURN_IF_ERROR(c.exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, "
                              "received_at_utc) VALUES ('msg', 'acc', '" + f2 + "', 'e1', 'x')"));
    return c.exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, "
                  "content, blob_path) VALUES ('att', 'msg', 'a', 'b', 5, X'', '" + blob_rel + "')");
  });
  ASSERT_TRUE(seeded.ok()) << seeded.error().text();

  const MailboxFolderMap previous = stored_mailbox_folders(fx_.db(), "acc");
  // Two local folders plus m1 and m2: this map alone does not show which of them the server
  // listed.
  ASSERT_EQ(previous.size(), 4u);
  auto now = sync_jmap_mailboxes(fx_.db(), "acc", json::array({{{"id", "m1"}, {"name", "Inbox"}}}));
  ASSERT_TRUE(now.ok());
  // Read after the second sync, so that only the removal can account for the step of one checked
  // below.
  const auto counter = fx_.db().change_counter.load();
  EXPECT_TRUE(remove_vanished_folders(fx_.db(), "acc", previous, *now,
                                      load_listed_mailboxes(fx_.db(), "acc"))
                  .empty());
  EXPECT_EQ(fx_.column("SELECT remote_id FROM folders WHERE account_id = 'acc' ORDER BY remote_id"),
            (std::vector<std::string>{"Imported", "local-drafts", "m1"}));
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM attachments"), "0");
  // Deleting the rows is not enough; the attachment's file must leave the disk as well.
  EXPECT_FALSE(std::filesystem::exists(fx_.db().blob_dir / blob_rel));
  EXPECT_EQ(fx_.db().change_counter.load(), counter + 1);

  // Without a stored set nothing can be told apart, so nothing goes.
  EXPECT_TRUE(
      remove_vanished_folders(fx_.db(), "acc", stored_mailbox_folders(fx_.db(), "acc"), {}, std::nullopt)
          .empty());
  // The empty current map would make all three folders look vanished; the absent listed set is
  // what keeps them.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM folders WHERE account_id = 'acc'"), "3");
}

// A removal the store refuses must come back to the caller: otherwise the new stored set
// forgets the mailbox and its folder would stay here for good.
TEST_F(MailboxStoreTest, AFolderThatCannotBeRemovedIsReturnedAndGoesOnTheNextTry) {
  // m2 will be refused and m3 not, which shows that one failed removal does not hold up the
  // others.
  auto first = sync_jmap_mailboxes(fx_.db(), "acc",
                                   json::array({{{"id", "m1"}, {"name", "Inbox"}},
                                                {{"id", "m2"}, {"name", "Projekte"}},
                                                {{"id", "m3"}, {"name", "Alt"}}}));
  ASSERT_TRUE(first.ok());
  store_listed_mailboxes(fx_.db(), "acc", *first);
  const std::string stuck = first->at("m2").folder_id;
  // A TEMP trigger exists only on the connection that created it, so the refusal relies on the
  // removal using that same connection. ABORT undoes the delete, and the row of m2 stays.
  Status refused = fx_.db().with_connection([&](storage::Connection& c) -> Status {
    return c.exec("CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON folders WHEN old.id = '" + stuck +
                  "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  });
  ASSERT_TRUE(refused.ok()) << refused.error().text();

  auto now = sync_jmap_mailboxes(fx_.db(), "acc", json::array({{{"id", "m1"}, {"name", "Inbox"}}}));
  ASSERT_TRUE(now.ok());
  MailboxFolderMap kept =
      remove_vanished_folders(fx_.db(), "acc", stored_mailbox_folders(fx_.db(), "acc"), *now,
                              load_listed_mailboxes(fx_.db(), "acc"));
  // Only the refused folder comes back, keyed by its server id; m3 is gone and not reported.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at("m2").folder_id, stuck);
  EXPECT_EQ(fx_.column("SELECT remote_id FROM folders WHERE account_id = 'acc' ORDER BY remote_id"),
            (std::vector<std::string>{"m1", "m2"}));
  // As the sync run does: the kept folder stays in the stored set.
  kept.insert(now->begin(), now->end());
  // The stored set is now m1 and m2. With m1 alone, m2 would count as a local-only folder on the
  // next try and be spared.
  store_listed_mailboxes(fx_.db(), "acc", kept);

  Status allowed = fx_.db().with_connection(
      [](storage::Connection& c) -> Status { return c.exec("DROP TRIGGER temp.refuse_delete"); });
  ASSERT_TRUE(allowed.ok()) << allowed.error().text();
  // The same listing is enough for the retry: m2 is in the stored set, missing from the listing,
  // and no longer blocked.
  EXPECT_TRUE(remove_vanished_folders(fx_.db(), "acc", stored_mailbox_folders(fx_.db(), "acc"), *now,
                                      load_listed_mailboxes(fx_.db(), "acc"))
                  .empty());
  EXPECT_EQ(fx_.column("SELECT remote_id FROM folders WHERE account_id = 'acc'"),
            std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace corvane::sync
