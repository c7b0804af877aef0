/*
 * Tests the registry of open PST archives and what is built on it: the remembered list of files,
 * the open dialog, listing with search and paging, item detail, saving attachments and the stored
 * migration state. The fixture gives each test its own folder, settings database, registry and
 * manual clock. Archives are written into that folder and opened, and the id this returns is what
 * the listing, detail and save calls take. A second PstState on the same database plays a restart.
 * The paging and parsing tests call their functions directly, without an archive.
 */
#include "pst/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "pst/attachment_save.h"
#include "pst/detail.h"
#include "pst/listing.h"
#include "pst/migration_state.h"
#include "pst_archive_builder.h"
#include "pst_fixture.h"
#include "storage/database.h"
#include "support/recording_desktop.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

// Leaves the query, offset, limit and hidden switch at their defaults; tests that need others set
// them on the result.
PstItemListRequest request_for(const std::string& archive_id, std::uint32_t folder_nid) {
  PstItemListRequest r;
  r.archive_id = archive_id;
  r.folder_nid = folder_nid;
  return r;
}

// GoogleTest builds a new fixture object for each test, so no open archive or setting carries
// over. Members are destroyed in reverse order, so the registry and the database handle go before
// dir_, the folder their files lie in.
class PstRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Items without a time are dated by this clock, so the tests can expect kPstClockTime exactly.
    set_pst_test_time(clock_);
    auto opened = storage::open_database_state(dir_ / "data");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
  }
  std::string stored() {
    auto v = storage::get_setting(*db_, kMountedArchivesKey);
    return v.ok() && *v ? **v : "<none>";
  }
  // Writes the archive and returns its path without opening it. With `rows` null the archive gets
  // no contents table, and a listing has to read the items themselves.
  std::filesystem::path archive_file(const std::string& name, const std::vector<TestMessage>& messages = {},
                                     const std::vector<TestContentRow>* rows = nullptr) {
    write_test_archive(dir_ / name, messages, TestNamedProps(), rows);
    return dir_ / name;
  }
  TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  PstState state_;
  runtime::ManualClock clock_;
};

TEST_F(PstRegistryTest, OpenListCloseAndPersistedList) {
  // The names are chosen so that neither opening order (b, A, Z, ä) nor byte order, which puts
  // "Z.pst" before "b.pst", gives the expected listing.
  const auto b = archive_file("b.pst"), a = archive_file("A.pst"), z = archive_file("Z.pst"),
             u = archive_file("ä.pst");
  for (const auto& p : {b, a, z, u}) ASSERT_TRUE(open_pst_archive(state_, *db_, p).ok());
  // Opening the same file again keeps one entry and one record.
  auto again = open_pst_archive(state_, *db_, b);
  ASSERT_TRUE(again.ok());
  std::vector<std::string> names;
  for (const PstArchiveInfo& i : list_open_archive_infos(state_)) names.push_back(i.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.pst", "b.pst", "Z.pst", "ä.pst"}));
  EXPECT_EQ(load_mounted_archives(*db_).size(), 4u);
  // The stored list keeps the order of opening; only the listing is sorted by name.
  EXPECT_EQ(load_mounted_archives(*db_)[0].path, b.string());

  // A restart: a fresh registry re-opens every remembered file at the first listing, and a
  // file moved away stays remembered.
  std::filesystem::rename(z, dir_ / "moved.pst");
  // Shares only the database with state_. Three archives open because Z.pst is away, yet its
  // record survives, and the later listing on the same registry finds the file again. Re-opening
  // is therefore tried at later listings too, not just at the first.
  PstState restarted;
  EXPECT_EQ(list_pst_archives(restarted, *db_).size(), 3u);
  EXPECT_EQ(load_mounted_archives(*db_).size(), 4u);
  std::filesystem::rename(dir_ / "moved.pst", z);
  EXPECT_EQ(list_pst_archives(restarted, *db_).size(), 4u);

  // The id came from the first registry and still fits the restarted one, as it is derived from
  // the file's path.
  close_pst_archive(restarted, *db_, again->id);
  EXPECT_EQ(list_pst_archives(restarted, *db_).size(), 3u);
  EXPECT_EQ(error_text(find_open_archive(restarted, again->id)), "PST-Archiv ist nicht geöffnet.");
  // Closing an id that was never open rewrites the list unchanged.
  const std::string before = stored();
  close_pst_archive(restarted, *db_, "pst-nothing");
  EXPECT_EQ(stored(), before);
}

TEST_F(PstRegistryTest, DamagedOrOddPersistedValues) {
  const auto a = archive_file("a.pst");
  const std::string id = pst_archive_id(a);
  struct Case {
    std::string name, value;
    std::size_t want;
  };
  // The paths are put into the JSON unescaped, so the temporary folder's name must hold no quote
  // or backslash. A record may be an object or an [id, path] pair, but one incomplete record makes
  // the whole list count as empty, even with a good record before it.
  const std::vector<Case> cases = {
      {"not JSON", "{oops", 0},
      {"records as pairs", "[[\"" + id + "\",\"" + a.string() + "\"]]", 1},
      {"one record without a path spoils the list", "[{\"id\":\"" + id + "\",\"path\":\"" + a.string() +
                                                        "\"},{\"id\":\"x\"}]", 0},
      {"extra keys are ignored", "[{\"id\":\"" + id + "\",\"path\":\"" + a.string() + "\",\"x\":1}]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(storage::put_setting(*db_, kMountedArchivesKey, c.value).ok());
    // A new registry per case, because an archive opened in one case would still be listed in the
    // next.
    PstState fresh;
    EXPECT_EQ(list_pst_archives(fresh, *db_).size(), c.want);
  }
  // Opening a file while the stored value is unreadable starts a new list with just that file. The
  // comparison is exact, so key order and the absence of spaces count.
  ASSERT_TRUE(storage::put_setting(*db_, kMountedArchivesKey, "{oops").ok());
  ASSERT_TRUE(open_pst_archive(state_, *db_, a).ok());
  EXPECT_EQ(stored(), "[{\"id\":\"" + id + "\",\"path\":\"" + a.string() + "\"}]");
}

// All records share one setting, so each open or close must read, change and write it as one step.
// Otherwise two threads could both read [f0] and write [f0,f1] and [f0,f2], and the later write
// would drop a record.
TEST_F(PstRegistryTest, ConcurrentOpensAndClosesLoseNoRecord) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(archive_file("f" + std::to_string(i) + ".pst"));
  // Opened before the threads start, so the concurrent close has a real record to remove.
  ASSERT_TRUE(open_pst_archive(state_, *db_, files[0]).ok());
  const std::string closed = pst_archive_id(files[0]);
  std::vector<std::thread> threads;
  for (int i = 1; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. A failed ASSERT
    // leaves only this lambda.
    threads.emplace_back([&, i] { ASSERT_TRUE(open_pst_archive(state_, *db_, files[i]).ok()); });
  }
  threads.emplace_back([&] { close_pst_archive(state_, *db_, closed); });
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  // Collected in a set because the order of the records depends on how the threads were scheduled.
  for (const PersistedPstRecord& r : load_mounted_archives(*db_)) ids.insert(r.id);
  for (int i = 1; i < 8; ++i) EXPECT_TRUE(ids.count(pst_archive_id(files[i]))) << i;
  EXPECT_EQ(ids.count(closed), 0u);
}

TEST_F(PstRegistryTest, PickingFromTheDialog) {
  corvane::testing::RecordingDesktop desktop;
  // No answer was queued, so the dialog counts as cancelled: a successful result without an
  // archive, and nothing stored. The last argument picks the German (true) or English (false)
  // title.
  auto cancelled = pick_and_open_pst_archive(state_, *db_, desktop, true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(stored(), "<none>");
  ASSERT_EQ(desktop.dialogs().size(), 1u);
  EXPECT_EQ(desktop.dialogs()[0].title, "Outlook-Datendatei öffnen (.pst / .ost)");
  EXPECT_EQ(desktop.dialogs()[0].filters[0].name, "Outlook PST/OST-Archiv");
  EXPECT_EQ(desktop.dialogs()[0].filters[0].extensions, (std::vector<std::string>{"pst", "ost"}));
  desktop.answer_next_dialog(std::vector<std::string>{(dir_ / "missing.pst").string()});
  auto missing = pick_and_open_pst_archive(state_, *db_, desktop, false);
  // Only the start of the message is compared, as the rest depends on the cause of the failure. It
  // is German even though the call asked for the English dialog.
  EXPECT_EQ(error_text(missing).rfind("PST-Datei konnte nicht geöffnet werden: ", 0), 0u) << error_text(missing);
  desktop.answer_next_dialog(std::vector<std::string>{archive_file("ok.pst").string()});
  auto opened = pick_and_open_pst_archive(state_, *db_, desktop, false);
  ASSERT_TRUE(opened.ok() && opened->has_value());
  EXPECT_EQ((**opened).display_name, "Testarchiv");
  // Index 2 because the cancelled call and the one with the missing file each recorded a dialog
  // before.
  EXPECT_EQ(desktop.dialogs()[2].title, "Open Outlook Data File (.pst / .ost)");
}

TEST_F(PstRegistryTest, ListingPagesSearchHiddenAndCompletion) {
  std::vector<TestMessage> messages;
  std::vector<TestContentRow> rows;
  // The dates repeat in threes: items 2 and 5 are the newest, then 1 and 4, then 0 and 3. Each
  // pair tests how equal dates are ordered. NIDs step by 0x20 to keep the message type 4 in their
  // low five bits.
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint32_t nid = 0x200024 + 0x20 * i;
    TestMessage m{nid, {{0x0037, kPtUnicode, text_value("Betreff " + std::to_string(i))},
                        {0x0C1A, kPtUnicode, text_value("Absender " + std::to_string(i))}},
                   {},
                   {}};
    messages.push_back(m);
    // Row 2 has no subject and no sender column: completed on its page.
    rows.push_back({nid, filetime_of(1700000000 + 100 * (i % 3)), i == 2 ? "" : "Betreff " + std::to_string(i),
                    i == 1 ? 0x11 : 0});
  }
  rows.push_back(rows[0]);                           // a row id twice
  rows.push_back({0x8042, filetime_of(1), "folder", 0});  // not a message
  const auto path = archive_file("l.pst", messages, &rows);
  auto info = open_pst_archive(state_, *db_, path);
  ASSERT_TRUE(info.ok()) << error_text(info);
  ArchiveMigrationState mig;
  // Item 5 is both hidden and migrated, so the later search can check that showing a hidden item
  // keeps its migrated mark.
  mig.hidden = {0x200024 + 0x20 * 5};
  mig.migrated = {0x200024 + 0x20 * 4, 0x200024 + 0x20 * 5};
  ASSERT_TRUE(save_archive_migration_state(*db_, info->id, mig).ok());

  PstItemListRequest req = request_for(info->id, 0x8042);
  auto page = list_pst_items(state_, *db_, req, clock_);
  ASSERT_TRUE(page.ok()) << error_text(page);
  // Eight rows less the repeated one, the folder and the hidden item leave five.
  EXPECT_EQ(page->total, 5u);
  std::vector<std::string> titles;
  for (const PstItemSummary& s : page->items) titles.push_back(s.title);
  // Newest first, equal dates in table order; the hidden item is left out.
  EXPECT_EQ(titles, (std::vector<std::string>{"Betreff 2", "Betreff 1", "Betreff 4", "Betreff 0", "Betreff 3"}));
  EXPECT_EQ(page->items[0].subtitle, "Absender 2");  // completed from the item
  EXPECT_TRUE(page->items[1].is_read);
  EXPECT_TRUE(page->items[1].has_attachments);
  EXPECT_TRUE(page->items[2].migrated);
  // Item 2 has 1700000000 + 200 seconds; 1700000000 is 22:13:20, so 22:16:40.
  EXPECT_EQ(page->items[0].date_utc, "2023-11-14T22:16:40+00:00");

  req.show_hidden = true;
  // The search ignores case and outer spaces. It needs show_hidden, since the only match is the
  // hidden item.
  req.query = "  BETREFF 5 ";
  page = list_pst_items(state_, *db_, req, clock_);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->total, 1u);
  EXPECT_TRUE(page->items[0].migrated);

  req.query = "";
  // A limit of 0 is raised to 1, so the page holds one item, while the total still counts all six.
  req.limit = 0;
  req.offset = 1;
  page = list_pst_items(state_, *db_, req, clock_);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 6u);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].title, "Betreff 5");  // hidden items shown: 2 and 5 share the newest date
  // An offset past the end is no error but gives an empty page.
  req.offset = 99;
  EXPECT_TRUE(list_pst_items(state_, *db_, req, clock_)->items.empty());

  // Without a contents table the items themselves are read.
  std::vector<TestContentRow> none;
  const auto plain = archive_file("p.pst", messages);
  auto plain_info = open_pst_archive(state_, *db_, plain);
  ASSERT_TRUE(plain_info.ok());
  auto fallback = list_pst_items(state_, *db_, request_for(plain_info->id, 0x8042), clock_);
  ASSERT_TRUE(fallback.ok());
  // All six are listed without show_hidden, because the hidden mark was saved under the other
  // archive's id.
  EXPECT_EQ(fallback->total, 6u);
  EXPECT_EQ(fallback->items[0].subtitle.rfind("Absender ", 0), 0u);
  EXPECT_EQ(fallback->items[0].date_utc, kPstClockTime);  // the items carry no time
  EXPECT_EQ(error_text(list_pst_items(state_, *db_, request_for("pst-x", 1), clock_)),
            "PST-Archiv ist nicht geöffnet.");
}

TEST(PstListingPages, TenThousandItemsSortAndPage) {
  std::vector<PstItemSummary> all;
  // 7919 and 5000 share no factor, so the dates run through 5000 different minutes in a scrambled
  // order and then repeat: items i and i + 5000 have the same date.
  for (std::uint32_t i = 0; i < 10000; ++i) {
    PstItemSummary s;
    // The NID rises with i, so it later shows an item's original position.
    s.nid = 0x200024 + 0x20 * i;
    // Dates out of order, many equal.
    s.date_utc = format_pst_time({1600000000 + static_cast<std::int64_t>((i * 7919) % 5000) * 60, 0});
    all.push_back(s);
  }
  std::vector<PstItemSummary> seen;
  // A limit of 5000 is cut to 2000, which is why the offset moves on by 2000 and five pages cover
  // the list.
  for (std::uint64_t offset = 0; offset < 10000; offset += 2000) {
    PstItemPage page = page_pst_items(all, offset, 5000);
    EXPECT_EQ(page.total, 10000u);
    ASSERT_EQ(page.items.size(), 2000u);
    seen.insert(seen.end(), page.items.begin(), page.items.end());
  }
  ASSERT_EQ(seen.size(), 10000u);
  // Shows that no item is repeated or lost where one page ends and the next begins.
  std::set<std::uint32_t> nids;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    nids.insert(seen[i].nid);
    if (i > 0) {
      // The dates are compared as text, which orders them by time because they share one
      // fixed-width format and offset.
      ASSERT_GE(seen[i - 1].date_utc, seen[i].date_utc);
      // Equal dates keep their original order.
      if (seen[i - 1].date_utc == seen[i].date_utc) {
        ASSERT_LT(seen[i - 1].nid, seen[i].nid);
      }
    }
  }
  EXPECT_EQ(nids.size(), 10000u);
  // The lowest page size is one item, and an offset equal to the size is already past the end.
  EXPECT_EQ(page_pst_items(all, 0, 0).items.size(), 1u);
  EXPECT_EQ(page_pst_items(all, 10000, 10).items.size(), 0u);
}

TEST_F(PstRegistryTest, DetailAndAttachmentSaving) {
  // Leaves out the message class and the time and gives a blank subject, so the detail must fill
  // in "IPM.Note", the clock's time and the placeholder title. Flag status 1 does not count as
  // flagged; the flagged test mails use 2.
  TestMessage m{0x200024,
                {{0x0037, kPtUnicode, text_value(" ")}, {0x0E07, kPtLong, long_value(1)},
                 {0x1090, kPtLong, long_value(1)}},
                {},
                {{{{0x3705, kPtLong, long_value(1)},
                   {0x3707, kPtUnicode, text_value("folder/report.pdf")},
                   {0x3701, kPtBinary, Bytes{'%', 'P', 'D', 'F'}}}},
                 {{{0x3705, kPtLong, long_value(6)}}},  // OLE: not listed
                 {{{0x3705, kPtLong, long_value(1)}, {0x3701, kPtBinary, Bytes{1, 2, 3}}}}}};
  auto info = open_pst_archive(state_, *db_, archive_file("d.pst", {m}));
  ASSERT_TRUE(info.ok());
  auto detail = build_pst_item_detail(state_, info->id, 0x200024, clock_);
  ASSERT_TRUE(detail.ok()) << error_text(detail);
  // ordered_json keeps the keys in the order they were written, so the dump compared below also
  // fixes that order.
  const nlohmann::ordered_json j = pst_item_detail_to_json(*detail);
  EXPECT_EQ(j["title"], "(Kein Betreff)");
  EXPECT_EQ(j["itemKind"], "mail");
  EXPECT_EQ(j["messageClass"], "IPM.Note");
  EXPECT_EQ(j["isRead"], true);
  EXPECT_EQ(j["isFlagged"], false);
  EXPECT_EQ(j["dateUtc"], kPstClockTime);
  ASSERT_EQ(j["attachments"].size(), 2u);
  // The slash in the name becomes an underscore, so the name cannot lead into a folder, and the
  // type follows from ".pdf". sizeBytes is 0 although the attachment holds four bytes.
  EXPECT_EQ(j["attachments"][0].dump(),
            "{\"index\":0,\"fileName\":\"folder_report.pdf\",\"mimeType\":\"application/pdf\","
            "\"sizeBytes\":0,\"contentId\":null,\"isInline\":false,\"isEmbeddedMessage\":false}");
  // Nameless attachments are numbered by their place in the list, from 1. This one is third in the
  // item but second in the list, as the OLE one is left out.
  EXPECT_EQ(j["attachments"][1]["fileName"], "anhang_2.bin");
  EXPECT_TRUE(j["contactFields"].is_null() && j["noteFields"].is_null());
  EXPECT_EQ(error_text(build_pst_item_detail(state_, info->id, 0xABCD, clock_)), "PST-Element 0xABCD nicht gefunden.");

  corvane::testing::RecordingDesktop desktop;
  // An index beyond the list fails before any dialog.
  EXPECT_EQ(error_text(pick_and_save_pst_attachment(state_, desktop, true, info->id, 0x200024, 2, clock_)),
            "Anhang-Index 2 außerhalb des Bereichs.");
  EXPECT_TRUE(desktop.dialogs().empty());
  // Cancelled: nothing written.
  auto cancelled = pick_and_save_pst_attachment(state_, desktop, true, info->id, 0x200024, 1, clock_);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(desktop.dialogs()[0].suggested_name, "anhang_2.bin");
  EXPECT_EQ(desktop.dialogs()[0].title, "PST-Anhang speichern");
  // Saving over an existing file replaces it.
  const auto target = dir_ / "out.bin";
  // The stream is a temporary that closes at the end of the statement, so the old content is on
  // disk before the save.
  std::ofstream(target) << "old content";
  desktop.answer_next_dialog(std::vector<std::string>{target.string()});
  auto saved = pick_and_save_pst_attachment(state_, desktop, false, info->id, 0x200024, 1, clock_);
  ASSERT_TRUE(saved.ok() && saved->has_value()) << error_text(saved);
  EXPECT_EQ(**saved, target.string());
  // Index 1 reaches the item's third attachment, so saving counts as the detail list does.
  EXPECT_EQ(read_bytes(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(desktop.dialogs()[1].title, "Save PST Attachment");
}

TEST_F(PstRegistryTest, FailedWriteLeavesTheExistingFile) {
  const auto target = dir_ / "keep.txt";
  std::ofstream(target) << "keep";
  // A target in a folder that does not exist: the temporary file cannot be made.
  EXPECT_FALSE(write_file_replacing(dir_ / "nope" / "x.bin", "data").ok());
  // A target that is a folder: the rename fails and the temporary file is gone.
  std::filesystem::create_directory(dir_ / "folder");
  // The file inside shows afterwards that the failed write left the folder as it was.
  std::ofstream(dir_ / "folder" / "inner") << "x";
  EXPECT_FALSE(write_file_replacing(dir_ / "folder", "data").ok());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "folder" / "inner"));
  // Counted before the successful write, which replaces an existing file and so must add no entry.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(read_bytes(target), (Bytes{'k', 'e', 'e', 'p'}));
  ASSERT_TRUE(write_file_replacing(target, "new").ok());
  EXPECT_EQ(read_bytes(target), (Bytes{'n', 'e', 'w'}));
  std::size_t after = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++after;
  EXPECT_EQ(after, entries);  // no temporary file left behind
}

TEST(PstMigrationState, ParsingRules) {
  struct Case {
    std::string name, text;
    bool valid;
  };
  // The array form gives the migrated list first and the hidden list second, and outer spaces are
  // allowed. 4294967296 is 2^32, one more than a 32-bit NID can hold. A bad value must reject the
  // whole text, not just be dropped.
  const std::vector<Case> cases = {
      {"object", "{\"migrated\":[5,7],\"hidden\":[]}", true},
      {"array form", " [[1],[2]] ", true},
      {"missing key", "{\"migrated\":[]}", false},
      {"repeated key", "{\"migrated\":[],\"hidden\":[],\"hidden\":[]}", false},
      {"beyond 32 bits", "{\"migrated\":[4294967296],\"hidden\":[]}", false},
      {"negative", "{\"migrated\":[-1],\"hidden\":[]}", false},
      {"trailing text", "{\"migrated\":[],\"hidden\":[]} x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_archive_migration_state(c.text).has_value(), c.valid);
  }
}

}  // namespace
}  // namespace corvane::pst
