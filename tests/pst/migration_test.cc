// The migration driver on a local account (no server): folder selection, targets,
// counters and progress cadence, skipping and hiding, cancel, the store's lock, the one
// migration at a time, and the selected-items copy.
#include "pst/migration.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

#include "hook_desktop.h"
#include "mail/folders.h"
#include "pst_fixture.h"
#include "pst_tree_builder.h"
#include "storage/database.h"
#include "storage/settings.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;
using json = nlohmann::ordered_json;

// A mail of this subject and body, everything else as the builder's defaults.
TestMail mail(std::string subject, std::string body, bool read = false, bool flagged = false) {
  TestMail m;
  m.subject = std::move(subject);
  m.body = std::move(body);
  m.read = read;
  m.flagged = flagged;
  return m;
}

// Path and depth are taken as given, not worked out from the parent, so the caller keeps them in
// step by hand: "B" below "Projekte/A" is passed with the path "Projekte/A/B" and depth 2.
PstFolderInfo folder_info(std::uint32_t nid, std::uint32_t parent_nid, std::string name,
                          std::string path, std::uint32_t depth) {
  PstFolderInfo f;
  f.nid = nid;
  f.parent_nid = parent_nid;
  f.name = std::move(name);
  f.path = std::move(path);
  f.depth = depth;
  return f;
}

// Starts from a fresh store with the one account 'acc'. A test writes and opens small archives,
// runs a migration through services_ and compares the returned counters, the progress events kept
// by desktop_ and the rows read back by SQL.
class PstMigrationTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so no test runs with a null db_.
  void SetUp() override {
    auto opened = storage::open_database_state(dir_ / "data");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    exec("INSERT INTO accounts (id, kind, display_name, email, imap_host) VALUES "
         "('acc', 'imap_smtp', 'n', 'me@example.org', 'localhost')");
    // Of the transfer services only the store is set, with no vault or sessions, so the tests look
    // for local rows, such as folders whose remote id begins with "local-pst-folder-".
    services_.transfer.db = db_;
    services_.pst = pst_;
    services_.desktop = &desktop_;
  }

  // The assertion leaves only this helper: after a failed statement the calling test is marked as
  // failed but still goes on to its next line.
  void exec(const std::string& sql) {
    ASSERT_TRUE(db_->with_connection([&](storage::Connection& c) { return c.exec(sql); }).ok());
  }
  // Returns the first column of each row as text, so a count comes back as "7", and a test that
  // needs two values joins them in SQL. A failing prepare or step leaves the lambda early; the
  // expectation below then fails and the rows read so far are returned.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    Status s = db_->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare(sql));
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) break;
        out.emplace_back(stmt.column_text(0));
      }
      return ok_status();
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    return out;
  }

  // Opens an archive of `folders` and `items`; returns its id.
  std::string open(const std::vector<TestFolder>& folders,
                   const std::vector<std::pair<std::uint32_t, TestMessage>>& items) {
    // The counter gives each archive a file of its own, which lets one test open several archives
    // with the same NIDs. The first is "a1.pst", a name the check of the preparing event relies
    // on.
    const auto path = dir_ / ("a" + std::to_string(++archives_) + ".pst");
    write_tree_archive(path, folders, items);
    auto info = open_pst_archive(*pst_, *db_, path);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // here and the test goes on with an empty id.
    EXPECT_TRUE(info.ok()) << error_text(info);
    return info.ok() ? info->id : "";
  }

  // Sets just the archive and the account. The root folder and the target parent keep their
  // defaults until a test sets them.
  PstFolderTreeRequest tree(const std::string& archive) {
    PstFolderTreeRequest r;
    r.archive_id = archive;
    r.target_account_id = "acc";
    return r;
  }

  // The events pile up over all runs of a test, so one that looks at a single later run clears
  // desktop_.progress first.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const json& p : desktop_.progress) out.push_back(p["phase"]);
    return out;
  }
  std::vector<std::uint64_t> done_counts() const {
    std::vector<std::uint64_t> out;
    for (const json& p : desktop_.progress) out.push_back(p["doneItems"]);
    return out;
  }

  // Members are destroyed in reverse order. The directory thus outlives the references to the
  // store in db_ and services_, and desktop_ outlives the raw pointer to it in services_; keep
  // this order.
  TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<PstState> pst_ = std::make_shared<PstState>();
  HookDesktop desktop_;
  PstMigrationServices services_;
  int archives_ = 0;
};

// Migrates one archive twice: the first run copies all items, the second finds them in the saved
// state and only skips. The folders hold 7, 1, 2 and 1 items, and the progress counts at the end
// depend on exactly these sizes and on the folder order.
TEST_F(PstMigrationTest, WholeArchiveBuildsTheTreeLocallyAndCountsEveryKind) {
  // An existing inbox takes the archive's inbox; the rest is created (no secret: locally).
  exec("INSERT INTO folders (id, account_id, remote_id, name, special_use, sort_order) VALUES "
       "('f-inbox', 'acc', 'INBOX', 'Posteingang', 'inbox', 1)");
  const std::vector<TestFolder> folders = {
      {folder_nid(1), kIpmSubtree, "Posteingang"},
      {folder_nid(2), folder_nid(1), "Projekte"},
      {folder_nid(3), kIpmSubtree, "Kontakte", "IPF.Contact"},
      {folder_nid(4), folder_nid(3), "Post im Adressbuch"},
  };
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < 7; ++i) {
    items.push_back({folder_nid(1), test_mail(message_nid(i), mail("Mail " + std::to_string(i), "x"))});
  }
  items.push_back({folder_nid(2), test_mail(message_nid(20), mail("Projekt", "y", true, true))});
  items.push_back({folder_nid(3), test_contact(message_nid(30), "Anna", "anna@example.org")});
  // Mail among the contacts gets a mail folder of the contacts folder's name.
  items.push_back({folder_nid(3), test_mail(message_nid(31), mail("Verirrt", "z"))});
  items.push_back({folder_nid(4), test_mail(message_nid(40), mail("Unten", "w"))});
  const std::string id = open(folders, items);

  auto r = migrate_pst_folder_tree(services_, tree(id));
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->phase, "done");
  // 7 + 1 + 2 + 1 = 11. The kind is counted by item and not by folder, so the stray mail in the
  // contacts folder makes ten mails and leaves one contact.
  EXPECT_EQ(r->total_items, 11u);
  EXPECT_EQ(r->done_items, 11u);
  EXPECT_EQ(r->emails, 10u);
  EXPECT_EQ(r->contacts, 1u);
  EXPECT_EQ(r->errors, 0u) << r->last_error.value_or("");
  EXPECT_FALSE(r->last_error.has_value());

  EXPECT_EQ(column("SELECT count(*) FROM messages WHERE folder_id = 'f-inbox'"),
            std::vector<std::string>{"7"});
  // Subfolders sit below their parent's remote id; created rows are local-only ones.
  EXPECT_EQ(column("SELECT name || '|' || coalesce(parent_remote_id, '-') FROM folders "
                   "WHERE remote_id LIKE 'local-pst-folder-%' ORDER BY name"),
            (std::vector<std::string>{"Kontakte|-", "Post im Adressbuch|-", "Projekte|INBOX"}));
  EXPECT_EQ(column("SELECT f.name FROM messages m JOIN folders f ON f.id = m.folder_id "
                   "WHERE m.subject = 'Verirrt'"),
            std::vector<std::string>{"Kontakte"});
  // In SQL || joins text, so two set flags read "11"; a lost flag mark would read "10", a lost
  // read mark "01".
  EXPECT_EQ(column("SELECT is_read || is_flagged FROM messages WHERE subject = 'Projekt'"),
            std::vector<std::string>{"11"});
  EXPECT_EQ(column("SELECT count(*) FROM contacts WHERE account_id = 'acc'"),
            std::vector<std::string>{"1"});
  // The uid of a local copy follows from the archive's id and the item's NID, so the test can work
  // it out again. The archive's id in it keeps equal NIDs of two archives apart.
  EXPECT_EQ(column("SELECT remote_uid FROM messages WHERE subject = 'Mail 0'"),
            std::vector<std::string>{pst_local_mail_uid(id, message_nid(0))});

  // preparing, one "migrating" per folder start, every 5th item and the last, done.
  EXPECT_EQ(phases().front(), "preparing");
  EXPECT_EQ(phases().back(), "done");
  EXPECT_EQ(desktop_.progress.front()["currentFolder"], "a1.pst");
  const std::vector<std::string> seen = phases();
  // Four folder starts, then items 5 and 10, then item 11 as the last one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "migrating"), 4 + 2 + 1);
  EXPECT_EQ(desktop_.mail_updated, 1);
  // The last event has to carry the very counters the call returns. The texts are compared, so the
  // order of the keys counts as well.
  EXPECT_EQ(desktop_.progress.back().dump(), migration_progress_to_json(*r).dump());

  // Everything is skipped the second time; no folder is created again.
  const auto folders_before = column("SELECT count(*) FROM folders");
  desktop_.progress.clear();
  auto again = migrate_pst_folder_tree(services_, tree(id));
  ASSERT_TRUE(again.ok());
  // Skipped items still move doneItems forward, which is why the counts below reach 11 although
  // nothing is copied.
  EXPECT_EQ(again->skipped, 11u);
  EXPECT_EQ(again->emails + again->contacts, 0u);
  EXPECT_EQ(column("SELECT count(*) FROM folders"), folders_before);
  EXPECT_EQ(column("SELECT count(*) FROM messages"), std::vector<std::string>{"10"});
  // While skipping, progress comes every 10th item and with the last.
  std::vector<std::uint64_t> want = {0, 0, 7, 8, 10, 10, 11, 11};
  // The two zeros are "preparing" and the start of the first folder; 7 and 8 are the starts of the
  // second and third. Item 10 is the last of the third folder, so its event comes just before the
  // fourth folder's start, also at 10. The final pair is the last item and "done". There is no
  // event at 5, unlike in the copying run.
  EXPECT_EQ(done_counts(), want);
}

// Checks the selection on a hand-made list first, then three requests that cannot be carried out
// and must come back as errors: an unknown root folder, an unknown account and an archive that is
// not open.
TEST_F(PstMigrationTest, SelectionRootSubfoldersAndNoFolder) {
  // "Projekte2" begins with the text "Projekte" but is its sibling, so comparing bare path
  // prefixes would wrongly select folder 3. "B" is a grandchild and shows that the selection goes
  // deeper than one level.
  const std::vector<PstFolderInfo> list = {
      folder_info(1, 0, "Projekte", "Projekte", 0), folder_info(2, 1, "A", "Projekte/A", 1),
      folder_info(3, 0, "Projekte2", "Projekte2", 0), folder_info(4, 2, "B", "Projekte/A/B", 2)};
  auto nids = [](const std::vector<PstFolderInfo>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& f : v) out.push_back(f.nid);
    return out;
  };
  // Without a root the subfolder flag has no effect: the whole list is selected even with false.
  EXPECT_EQ(nids(select_pst_folders(list, std::nullopt, false)), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(nids(select_pst_folders(list, 1, true)), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(nids(select_pst_folders(list, 1, false)), (std::vector<std::uint32_t>{1}));
  // An unknown root selects nothing; it must not fall back to the whole list.
  EXPECT_TRUE(select_pst_folders(list, 9, true).empty());

  const std::string id = open({{folder_nid(1), kIpmSubtree, "Posteingang"}}, {});
  PstFolderTreeRequest r = tree(id);
  r.root_folder_nid = 12345;
  auto none = migrate_pst_folder_tree(services_, r);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Keine PST-Ordner zur Übertragung gefunden.");
  EXPECT_TRUE(desktop_.progress.empty());
  // The running flag has to be cleared on the error path too, or every later migration on this
  // state would be refused.
  EXPECT_FALSE(pst_->migration_running.load());

  r = tree(id);
  r.target_account_id = "nobody";
  auto no_account = migrate_pst_folder_tree(services_, r);
  ASSERT_FALSE(no_account.ok());
  EXPECT_EQ(no_account.error().text(true), "Zielkonto nicht gefunden.");
  EXPECT_EQ(no_account.error().text(false), "Target account not found.");
  r = tree("pst-0000000000000000");
  auto closed = migrate_pst_folder_tree(services_, r);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "PST-Archiv ist nicht geöffnet.");
}

TEST_F(PstMigrationTest, TargetParentOfAnotherAccountCountsAsNone) {
  exec("INSERT INTO accounts (id, kind, display_name, email) VALUES ('other', 'demo', 'o', 'o@x')");
  exec("INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES "
       "('f-mine', 'acc', 'Archiv', 'Archiv', 'custom'), "
       "('f-other', 'other', 'Fremd', 'Fremd', 'custom')");
  const std::string id = open({{folder_nid(1), kIpmSubtree, "Alt"}},
                              {{folder_nid(1), test_mail(message_nid(1), mail("s", "b"))}});
  // The foreign parent is no error. The run succeeds and "Alt" lands at the top level, its empty
  // parent shown as "-" by coalesce.
  PstFolderTreeRequest r = tree(id);
  r.target_parent_folder_id = "f-other";
  ASSERT_TRUE(migrate_pst_folder_tree(services_, r).ok());
  EXPECT_EQ(column("SELECT coalesce(parent_remote_id, '-') FROM folders WHERE name = 'Alt'"),
            std::vector<std::string>{"-"});

  // With a parent of its own the folder goes below it; an existing child of the same
  // plain name (any ASCII case) is reused.
  exec("INSERT INTO folders (id, account_id, remote_id, parent_remote_id, name, special_use) "
       "VALUES ('f-child', 'acc', 'Archiv.neu', 'Archiv', 'NEU', 'custom')");
  // The second archive uses message_nid(1) again, so its mail has the subject "s2" to be told from
  // the first one.
  const std::string id2 = open({{folder_nid(1), kIpmSubtree, "neu"}},
                               {{folder_nid(1), test_mail(message_nid(1), mail("s2", "b"))}});
  r = tree(id2);
  r.target_parent_folder_id = "f-mine";
  ASSERT_TRUE(migrate_pst_folder_tree(services_, r).ok());
  EXPECT_EQ(column("SELECT folder_id FROM messages WHERE subject = 's2'"),
            std::vector<std::string>{"f-child"});
}

// Four runs share one store, ended by a cancel, by finishing, by the lock and by the caller's
// stop, and each builds on the rows before it: 10 mails, then 30, still 30 after the lock, then
// 45. Moving a part changes the counts expected after it.
TEST_F(PstMigrationTest, CancelLockAndOneAtATime) {
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < 30; ++i) {
    items.push_back({folder_nid(1), test_mail(message_nid(i), mail("m" + std::to_string(i), "b"))});
  }
  const std::string id = open({{folder_nid(1), kIpmSubtree, "Alt"}}, items);

  // A second migration while the first runs is refused and leaves it running; a cancel
  // after 10 items ends it before the 11th.
  std::optional<Error> refused;
  desktop_.on_progress = [&](const json& p) {
    // The second request is made from inside the first run's progress callback, so it has to be
    // refused at once; waiting for the first run would hang. Once refused is set, no further
    // attempt is made.
    if (p["phase"] == "migrating" && !refused) {
      PstItemsRequest second;
      second.archive_id = id;
      second.target_account_id = "acc";
      auto r = migrate_pst_items(services_, second);
      // Should the second request be accepted, this text makes the comparison below fail with a
      // readable message.
      refused = r.ok() ? Error::message("<ok>") : r.error();
    }
    // Works only because 10 is a count that is reported: while copying, events come at every fifth
    // item, so a number such as 12 would never be seen here.
    if (p["doneItems"] == 10) cancel_pst_migration(*pst_);
  };
  auto r = migrate_pst_folder_tree(services_, tree(id));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text(), "Es läuft bereits eine PST-Migration. Bitte warten oder zuerst abbrechen.");
  EXPECT_EQ(r->phase, "cancelled");
  EXPECT_EQ(r->done_items, 10u);
  EXPECT_EQ(r->emails, 10u);  // the batch was stored before the end
  EXPECT_EQ(phases().back(), "cancelled");
  EXPECT_EQ(desktop_.mail_updated, 1);
  EXPECT_FALSE(pst_->migration_running.load());
  EXPECT_EQ(load_archive_migration_state(*db_, id).migrated.size(), 10u);

  // The next run resumes: the ten are skipped, the rest copied; the old cancel request
  // was forgotten when it began.
  cancel_pst_migration(*pst_);
  // The old callback would cancel again, since the resumed run also reports 10 while it skips.
  desktop_.on_progress = nullptr;
  auto resumed = migrate_pst_folder_tree(services_, tree(id));
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->phase, "done");
  EXPECT_EQ(resumed->skipped, 10u);
  EXPECT_EQ(resumed->emails, 20u);
  EXPECT_EQ(column("SELECT count(*) FROM messages"), std::vector<std::string>{"30"});

  // Locking the store mid-run ends it at once with the lock text and stores nothing more.
  const std::string id2 = open({{folder_nid(1), kIpmSubtree, "Neu"}}, items);
  desktop_.progress.clear();
  desktop_.on_progress = [&](const json& p) {
    if (p["doneItems"] == 5) db_->locked.store(true);
  };
  auto locked = migrate_pst_folder_tree(services_, tree(id2));
  // The store must be unlocked before the checks, which read rows and the saved state from it.
  db_->locked.store(false);
  ASSERT_TRUE(locked.ok());
  EXPECT_EQ(locked->phase, "cancelled");
  EXPECT_EQ(locked->done_items, 5u);
  EXPECT_EQ(locked->last_error.value_or(""), storage::kDbLockedText);
  // The five items done were still waiting in the batch, which a locked store can no longer take.
  // None of them may therefore be remembered as migrated, or the next run would skip mails that
  // were never stored.
  EXPECT_EQ(column("SELECT count(*) FROM messages"), std::vector<std::string>{"30"});
  EXPECT_TRUE(load_archive_migration_state(*db_, id2).migrated.empty());
  EXPECT_FALSE(pst_->migration_running.load());

  // The caller's stop (the program quits) ends it as a cancel does: what was copied is
  // stored and remembered, and no item counts as failed.
  const std::string id3 = open({{folder_nid(1), kIpmSubtree, "Beenden"}}, items);
  std::stop_source quit;
  services_.transfer.stop = quit.get_token();
  desktop_.progress.clear();
  desktop_.on_progress = [&](const json& p) {
    if (p["doneItems"] == 15) quit.request_stop();
  };
  auto stopped = migrate_pst_folder_tree(services_, tree(id3));
  // Puts back a token that can never be stopped; the requested one would end any later run of this
  // fixture.
  services_.transfer.stop = {};
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->phase, "cancelled");
  EXPECT_EQ(stopped->done_items, 15u);
  EXPECT_EQ(stopped->errors, 0u);
  EXPECT_FALSE(stopped->last_error.has_value()) << *stopped->last_error;
  EXPECT_EQ(phases().back(), "cancelled");
  EXPECT_EQ(load_archive_migration_state(*db_, id3).migrated.size(), 15u);
  // 30 + 15: these mails have the same NIDs as those of the first archive and still get rows of
  // their own.
  EXPECT_EQ(column("SELECT count(*) FROM messages"), std::vector<std::string>{"45"});
  EXPECT_FALSE(pst_->migration_running.load());
}

// Goes through the copy of single items: a NID that does not exist, a repeated one, an empty list
// and an account that cannot take the items.
TEST_F(PstMigrationTest, SelectedItemsIntoTheInboxHiddenByDefault) {
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < 3; ++i) {
    items.push_back({folder_nid(1), test_mail(message_nid(i), mail("m" + std::to_string(i), "b"))});
  }
  const std::string id = open({{folder_nid(1), kIpmSubtree, "Alt"}}, items);
  PstItemsRequest r;
  r.archive_id = id;
  r.target_account_id = "acc";
  r.item_nids = {message_nid(0), message_nid(2), 0x7777};  // the last is no item
  auto done = migrate_pst_items(services_, r);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->phase, "done");
  EXPECT_EQ(done->current_folder, "Ausgewählte Elemente");
  EXPECT_EQ(done->total_items, 3u);
  // The unknown NID counts towards the total and as an error, but does not stop the run or keep it
  // from ending as "done".
  EXPECT_EQ(done->emails, 2u);
  EXPECT_EQ(done->errors, 1u);
  EXPECT_TRUE(done->last_error.has_value());
  // The start, the last item and the end; three items are too few for an event in between.
  EXPECT_EQ(phases(), (std::vector<std::string>{"migrating", "migrating", "done"}));
  // No inbox row: "Posteingang" with remote id INBOX is made.
  EXPECT_EQ(column("SELECT name || '|' || special_use FROM folders WHERE remote_id = 'INBOX'"),
            std::vector<std::string>{"Posteingang|inbox"});
  const ArchiveMigrationState s = load_archive_migration_state(*db_, id);
  EXPECT_EQ(s.migrated, (std::unordered_set<std::uint32_t>{message_nid(0), message_nid(2)}));
  // The request leaves the hiding option alone, so each copied item is hidden as well; the unknown
  // NID is in neither set.
  EXPECT_EQ(s.hidden, s.migrated);

  // An item listed twice counts and is copied once.
  desktop_.progress.clear();
  r.item_nids = {message_nid(1), message_nid(1), message_nid(0)};
  auto twice = migrate_pst_items(services_, r);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->total_items, 2u);
  EXPECT_EQ(twice->done_items, 2u);
  // Item 0 was already copied above and is copied again. Unlike the folder migration, an explicit
  // selection does not skip what is marked as migrated, so items 1 and 0 give two mails.
  EXPECT_EQ(twice->emails, 2u);
  EXPECT_EQ(twice->errors, 0u);

  // An empty selection still reports its start and end.
  desktop_.progress.clear();
  r.item_nids.clear();
  auto empty = migrate_pst_items(services_, r);
  ASSERT_TRUE(empty.ok());
  // With no items there is no event for a last one, which leaves the start and the end.
  EXPECT_EQ(phases(), (std::vector<std::string>{"migrating", "done"}));

  // A JMAP account without an inbox is refused before anything is copied.
  exec("INSERT INTO accounts (id, kind, display_name, email) VALUES ('jm', 'jmap', 'j', 'j@x')");
  r.target_account_id = "jm";
  r.item_nids = {message_nid(1)};
  // For 'acc' a missing inbox was simply created; here the call fails and must not leave a folder
  // row behind.
  auto refused = migrate_pst_items(services_, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(false),
            "The target account has no inbox yet. Please synchronise the account first.");
  EXPECT_EQ(column("SELECT count(*) FROM folders WHERE account_id = 'jm'"),
            std::vector<std::string>{"0"});
}

// The mail is copied before the state is saved, so a failing save does not turn the run into an
// error: it ends as "done" and the failure shows only in last_error.
TEST_F(PstMigrationTest, FailedStateSaveIsReported) {
  const std::string id = open({{folder_nid(1), kIpmSubtree, "Alt"}},
                              {{folder_nid(1), test_mail(message_nid(1), mail("s", "b"))}});
  // A trigger makes every write of this archive's state fail.
  exec("CREATE TRIGGER no_state BEFORE INSERT ON kv_settings WHEN NEW.key LIKE 'pst_mig_%' "
       "BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
  auto r = migrate_pst_folder_tree(services_, tree(id));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->phase, "done");
  ASSERT_TRUE(r->last_error.has_value());
  // Only the beginning is compared, as the store's own error text follows it.
  EXPECT_EQ(r->last_error->rfind("Migrationsstatus konnte nicht gespeichert werden: ", 0), 0u)
      << *r->last_error;
}

// Feeds stored texts of several shapes to load_sent_journal and checks which NIDs come out as sent
// and as pending, then saves the result and loads it again.
TEST_F(PstMigrationTest, SentRecordKeepsEveryMessageOnItsWay) {
  using Sent = std::vector<std::uint32_t>;
  struct Case {
    std::string name, value;
    Sent want_sent, want_pending;
  };
  // An entry is an array that starts with the NID. "pending" may be a list of such entries, one
  // bare entry as in the older record, or null. A damaged entry such as ["x"] costs only itself: 5
  // beside it is kept. A text that is no object gives an empty journal.
  const std::vector<Case> cases = {
      {"several on their way", R"({"accountId":"acc","sent":[[1,"f","INBOX","7"]],"pending":[[2,"f","INBOX",""],[3,"f","INBOX",""]]})",
       {1}, {2, 3}},
      {"an older record with one entry", R"({"accountId":"acc","sent":[],"pending":[4,"f","INBOX",""]})", {}, {4}},
      {"none on the way", R"({"accountId":"acc","sent":[],"pending":null})", {}, {}},
      {"an unreadable entry is dropped alone", R"({"accountId":"acc","sent":[],"pending":[[5,"f","INBOX",""],["x"]]})",
       {}, {5}},
      {"not a record", "[]", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same key, so each one replaces what the case before it saved.
    ASSERT_TRUE(storage::put_setting(*db_, sent_journal_key("ar"), c.value).ok());
    const PstSentJournal j = load_sent_journal(*db_, "ar");
    Sent sent, pending;
    for (const auto& m : j.sent) sent.push_back(m.nid);
    for (const auto& m : j.pending) pending.push_back(m.nid);
    EXPECT_EQ(sent, c.want_sent);
    EXPECT_EQ(pending, c.want_pending);
    // Written back, it reads the same.
    ASSERT_TRUE(save_sent_journal(*db_, "ar", j).ok());
    const PstSentJournal again = load_sent_journal(*db_, "ar");
    EXPECT_EQ(again.sent.size(), j.sent.size());
    // Fatal on purpose: the loop below indexes both lists by the length of the first.
    ASSERT_EQ(again.pending.size(), j.pending.size());
    for (std::size_t i = 0; i < j.pending.size(); ++i) EXPECT_EQ(again.pending[i].nid, j.pending[i].nid);
  }
}

}  // namespace
}  // namespace corvane::pst
