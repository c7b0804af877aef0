/*
 * Checks, against a real SQLite database and a blob folder, how a batch of messages becomes rows,
 * full-text index entries and attachment files, and what stays behind when a store fails. The
 * tests build records with two small helpers, pass them to the store, then read tables, files and
 * index back as text. The fixture sets up two accounts of different kinds, because a remote uid is
 * matched per folder for one and account-wide for the other. Later tests compare two independent
 * databases, or use SQLite's commit hook to look at, or refuse, a commit.
 */
#include "mail/store.h"

#include <sqlite3.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <span>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/body_text.h"
#include "mail/message_detail.h"
#include "mail_fixture.h"
#include "storage/blob_files.h"
#include "storage/locked_key.h"

namespace corvane::mail {
namespace {

using testing::MailStoreFixture;
using testing::ScriptedBlobs;

StoredMessage message(const std::string& account, const std::string& folder,
                      const std::string& uid) {
  StoredMessage m;
  m.account_id = account;
  m.folder_id = folder;
  m.remote_uid = uid;
  m.message_id_header = "<" + uid + "@example.org>";
  m.subject = "Betreff " + uid;
  m.from_name = "Anna";
  m.from_addr = "anna@example.org";
  m.to_addrs = "bernd@example.com";
  m.text_body = "Text von " + uid;
  m.snippet = "Text von " + uid;
  m.received_at_utc = "2026-05-04T08:00:00+00:00";
  return m;
}

// The size may stay 0 when there is content, since the stored size then comes from the bytes. Pass
// a size with empty content to describe an attachment that is known but not fetched.
StoredAttachment attachment(const std::string& name, const std::string& content,
                            int64_t size = 0) {
  StoredAttachment a;
  a.file_name = name;
  a.content_type = "application/octet-stream";
  a.content = content;
  a.size_bytes = size;
  return a;
}

// The members are public because some tests reach them from outside: case functions get the
// fixture by reference, a commit hook goes through a pointer, and a second store is set up by hand
// inside a test.
class StoreMessagesTest : public MailStoreFixture {
 public:
  // The base part comes first because the accounts are added to the database it provides. Both
  // accounts get a second folder so that a record can turn up again elsewhere with the same uid.
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("imap", "imap_smtp");
    add_account("jmap", "jmap");
    add_folder("i-inbox", "imap");
    add_folder("i-other", "imap");
    add_folder("j-inbox", "jmap");
    add_folder("j-other", "jmap");
  }

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot stand in a function that
  // returns a value. On a failure the caller goes on with a default result, so later checks may
  // fail as a consequence of the first.
  StoreResult store_one(const StoredMessage& m) {
    auto r = store_messages(db(), {m});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() && !r->empty() ? r->front() : StoreResult{};
  }
  // The argument is what follows FROM, so it can be a bare table name or a table with a WHERE
  // clause. The number comes back as text and is compared with strings such as "3".
  std::string count(const std::string& where_sql) { return one("SELECT count(*) FROM " + where_sql); }
};

TEST_F(StoreMessagesTest, TwoAccountBatchWithAndWithoutAttachmentContent) {
  // The first attachment brings its bytes, the second only a size and a remote blob id. Together
  // with a message without attachments, the batch covers the three shapes an attachment list can
  // have here.
  StoredMessage invoice = message("imap", "i-inbox", "101");
  invoice.subject = "Ihre Rechnung Mai";
  invoice.attachments = {attachment("beleg.pdf", "%PDF bytes"),
                         attachment("fern.bin", "", 1234)};
  invoice.attachments[1].remote_blob_id = "blob-7";
  StoredMessage photo = message("jmap", "j-inbox", "M1");
  photo.attachments = {attachment("bild.png", "PNGDATA")};
  StoredMessage plain = message("jmap", "j-inbox", "M2");

  auto r = store_messages(db(), {invoice, photo, plain});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  for (const StoreResult& s : *r) EXPECT_TRUE(s.is_new);

  // The index row is tied to its message by rowid. The prefix search for "rechnung" has to find
  // the capitalised "Rechnung" in the subject and return the invoice alone.
  EXPECT_EQ(column("SELECT m.id FROM messages_fts_v3 f JOIN messages m ON m.rowid = f.rowid "
                   "WHERE messages_fts_v3 MATCH '\"rechnung\"*'"),
            std::vector<std::string>{(*r)[0].message_id});
  // The bytes belong in files, so the content column stays empty in the three rows; the row of the
  // attachment without content exists too.
  EXPECT_EQ(count("attachments WHERE length(content) > 0"), "0");
  EXPECT_EQ(count("attachments"), "3");

  // Sorting by file name fixes the positions used below: "beleg.pdf" comes before "bild.png", and
  // "fern.bin" drops out because its path is empty. Comparing the paths with the folder also shows
  // that no stray file was left.
  std::vector<std::string> paths = column(
      "SELECT blob_path FROM attachments WHERE length(blob_path) > 0 ORDER BY file_name");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(blob_files(), std::set<std::string>(paths.begin(), paths.end()));
  EXPECT_EQ(read_blob(paths[0]), "%PDF bytes");  // beleg.pdf
  EXPECT_EQ(read_blob(paths[1]), "PNGDATA");     // bild.png
  for (const std::string& p : paths) EXPECT_EQ(p.substr(p.size() - 4), ".bin");

  // Without content the given size is kept and the path is empty, which gives "1234", nothing,
  // "blob-7" between the bars.
  EXPECT_EQ(one("SELECT size_bytes || '|' || blob_path || '|' || remote_blob_id FROM attachments "
                "WHERE file_name = 'fern.bin'"),
            "1234||blob-7");
  // "%PDF bytes" has 10 characters, while the record said 0: the content decides the size.
  EXPECT_EQ(one("SELECT size_bytes FROM attachments WHERE file_name = 'beleg.pdf'"), "10");
  // The uids sort as "101", "M1", "M2", so the flags appear in the order invoice, photo, plain.
  EXPECT_EQ(column("SELECT has_attachments FROM messages ORDER BY remote_uid"),
            (std::vector<std::string>{"1", "1", "0"}));
  // The record set no badges, yet a complete JSON object with "none" values is stored, so a reader
  // finds the same keys as for a checked message.
  EXPECT_EQ(one("SELECT auth_badges_json FROM message_bodies WHERE message_id = '" +
                (*r)[2].message_id + "'"),
            R"({"spf":"none","dkim":"none","dmarc":"none","dkimDomain":null})");
  // Bodies, headers and badges are kept in message_bodies; their columns in messages hold just
  // "{}" and empty strings. In SQL a single NULL would turn the whole concatenation into NULL, so
  // this also shows that none of the four is NULL.
  EXPECT_EQ(one("SELECT auth_badges_json || text_body || html_body || raw_headers FROM messages "
                "LIMIT 1"),
            "{}");
}

// Stores one record, edits it and stores it again, then reads the row named by the second result.
// This pins down, field by field, what a repeated store replaces, keeps or adds.
TEST_F(StoreMessagesTest, RestoreRules) {
  using Edit = std::function<void(StoredMessage&)>;
  // The two edits work on the same record one after the other, so the second starts from what the
  // first left. That is why the flags case has to set is_read back to false itself.
  struct Case {
    const char* name;
    std::string account;
    Edit first;
    Edit second;
    int rows;  // rows with this uid afterwards
    std::string query;  // evaluated on the row stored by the second store
    std::string want;
  };
  auto nothing = [](StoredMessage&) {};
  // The table holds three kinds of rule. Empty texts do not overwrite stored ones, and fields such
  // as the sender stay as first stored. A uid on the jmap account moves its row, but an imap uid,
  // or a uid starting with "local-", makes a second row in another folder. Labels are trimmed and
  // added: " b ", "a", a blank one and one of 65 characters on top of "a" give "a,b", while
  // labels_json still says ["a"].
  const std::vector<Case> cases = {
      {"empty subject keeps the old value", "imap", nothing,
       [](StoredMessage& m) { m.subject = ""; m.snippet = ""; }, 1,
       "subject || '|' || snippet", "Betreff u|Text von u"},
      {"new subject replaces", "imap", nothing, [](StoredMessage& m) { m.subject = "Neu"; }, 1,
       "subject", "Neu"},
      {"flags follow", "imap", [](StoredMessage& m) { m.is_read = true; },
       [](StoredMessage& m) { m.is_read = false; m.is_flagged = true; }, 1,
       "is_read || is_flagged", "01"},
      {"creation-only fields stay", "imap", nothing,
       [](StoredMessage& m) { m.from_addr = "x@y"; m.size_bytes = 9; m.labels = {"z"}; }, 1,
       "from_addr || size_bytes || labels_json", "anna@example.org0[]"},
      {"jmap uid moves its row", "jmap", nothing,
       [](StoredMessage& m) { m.folder_id = "j-other"; }, 1, "folder_id", "j-other"},
      {"imap uid in another folder is a second row", "imap", nothing,
       [](StoredMessage& m) { m.folder_id = "i-other"; }, 2, "folder_id", "i-other"},
      {"local uid on jmap stays in its folder", "jmap",
       [](StoredMessage& m) { m.remote_uid = "local-draft-1"; },
       [](StoredMessage& m) { m.remote_uid = "local-draft-1"; m.folder_id = "j-other"; }, 2,
       "folder_id", "j-other"},
      {"has_attachments never drops", "imap", [](StoredMessage& m) { m.has_attachments = true; },
       nothing, 1, "has_attachments", "1"},
      {"has_zugferd never drops", "imap",
       [](StoredMessage& m) { m.zugferd = ZugferdInvoice{}; }, nothing, 1,
       "has_zugferd || (SELECT zugferd_json IS NOT NULL FROM message_bodies "
       "WHERE message_id = messages.id)", "11"},
      {"labels only grow", "imap", [](StoredMessage& m) { m.labels = {"a"}; },
       [](StoredMessage& m) { m.labels = {" b ", "a", "   ", std::string(65, 'x')}; }, 1,
       "(SELECT group_concat(label, ',') FROM (SELECT label FROM message_labels "
       "WHERE message_id = messages.id ORDER BY label)) || labels_json", "a,b[\"a\"]"},
      {"empty body keeps the stored body", "imap", nothing,
       [](StoredMessage& m) { m.text_body = ""; m.auth_badges = AuthBadges{}; }, 1,
       "(SELECT text_body FROM message_bodies WHERE message_id = messages.id)", "Text von u"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = c.account == "imap" ? "i-inbox" : "j-inbox";
    StoredMessage m = message(c.account, folder, "u");
    m.account_id = c.account;
    // The cases share one database, so each gets its own uid, "u1", "u2" and so on; otherwise a
    // case would find the row of the one before. The texts are set without the number so that the
    // table can expect "Betreff u".
    m.remote_uid = "u" + std::to_string(++n);
    m.subject = "Betreff u";
    m.snippet = "Text von u";
    m.text_body = "Text von u";
    c.first(m);
    StoreResult first = store_one(m);
    ASSERT_TRUE(first.is_new);
    c.second(m);
    StoreResult second = store_one(m);
    // Two rows afterwards mean that the second store created one and reports a new id; one row
    // means that it found the first and returns its id.
    EXPECT_EQ(second.is_new, c.rows == 2);
    EXPECT_EQ(second.message_id == first.message_id, c.rows == 1);
    EXPECT_EQ(count("messages WHERE remote_uid = '" + m.remote_uid + "'"),
              std::to_string(c.rows));
    // The query runs on the row of the second store. With two rows for a uid, this is the one
    // whose folder has to be the new one.
    EXPECT_EQ(one("SELECT " + c.query + " FROM messages WHERE id = '" + second.message_id + "'"),
              c.want);
  }
}

// The second copy must find the row that the first copy wrote in the same, still uncommitted
// batch. Results come back in input order, one per record, even when two records share a row.
TEST_F(StoreMessagesTest, SameRecordTwiceInOneBatch) {
  StoredMessage m = message("imap", "i-inbox", "7");
  auto r = store_messages(db(), {m, m});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].message_id, (*r)[1].message_id);
  EXPECT_TRUE((*r)[0].is_new);
  EXPECT_FALSE((*r)[1].is_new);
  EXPECT_EQ(count("messages_fts_v3 WHERE messages_fts_v3 MATCH 'betreff'"), "1");
}


// New ids follow the storing order, within a batch and from one batch to the next, so that
// every id index receives them at its end; an existing row keeps its id.
TEST_F(StoreMessagesTest, NewMessageIdsGrowInStoringOrder) {
  std::vector<StoredMessage> first;
  for (int i = 0; i < 30; ++i) first.push_back(message("imap", "i-inbox", "u" + std::to_string(i)));
  auto a = store_messages(db(), first);
  ASSERT_TRUE(a.ok()) << a.error().text();
  // A new message goes in front of one that is already stored, so the batch mixes a fresh id with
  // a kept one.
  auto b = store_messages(db(), {message("jmap", "j-inbox", "later"), first[3]});
  ASSERT_TRUE(b.ok()) << b.error().text();

  std::vector<std::string> ids;
  for (const StoreResult& r : *a) ids.push_back(r.message_id);
  ids.push_back((*b)[0].message_id);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // A UUID in text form has 36 characters, and position 14 holds its version digit, after 8
    // digits, a hyphen, 4 digits and another hyphen. Version 7 starts with the time, which is what
    // lets plain string comparison follow the storing order.
    ASSERT_EQ(ids[i].size(), 36u);
    EXPECT_EQ(ids[i][14], '7');
    // Strictly less, so equal neighbours would fail too. The last pair crosses from the first
    // batch into the second.
    if (i > 0) EXPECT_LT(ids[i - 1], ids[i]);
  }
  EXPECT_EQ((*b)[1], (StoreResult{(*a)[3].message_id, false}));
  // The rows' own order in the table is the order of their ids.
  EXPECT_EQ(column("SELECT id FROM messages ORDER BY rowid"), ids);
}
// With two candidate rows for one account-wide uid, the row already in the folder being stored to
// has to win. Moving the other one there would put two rows with the same uid into one folder.
TEST_F(StoreMessagesTest, LegacyJmapDuplicatePrefersTheRowInTheTargetFolder) {
  StoredMessage m = message("jmap", "j-inbox", "dup");
  StoreResult in_inbox = store_one(m);
  // An older version left a second row of the same uid in another folder.
  exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) "
       "VALUES ('legacy', 'jmap', 'j-other', 'dup', '2020-01-01T00:00:00+00:00')");
  m.folder_id = "j-other";
  m.is_read = true;
  StoreResult again = store_one(m);
  EXPECT_EQ(again.message_id, "legacy");
  // Now the other way round: the same record aimed at the inbox must come back to the first row,
  // which shows that the store before left it in its place.
  m.folder_id = "j-inbox";
  EXPECT_EQ(store_one(m).message_id, in_inbox.message_id);
}

// Replacing attachments touches both rows and files, and only the rows can be rolled back. The old
// file may therefore go only once the commit has succeeded; deleted earlier, a failed commit would
// leave a row pointing to nothing.
TEST_F(StoreMessagesTest, ReplacedAttachmentFilesGoOnlyAfterTheCommit) {
  StoredMessage m = message("imap", "i-inbox", "9");
  m.attachments = {attachment("a.txt", "alt")};
  store_one(m);
  std::set<std::string> old_files = blob_files();
  ASSERT_EQ(old_files.size(), 1u);
  std::string old_counter = std::to_string(db().change_counter.load());

  // A failing commit: the old file stays referenced and present, the new one is gone.
  ASSERT_TRUE(db().with_connection([](storage::Connection& c) -> Status {
                    // A commit hook that returns non-zero makes SQLite turn the COMMIT into a
                    // rollback. The statements before it succeed, so the failure comes at the
                    // latest possible point.
                    sqlite3_commit_hook(c.raw(), [](void*) { return 1; }, nullptr);
                    return ok_status();
                  }).ok());
  m.attachments = {attachment("b.txt", "neu")};
  ScriptedBlobs blobs;
  auto failed = store_messages(db(), {m}, blobs);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(blob_files(), old_files);
  // One write shows that the new file really was written before the commit failed, so the
  // unchanged folder above means it was removed, not that it never existed.
  EXPECT_EQ(blobs.writes, 1);
  EXPECT_EQ(one("SELECT file_name FROM attachments"), "a.txt");
  // The counter must not move for a batch that was rolled back, or its readers would see a change
  // where there is none.
  EXPECT_EQ(std::to_string(db().change_counter.load()), old_counter);
  ASSERT_TRUE(db().with_connection([](storage::Connection& c) -> Status {
                    // The hook belongs to the connection and would refuse the next store as well,
                    // so it has to go first.
                    sqlite3_commit_hook(c.raw(), nullptr, nullptr);
                    return ok_status();
                  }).ok());

  // A successful re-store replaces rows and files.
  auto stored = store_messages(db(), {m}, blobs);
  ASSERT_TRUE(stored.ok());
  std::set<std::string> new_files = blob_files();
  ASSERT_EQ(new_files.size(), 1u);
  EXPECT_NE(new_files, old_files);
  EXPECT_EQ(read_blob(*new_files.begin()), "neu");
  // One successful batch raises the counter by exactly one; the failed attempt before it added
  // nothing.
  EXPECT_EQ(std::to_string(db().change_counter.load() - 1), old_counter);

  // A re-store without attachment entries keeps them.
  m.attachments.clear();
  store_one(m);
  EXPECT_EQ(blob_files(), new_files);
  EXPECT_EQ(one("SELECT file_name FROM attachments"), "b.txt");
}

// Three different failures with the same demand: the error text comes through unchanged, and
// neither a file nor a message row remains. Since nothing may remain, the cases can run one after
// the other in the same database.
TEST_F(StoreMessagesTest, FailuresAfterTheBlobPhaseLeaveNoNewFiles) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBlobs&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"second write fails", [](ScriptedBlobs& b) { b.fail_on_write = 2; }, "disk full"},
      {"connection replaced meanwhile",
       [this](ScriptedBlobs& b) {
         // Raises the generation from inside the blob callback, as if the database had been
         // exchanged while the batch was under way. The store has to notice this and refuse to
         // write rows that refer to files made for the earlier state.
         b.on_store = [this] { db().with_slot([](storage::DbSlot& s) { ++s.generation; }); };
       },
       kEncryptionChangedText},
      {"statement fails",
       [](ScriptedBlobs&) {}, "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder "nowhere" does not exist, so the foreign key rejects the row although the blob
    // writes went well. The case name also serves as the uid.
    StoredMessage m = message("imap", std::string(c.name) == "statement fails" ? "nowhere" : "i-inbox", c.name);
    // Two attachments are needed for the first case: the failure at write 2 leaves the file of
    // write 1 behind, and that file has to be taken away.
    m.attachments = {attachment("a", "1"), attachment("b", "2")};
    ScriptedBlobs blobs;
    c.arrange(blobs);
    auto r = store_messages(db(), {m}, blobs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(blob_files().empty());
    EXPECT_EQ(count("messages"), "0");
  }
}

TEST_F(StoreMessagesTest, RefusesWhileLockedOrWithoutTheEncryptionKey) {
  ScriptedBlobs blobs;
  StoredMessage m = message("imap", "i-inbox", "1");
  m.attachments = {attachment("a", "secret bytes")};
  // Marks the database as encrypted without giving it a key. The store must stop there instead of
  // falling back to plain files, which is why no write may be counted.
  db().with_slot([](storage::DbSlot& s) { s.encrypted = true; });
  auto r = store_messages(db(), {m}, blobs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), storage::kDbLockedText);
  EXPECT_EQ(blobs.writes, 0);

  // A second database that starts out locked. It answers with the same text as an open one whose
  // key is absent, so callers have one condition to handle.
  auto locked = storage::DbState::create_locked(storage::DbPaths::in(dir_.path() / "other"));
  auto r2 = store_messages(*locked, {m}, blobs);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().text(), storage::kDbLockedText);
  EXPECT_TRUE(store_messages(*locked, {}, blobs).ok());  // an empty batch takes no lock
}

// Builds its records by hand rather than with the helper, so that unset fields show their
// defaults, and stores the same uid a second time with fewer fields and another folder.
TEST_F(StoreMessagesTest, BuildAndStoreAndFindByRemoteUid) {
  StoredMessage sent;
  sent.account_id = "jmap";
  sent.folder_id = "j-inbox";
  sent.remote_uid = "S1";
  sent.message_id_header = "<s1@x>";
  sent.subject = "Gesendet";
  sent.from_addr = "me@x";
  sent.to_addrs = "you@y";
  sent.snippet = "snip";
  sent.text_body = "text";
  sent.labels = {"sent"};
  sent.received_at_utc = "2026-05-04T08:00:00+00:00";
  sent.is_read = true;
  sent.size_bytes = 42;
  // An attachment that was parsed but is empty: it still counts as an attachment, but there are no
  // bytes to put into a file.
  sent.attachments =
      stored_attachments({ParsedAttachment{"leer.txt", "text/plain", "", false, std::nullopt}});
  auto first = build_and_store_message(db(), sent);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->is_new);
  // The record never set has_attachments; the 1 follows from the attachment list. The empty first
  // part is the unset reply_to.
  EXPECT_EQ(one("SELECT reply_to || '|' || has_attachments || '|' || size_bytes FROM messages"),
            "|1|42");
  EXPECT_EQ(one("SELECT crypto_info_json IS NULL FROM message_bodies"), "1");
  // Size 0 joined with an empty path gives "0".
  EXPECT_EQ(one("SELECT size_bytes || blob_path FROM attachments"), "0");

  // No subject, body or attachments this time. The jmap uid still leads to the first row, which
  // moves to the new folder and keeps its attachment flag, hence "j-other1" below.
  StoredMessage moved;
  moved.account_id = "jmap";
  moved.folder_id = "j-other";
  moved.remote_uid = "S1";
  moved.message_id_header = "<s1@x>";
  moved.from_addr = "me@x";
  moved.received_at_utc = "2026-05-04T08:00:00+00:00";
  moved.is_read = true;
  moved.size_bytes = 42;
  auto second = build_and_store_message(db(), moved);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->message_id, first->message_id);
  EXPECT_FALSE(second->is_new);
  EXPECT_EQ(one("SELECT folder_id || has_attachments FROM messages"), "j-other1");

  // The lookup is bound to the account: the same uid under the other account is not a hit.
  EXPECT_TRUE(*find_message_id_by_remote_uid(db(), "jmap", "S1"));
  EXPECT_FALSE(*find_message_id_by_remote_uid(db(), "imap", "S1"));
}

TEST_F(StoreMessagesTest, DeleteLocalMessageRemovesEverythingThenTheFiles) {
  StoredMessage m = message("imap", "i-inbox", "del");
  // The attachment and the label below give every table checked at the end a row to lose;
  // otherwise a count of 0 would prove nothing.
  m.attachments = {attachment("a", "bytes")};
  m.labels = {"x"};
  StoreResult r = store_one(m);
  ASSERT_EQ(blob_files().size(), 1u);
  ScriptedBlobs blobs;
  ASSERT_TRUE(delete_local_message(db(), r.message_id, blobs).ok());
  EXPECT_TRUE(blob_files().empty());
  for (const char* table : {"messages", "message_bodies", "attachments", "message_labels"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(table), "0");
  }
  // The index is no ordinary child table, so foreign keys do not clear it. The delete has to
  // remove the entry itself, or a search would still count the message.
  EXPECT_EQ(count("messages_fts_v3 WHERE messages_fts_v3 MATCH 'betreff'"), "0");
  // Deleting an id that does not exist counts as success, so a caller may repeat a delete.
  EXPECT_TRUE(delete_local_message(db(), "no-such-id", blobs).ok());
}

}  // namespace
}  // namespace corvane::mail

namespace corvane::mail {
namespace {

TEST_F(StoreMessagesTest, EncryptedStoreWritesOnlyEncryptedBlobFiles) {
  std::array<std::uint8_t, storage::kKeySize> raw{};
  raw.fill(7);
  // The shared pointer lets the test keep the same key that it hands to the database; it needs the
  // key again to decrypt the file.
  auto key = std::make_shared<storage::LockedKey>(std::span<std::uint8_t, storage::kKeySize>(raw));
  db().with_slot([&](storage::DbSlot& s) {
    // Flag and key are set in one call on the slot. With the flag alone, a store is refused as
    // locked.
    s.encrypted = true;
    s.data_key = key;
  });
  StoredMessage m = message("imap", "i-inbox", "enc");
  m.attachments = {attachment("geheim.txt", "streng geheim")};
  auto r = store_messages(db(), {m});
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string path = one("SELECT blob_path FROM attachments");
  // The ending ".cvblob" has 7 characters and sets encrypted files apart from plain ones, which
  // end in ".bin".
  EXPECT_EQ(path.substr(path.size() - 7), ".cvblob");
  EXPECT_EQ(read_blob(path).find("streng geheim"), std::string::npos);
  std::string plain;
  // The file is encrypted with a subkey derived from the data key, so decrypting with the data key
  // itself would not do.
  storage::KeyBytes blob_key = storage::derive_blob_subkey(key->bytes());
  // The plain bytes arrive through a callback and are appended, so the check holds whether they
  // come in one piece or several.
  auto n = storage::decrypt_blob_to(db().blob_dir / path, blob_key.view(),
                                    [&](storage::ByteView bytes) {
                                      plain.append(reinterpret_cast<const char*>(bytes.data()),
                                                   bytes.size());
                                      return ok_status();
                                    });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(plain, "streng geheim");
}

}  // namespace
}  // namespace corvane::mail

namespace corvane::mail {
namespace {

// Counts index rows without joining messages, so an entry whose message is gone or changed still
// shows up. The word goes into the SQL as it is and must not contain quotes or search operators.
int64_t matches(MailStoreFixture& f, const std::string& word) {
  return std::stoll(
      f.one("SELECT count(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH '" + word + "'"));
}

// A stale index row must never let the words of an older version match.
TEST_F(StoreMessagesTest, ReStoringReplacesTheFullTextRow) {
  // A case gets the fixture and both versions, may change them, and does the storing itself. The
  // checks afterwards are the same for the whole table.
  struct Case {
    const char* name;
    std::function<void(StoreMessagesTest&, StoredMessage& old_version, StoredMessage& new_version)>
        run;
  };
  const std::vector<Case> cases = {
      {"stored again later",
       [](StoreMessagesTest& t, StoredMessage& a, StoredMessage& b) {
         t.store_one(a);
         t.store_one(b);
       }},
      {"both versions in one batch",
       [](StoreMessagesTest& t, StoredMessage& a, StoredMessage& b) {
         ASSERT_TRUE(store_messages(t.db(), {a, b}).ok());
       }},
      {"new attachment names",
       [](StoreMessagesTest& t, StoredMessage& a, StoredMessage& b) {
         // Words only in the attachment names; an empty body keeps the stored one.
         a.text_body = "bleibt";
         a.attachments = {attachment("altwort.pdf", "x")};
         // The second store brings no body, so the new index row has to be built from the stored
         // one. Built from the record alone, it would lose "bleibt" and fail the last check.
         b.text_body = "";
         b.attachments = {attachment("neuwort.pdf", "y")};
         t.store_one(a);
         t.store_one(b);
       }},
      {"rowid reused after a deletion that left its index row",
       [](StoreMessagesTest& t, StoredMessage& a, StoredMessage& b) {
         t.store_one(a);
         std::string rowid = t.one("SELECT rowid FROM messages");
         // A cascade from a folder or a plain delete does not reach the index.
         t.exec("DELETE FROM messages");
         // With another uid this is a new message and not a second store of the first. It takes
         // the freed rowid, under which the index still holds the old words.
         b.remote_uid = "other";
         t.store_one(b);
         // SQLite gives out the highest rowid plus one, so an emptied table starts again with the
         // same number. If it did not, the old entry would sit under another rowid and the case
         // would miss its point.
         ASSERT_EQ(t.one("SELECT rowid FROM messages"), rowid);
       }},
      {"the same, the new row stored without looking",
       [](StoreMessagesTest& t, StoredMessage& a, StoredMessage& b) {
         // Marked as new, the record skips the lookup for an existing row. The leftover entry
         // under the reused rowid has to be cleared on this path as well.
         a.new_row = true;
         t.store_one(a);
         std::string rowid = t.one("SELECT rowid FROM messages");
         t.exec("DELETE FROM messages");
         b.remote_uid = "other";
         b.new_row = true;
         t.store_one(b);
         ASSERT_EQ(t.one("SELECT rowid FROM messages"), rowid);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the messages leaves the index as it was, so it is emptied with its own command.
    // Without that, the words of one case would be counted in the next.
    exec("DELETE FROM messages; INSERT INTO messages_fts_v3(messages_fts_v3) VALUES('delete-all');");
    StoredMessage a = message("imap", "i-inbox", "r1");
    a.text_body = "altwort bleibt";
    // Both versions share the uid and the word "bleibt" and differ in one word. Afterwards the old
    // word has to be gone, and a count of 1 for the shared word rules out two entries side by
    // side.
    StoredMessage b = a;
    b.text_body = "neuwort bleibt";
    c.run(*this, a, b);
    EXPECT_EQ(matches(*this, "altwort"), 0);
    EXPECT_EQ(matches(*this, "neuwort"), 1);
    EXPECT_EQ(matches(*this, "bleibt"), 1);
  }
}

// The index writes pending terms out as a segment whenever a later statement of the
// transaction opens a savepoint; a batch's rows must arrive as one segment, not one each.
TEST_F(StoreMessagesTest, ABatchReachesTheIndexAsOneSegment) {
  // The _idx table is where FTS5 keeps its list of segment pages. One segment can have several
  // rows there, hence the DISTINCT.
  auto segments = [&] { return one("SELECT count(DISTINCT segid) FROM messages_fts_v3_idx"); };
  std::vector<StoredMessage> batch;
  for (int i = 0; i < 40; ++i) {
    StoredMessage m = message(i % 2 ? "imap" : "jmap", i % 2 ? "i-inbox" : "j-inbox",
                              "s" + std::to_string(i));
    // Every third message has an attachment, so writes to other tables fall between the messages.
    // Index rows written along with them could be split into several segments.
    if (i % 3 == 0) m.attachments = {attachment("a" + std::to_string(i), "bytes")};
    batch.push_back(m);
  }
  ASSERT_TRUE(store_messages(db(), batch).ok());
  EXPECT_EQ(segments(), "1");
  // Re-stores (old rows deleted first) and new messages in one batch: one more segment.
  for (int i = 0; i < 40; ++i) {
    batch[i].text_body = "geändert " + std::to_string(i);
    // The first 20 keep their uid and replace their rows; the other 20 become new messages. Their
    // Message-ID header stays the same, which shows that the uid decides and not the header.
    if (i >= 20) batch[i].remote_uid = "t" + std::to_string(i);
  }
  ASSERT_TRUE(store_messages(db(), batch).ok());
  // The tombstones of the replaced rows may make the index merge the first segment.
  EXPECT_LE(std::stoi(segments()), 2);
  // The new word is in the 40 records of the second batch. "Betreff" is in 60 messages: 40 from
  // the first batch plus 20 new ones.
  EXPECT_EQ(matches(*this, "geändert"), 40);
  EXPECT_EQ(matches(*this, "betreff"), 60);
}

// Failures of the batched blob writer, step by step: the batch fails with the write's text
// and leaves neither rows nor files; files of earlier batches stay.
TEST_F(StoreMessagesTest, BlobBatchFailuresLeaveNothingOfTheBatch) {
  using Step = storage::BlobBatchWriter::Step;
  // A message with a file from an earlier batch, so that the clean-up can be seen to leave others
  // alone.
  StoredMessage earlier = message("imap", "i-inbox", "earlier");
  earlier.attachments = {attachment("alt.txt", "alt")};
  store_one(earlier);
  const std::set<std::string> earlier_files = blob_files();
  // The index counts from 0 within its step: "third write" is index 2, "second sync" is index 1.
  struct Case {
    const char* name;
    Step step;
    std::size_t index;
  };
  const std::vector<Case> cases = {{"third write", Step::kWrite, 2},
                                   {"second sync", Step::kSync, 1},
                                   {"second rename", Step::kRename, 1},
                                   {"directory sync", Step::kSyncDir, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by the blob writer for its steps. It returns an error for the one step and index of
    // the case and lets the others pass, so the failure strikes at a chosen point.
    StorageAttachmentBlobs blobs([&](Step step, std::size_t index) -> Status {
      if (step == c.step && index == c.index) return Error::message("No space left on device");
      return ok_status();
    });
    StoredMessage a = message("imap", "i-inbox", "a");
    // The batch has three attachments with content, spread over two messages. Index 2 can only be
    // reached because the writer counts across the batch and not per message.
    a.attachments = {attachment("1.bin", "eins"), attachment("fern", "", 9)};
    StoredMessage b = message("jmap", "j-inbox", "b");
    b.attachments = {attachment("2.bin", "zwei"), attachment("3.bin", "drei")};
    auto r = store_messages(db(), {a, b}, blobs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "No space left on device");
    EXPECT_EQ(blob_files(), earlier_files);
    // The one message and the one attachment are those stored before the loop. The cases run in
    // the same database, so a leftover of one would show in this count from then on.
    EXPECT_EQ(count("messages"), "1");
    EXPECT_EQ(count("attachments"), "1");
  }
}

// The files a batch refers to are complete under their final names before its COMMIT; a
// failing COMMIT takes them away again.
StoreMessagesTest* commit_probe_test = nullptr;
// SQLite takes the hook as a plain function pointer, and such a function cannot capture anything.
// It finds the test and the place for its results through these two pointers, which are valid only
// while the test runs.
std::set<std::string>* commit_probe_files = nullptr;

TEST_F(StoreMessagesTest, BlobFilesAreInPlaceBeforeTheCommit) {
  std::set<std::string> at_commit;
  commit_probe_test = this;
  commit_probe_files = &at_commit;
  // Installs one of two hooks: 0 records the files and lets the commit go on, any other answer
  // refuses it. Installing a hook replaces the one before it.
  auto set_hook = [&](int answer) {
    ASSERT_TRUE(db().with_connection([answer](storage::Connection& c) -> Status {
                      sqlite3_commit_hook(
                          c.raw(),
                          answer == 0 ? +[](void*) {
                            for (const std::string& f : commit_probe_test->blob_files()) {
                              // Name and content go into one string, so a file that is there but
                              // incomplete differs as well. SQLite forbids using the connection
                              // inside a commit hook, so the comparison with the table waits until
                              // the store has returned.
                              commit_probe_files->insert(f + "=" + commit_probe_test->read_blob(f));
                            }
                            return 0;
                          }
                                      : +[](void*) { return 1; },
                          nullptr);
                      return ok_status();
                    }).ok());
  };
  set_hook(0);
  StoredMessage m = message("imap", "i-inbox", "c");
  // One short and one long attachment: with 100000 bytes, a file that had its name but not yet its
  // full content would show.
  m.attachments = {attachment("1.bin", "eins"), attachment("2.bin", std::string(100000, 'z'))};
  auto r = store_messages(db(), {m});
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::set<std::string> want;
  for (const std::string& p : column("SELECT blob_path FROM attachments ORDER BY file_name")) {
    want.insert(p + "=" + read_blob(p));
  }
  // Makes sure that two files are compared, since two empty sets would be equal too.
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(at_commit, want);

  set_hook(1);
  StoredMessage other = message("imap", "i-inbox", "d");
  other.attachments = {attachment("3.bin", "drei")};
  const std::set<std::string> before = blob_files();
  EXPECT_FALSE(store_messages(db(), {other}).ok());
  EXPECT_EQ(blob_files(), before);
  // The hook goes before the pointers are cleared, so that no commit can run a hook that follows a
  // null pointer.
  ASSERT_TRUE(db().with_connection([](storage::Connection& c) -> Status {
                    sqlite3_commit_hook(c.raw(), nullptr, nullptr);
                    return ok_status();
                  }).ok());
  commit_probe_test = nullptr;
  commit_probe_files = nullptr;
}

// Every (column, term) of the index with the messages it matches, by account, folder and
// remote uid: the index's whole searchable content, comparable across two stores.
std::map<std::string, std::set<std::string>> index_content(MailStoreFixture& f) {
  // The vocabulary table lists the terms for each column. It lives in the temp schema, so it
  // belongs to the connection and leaves the database file alone; IF NOT EXISTS allows a second
  // call on the same connection.
  f.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_terms USING fts5vocab(main, messages_fts_v3, "
         "col)");
  std::map<std::string, std::set<std::string>> out;
  const std::vector<std::string> columns = f.column("SELECT DISTINCT col FROM temp.fts_terms");
  for (const std::string& col : columns) {
    for (const std::string& term :
         f.column("SELECT DISTINCT term FROM temp.fts_terms WHERE col = '" + col + "'")) {
      // Tombstoned rows may still be counted by the vocabulary table; MATCH leaves them out.
      std::vector<std::string> hits = f.column(
          "SELECT m.account_id || '/' || m.folder_id || '/' || m.remote_uid FROM messages m "
          "WHERE m.rowid IN (SELECT rowid FROM messages_fts_v3 WHERE messages_fts_v3 MATCH '" +
          col + " : \"" + term + "\"')");
      // Keys have the form "text_body:theta". A term that survives only in deleted entries has no
      // hits and is left out, so two indexes with the same content but a different history compare
      // equal.
      if (!hits.empty()) out[col + ":" + term] = std::set<std::string>(hits.begin(), hits.end());
    }
  }
  return out;
}

// The full-text rows of a batch are written after all its other rows; the index must end up
// as when each record was written and indexed on its own, one after the other.
TEST_F(StoreMessagesTest, BatchIndexEqualsIndexingEachRecordOnItsOwn) {
  // The fixture cannot be created as it is, because gtest's TestBody is pure virtual. An empty
  // override gives a second, independent store inside one test.
  struct OtherStore : StoreMessagesTest {
    void TestBody() override {}
  };
  OtherStore one_by_one;
  // gtest calls SetUp only for the test it runs itself, so the second store needs the call by hand
  // before its first use.
  one_by_one.SetUp();

  std::vector<StoredMessage> earlier;
  StoredMessage m1 = message("imap", "i-inbox", "m1");
  m1.text_body = "alpha erstes";
  m1.attachments = {attachment("altbeleg.pdf", "alt"), attachment("zweitens.txt", "z")};
  earlier.push_back(m1);
  StoredMessage m2 = message("imap", "i-inbox", "m2");
  m2.text_body = "beta zweites";
  earlier.push_back(m2);
  StoredMessage m3 = message("jmap", "j-inbox", "m3");
  m3.text_body = "delta drittes";
  earlier.push_back(m3);
  StoredMessage m4 = message("jmap", "j-inbox", "m4");
  m4.text_body = "epsilon viertes";
  earlier.push_back(m4);

  std::vector<StoredMessage> batch;
  StoredMessage m1b = m1;  // new attachments replace (and delete) the old; the body stays
  m1b.text_body = "";
  m1b.attachments = {attachment("neubeleg.pdf", "neu")};
  batch.push_back(m1b);
  StoredMessage m2b = m2;  // a new body
  m2b.text_body = "gamma geändert";
  batch.push_back(m2b);
  StoredMessage n1 = message("imap", "i-other", "n1");
  n1.attachments = {attachment("bericht.docx", "docx"), attachment("fern.bin", "", 77)};
  batch.push_back(n1);
  StoredMessage n2 = message("jmap", "j-inbox", "n2");
  n2.text_body = "zeta erste fassung";
  batch.push_back(n2);
  StoredMessage m3b = m3;  // flags only: the index row is not rewritten
  m3b.text_body = "";
  m3b.is_read = true;
  batch.push_back(m3b);
  StoredMessage m4b = m4;  // moved to another folder by the account-wide uid, new body
  m4b.folder_id = "j-other";
  m4b.text_body = "eta verschoben";
  batch.push_back(m4b);
  StoredMessage n2b = n2;  // the same new message again later in the batch
  n2b.text_body = "theta zweite fassung";
  n2b.attachments = {attachment("anlage.odt", "odt")};
  batch.push_back(n2b);

  // Both stores start from the same messages, stored in the same way and order. The batch call
  // below is then the only difference between them.
  for (const StoredMessage& m : earlier) store_one(m);
  for (const StoredMessage& m : earlier) one_by_one.store_one(m);
  ASSERT_TRUE(store_messages(db(), batch).ok());
  for (const StoredMessage& m : batch) one_by_one.store_one(m);

  const auto batched = index_content(*this);
  EXPECT_EQ(batched, index_content(one_by_one));
  // The comparison covers the cases above, not an empty index.
  EXPECT_TRUE(batched.contains("attachment_names:neubeleg"));
  // The name of the replaced attachment must be gone, and so must "zeta", the body that the second
  // record of n2 overwrote within the same batch.
  EXPECT_FALSE(batched.contains("attachment_names:altbeleg"));
  EXPECT_FALSE(batched.contains("text_body:zeta"));
  EXPECT_EQ(batched.at("text_body:theta"), std::set<std::string>{"jmap/j-inbox/n2"});
  EXPECT_EQ(batched.at("text_body:alpha"), std::set<std::string>{"imap/i-inbox/m1"});
  // The entry carries the new folder, so the moved message was found by its uid and indexed with
  // its new body.
  EXPECT_EQ(batched.at("text_body:eta"), std::set<std::string>{"jmap/j-other/m4"});
}

// Records known to be new (an import's own uids) skip the lookups and get their index row
// from the record: what is stored must be what the lookup path stores for the same batch,
// rows, bodies, attachments, labels and index alike, also behind rows already stored.
TEST_F(StoreMessagesTest, RowsKnownToBeNewAreStoredAsTheLookupPathStoresThem) {
  struct OtherStore : StoreMessagesTest {
    void TestBody() override {}
  };
  OtherStore looked_up;
  // This store takes the lookup path for the same records and supplies the expected result.
  looked_up.SetUp();
  std::vector<StoredMessage> batch;
  for (int i = 0; i < 12; ++i) {
    StoredMessage m = message(i % 2 ? "imap" : "jmap", i % 2 ? "i-inbox" : "j-inbox",
                              "local-imp-" + std::to_string(i));
    m.subject = "Rechnung Nummer " + std::to_string(i);
    // The steps of 3 and 4 mix empty and filled fields: record 0 has no sender name and no body
    // but has attachments, record 4 has a name but no body, record 3 has a body but no name.
    m.from_name = i % 3 ? "Anna Ängström" : "";
    m.text_body = i % 4 ? "Grüße aus Köln, Teil " + std::to_string(i) : "";
    // Even records have a label with spaces around it, which both paths have to trim alike.
    m.labels = {"Importiert", i % 2 ? "Arbeit" : " Arbeit "};
    if (i % 3 == 0) {
      m.attachments = {attachment("beleg" + std::to_string(i) + ".pdf", "pdf"),
                       attachment("fern.bin", "", 77), attachment("notiz.txt", "txt")};
    }
    batch.push_back(m);
  }
  // A stored message in front, so that the new rows do not begin in an empty table.
  const StoredMessage earlier = message("imap", "i-inbox", "schon-da");
  store_one(earlier);
  looked_up.store_one(earlier);
  // The flag is the only thing that differs between the two calls; it is taken back before the
  // same records go to the other store.
  for (StoredMessage& m : batch) m.new_row = true;
  auto fresh = store_messages(db(), batch);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  for (StoredMessage& m : batch) m.new_row = false;
  ASSERT_TRUE(store_messages(looked_up.db(), batch).ok());
  for (const StoreResult& r : *fresh) EXPECT_TRUE(r.is_new);

  const auto batched = index_content(*this);
  EXPECT_EQ(batched, index_content(looked_up));
  EXPECT_TRUE(batched.contains("attachment_names:notiz"));
  // The index folds case and accents: "Ängström" is found under "angstrom".
  EXPECT_TRUE(batched.contains("from_name:angstrom"));
  // Ids and file paths differ between two stores, so the query leaves the ids out and asks of a
  // path only whether it is set. Sorting by remote uid puts the lines of both stores in the same
  // order.
  const char* rows =
      "SELECT group_concat(r, char(10)) FROM (SELECT m.account_id || '|' || m.folder_id || '|' || "
      "m.remote_uid || '|' || m.subject || '|' || m.from_name || '|' || m.to_addrs || '|' || "
      "m.snippet || '|' || m.labels_json || '|' || m.has_attachments || '|' || b.text_body || '|' || "
      "(SELECT group_concat(a.file_name || ':' || a.size_bytes || ':' || (length(a.blob_path) > 0), ',') "
      "FROM attachments a WHERE a.message_id = m.id) || '|' || "
      "(SELECT group_concat(l.label, ',') FROM message_labels l WHERE l.message_id = m.id) AS r "
      "FROM messages m JOIN message_bodies b ON b.message_id = m.id ORDER BY m.remote_uid)";
  EXPECT_EQ(one(rows), looked_up.one(rows));
  // Records 0, 3, 6 and 9 have attachments, two of them with content each, which makes 8 files.
  // The one without content gets no path.
  EXPECT_EQ(count("attachments WHERE length(blob_path) > 0"), "8");

  // A record that claims to be new but whose uid is stored fails its batch whole.
  StoredMessage again = batch[1];
  again.new_row = true;
  StoredMessage other = message("imap", "i-inbox", "local-imp-neu");
  other.new_row = true;
  other.attachments = {attachment("neu.txt", "neu")};
  const std::set<std::string> files = blob_files();
  // The valid record comes first, so its row and its file already exist in some form when the
  // second one fails. Both have to be undone: the count stays at 12 plus the earlier one.
  EXPECT_FALSE(store_messages(db(), {other, again}).ok());
  EXPECT_EQ(count("messages"), "13");
  EXPECT_EQ(blob_files(), files);
}

// A batch's attachment files land in one sub-directory of the blob folder, so that it has
// one directory to sync.
TEST_F(StoreMessagesTest, ABatchsFilesShareOneDirectory) {
  std::set<std::string> dirs_before;
  for (int round = 0; round < 3; ++round) {
    std::vector<StoredMessage> batch;
    for (int i = 0; i < 6; ++i) {
      // The rounds use the uids d0 to d5, d10 to d15 and d20 to d25. No record replaces an earlier
      // one, so no file disappears between rounds.
      StoredMessage m = message("imap", "i-inbox", "d" + std::to_string(round * 10 + i));
      m.attachments = {attachment("a.bin", "eins"), attachment("b.bin", "zwei")};
      batch.push_back(m);
    }
    const std::set<std::string> before = blob_files();
    ASSERT_TRUE(store_messages(db(), batch).ok());
    std::set<std::string> dirs;
    for (const std::string& f : blob_files()) {
      // Only the files of this round count; an earlier batch may have used another directory.
      if (before.contains(f)) continue;
      // A path begins with a directory name of two characters and a slash, so the first two
      // characters name the directory.
      ASSERT_EQ(f.find('/'), 2u) << f;
      dirs.insert(f.substr(0, 2));
    }
    EXPECT_EQ(dirs.size(), 1u);
  }
  // Three rounds of six messages with two files each make 36.
  EXPECT_EQ(count("attachments WHERE length(blob_path) > 0"), "36");
}

// A body whose HTML is only its text made HTML is stored as the text alone; the detail makes
// the HTML again. Stored row by stored row, the detail answers what it answered when the
// copy was stored, re-stores included, and rows stored with the copy read as before.
TEST_F(StoreMessagesTest, HtmlCopiesOfTextBodiesAreMadeWhenRead) {
  using Bodies = std::pair<std::string, std::string>;  // text, HTML of one record
  // Markup characters and both kinds of line ending make the HTML form clearly different from the
  // text, so mixing up the two would show.
  const std::string t1 = "Hallo <Welt> & du,\r\n\r\nbis bald.\n";
  const std::string t2 = "Zweite Fassung\nmit <b>";
  const std::string h1 = text_to_html_body(t1);
  const std::string h2 = text_to_html_body(t2);
  // The length has to be given: without it the constructor would stop at the leading NUL and make
  // an empty string. One NUL and the 8 characters after it make 9.
  const std::string nul_first = std::string("\0nach NUL", 9);
  struct Case {
    const char* name;
    std::vector<Bodies> stores;  // one record after the other, same uid
    bool stored_with_copy;       // the first store's row is rewritten as older versions kept it
    std::string stored_html;     // typeof and hex of message_bodies.html_body afterwards
    Bodies detail;               // textBody, htmlBody
  };
  // Builds the string that the query below gives for stored text: the type, a bar and the bytes in
  // capital hex digits, as SQLite's hex() writes them. "<p>" becomes "text|3C703E".
  const auto stored_text = [](const std::string& html) {
    std::string hex;
    // Read as unsigned, because a byte above 127 in a signed char would give a negative index into
    // the digits.
    for (unsigned char c : html) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return "text|" + hex;
  };
  // A blob of one zero byte stands for "make the HTML from the text". Real HTML is stored as text,
  // so the column type alone tells the two apart.
  const std::string mark = "blob|00";
  // The mark is valid only while the text it was made from stays. When t2 arrives without HTML
  // after t1 and h1, a kept mark would yield the HTML of t2 on reading, so h1 has to be written
  // out as text first. Two joined parts also keep their HTML, since the joined copies are not what
  // the joined text would give.
  const std::vector<Case> cases = {
      {"plain text", {{t1, h1}}, false, mark, {t1, h1}},
      {"plain text stored with the copy", {{t1, h1}}, true, stored_text(h1), {t1, h1}},
      {"text without HTML", {{t1, ""}}, false, "text|", {t1, ""}},
      {"an HTML part of its own", {{t1, "<p>Hallo</p>"}}, false, stored_text("<p>Hallo</p>"),
       {t1, "<p>Hallo</p>"}},
      {"two text parts", {{t1 + "\n" + t2, h1 + "\n" + h2}}, false, stored_text(h1 + "\n" + h2),
       {t1 + "\n" + t2, h1 + "\n" + h2}},
      {"text the upsert would not replace", {{nul_first, text_to_html_body(nul_first)}}, false,
       stored_text(text_to_html_body(nul_first)), {nul_first, text_to_html_body(nul_first)}},
      {"new text and its copy", {{t1, h1}, {t2, h2}}, false, mark, {t2, h2}},
      {"new text and its copy over a stored copy", {{t1, h1}, {t2, h2}}, true, mark, {t2, h2}},
      {"new text without HTML keeps the old text's copy", {{t1, h1}, {t2, ""}}, false,
       stored_text(h1), {t2, h1}},
      {"the same over a stored copy", {{t1, h1}, {t2, ""}}, true, stored_text(h1), {t2, h1}},
      {"no bodies keep the stored ones", {{t1, h1}, {"", ""}}, false, mark, {t1, h1}},
      {"an HTML part replaces the copy", {{t1, h1}, {t2, "<p>x</p>"}}, false, stored_text("<p>x</p>"),
       {t2, "<p>x</p>"}},
      {"a copy replaces an HTML part", {{t1, "<p>x</p>"}, {t2, h2}}, false, mark, {t2, h2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredMessage m = message("imap", "i-inbox", "html-" + std::to_string(++n));
    StoreResult stored;
    for (std::size_t i = 0; i < c.stores.size(); ++i) {
      m.text_body = c.stores[i].first;
      m.html_body = c.stores[i].second;
      stored = store_one(m);
      // Only the first store's row is rewritten, so a second store in the case meets a row that
      // still holds the full copy instead of the mark.
      if (i == 0 && c.stored_with_copy) {
        ASSERT_TRUE(db().with_connection([&](storage::Connection& conn) -> Status {
                          CV_ASSIGN_OR_RETURN(storage::Statement st,
                                              conn.prepare("UPDATE message_bodies SET html_body = ?2 "
                                                           "WHERE message_id = ?1"));
                          return st.bind_text(1, stored.message_id).bind_text(2, m.html_body).run();
                        }).ok());
      }
    }
    // Checks the stored form, and the detail below checks what a reader gets. Both are needed: a
    // copy stored in full would read correctly and still miss the saving.
    EXPECT_EQ(one("SELECT typeof(html_body) || '|' || hex(html_body) FROM message_bodies "
                  "WHERE message_id = '" + stored.message_id + "'"),
              c.stored_html);
    auto detail = load_message_detail(db(), stored.message_id);
    ASSERT_TRUE(detail.ok()) << detail.error().text();
    ASSERT_TRUE(detail->has_value());
    EXPECT_EQ((*detail)->text_body, c.detail.first);
    EXPECT_EQ((*detail)->html_body, c.detail.second);
  }
}

TEST_F(StoreMessagesTest, WritePathStatementsAreCompiledOncePerConnection) {
  store_one(message("imap", "i-inbox", "x1"));
  auto cached = [&] {
    std::size_t n = 0;
    EXPECT_TRUE(db().with_connection([&](storage::Connection& c) -> Status {
                      n = c.cached_statement_count();
                      return ok_status();
                    }).ok());
    return n;
  };
  const std::size_t after_first = cached();
  // A lower bound, so that the equality below cannot hold merely because nothing is cached at all.
  EXPECT_GE(after_first, 6u);
  store_one(message("imap", "i-inbox", "x2"));
  // The second message differs only in its values. If the count grew, some statement would carry a
  // value in its SQL text and be compiled anew for each message.
  EXPECT_EQ(cached(), after_first);
}

}  // namespace
}  // namespace corvane::mail
