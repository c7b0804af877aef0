/*
 * Builds small PST files node by node, opens them as archives and checks the folders, message
 * lists, names and error texts that result. The helpers make the property and table contexts that
 * a writer places as nodes. Opening starts at the message store 0x21, takes the entry id of the
 * IPM subtree from it and follows the hierarchy tables down from there.
 */
#include "pst/archive.h"

#include <gtest/gtest.h>

#include "pst/item.h"
#include "pst_fixture.h"
#include "pst_tree_builder.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

// An entry id has 24 bytes with the node id in the last four. A shorter one stays zero throughout
// and serves to test a wrong length.
Bytes entry_id(std::uint32_t nid, std::size_t size = 24) {
  Bytes b(size, 0);
  if (size >= 24) put32(b, 20, nid);
  return b;
}

// Makes a table whose row ids are the node ids of the child folders. The rows carry no cell
// values, so the children have to be learnt from the row ids.
Bytes hierarchy(const std::vector<std::uint32_t>& nids) {
  std::vector<std::pair<std::uint32_t, Bytes>> rows;
  for (std::uint32_t n : nids) rows.push_back({n, {}});
  return table_context({{0x67F2, kPtLong, 0, 4, 0}}, 4, 5, rows);
}

// The count goes into the lowest byte of a four-byte value, so it can be 0 to 255. An empty cls
// leaves the property out instead of storing an empty text.
Bytes folder(const std::string& name, const std::string& cls = "", std::int32_t count = 0) {
  std::vector<TestProp> p = {{0x3001, kPtUnicode, utf16le(name)},
                             {0x3602, kPtLong, {static_cast<std::uint8_t>(count), 0, 0, 0}}};
  if (!cls.empty()) p.push_back({0x3613, kPtUnicode, utf16le(cls)});
  return property_context(p);
}

// A store whose IPM subtree 0x8022 lists: a blank-padded Posteingang (its contents table
// missing), a Sync Issues folder with a child, a folder without a name, the first folder
// again, and a folder in capitals.
void write_archive(PstTestWriter& w, std::vector<TestProp> store) {
  w.add_node(0x21, w.add_block(property_context(store)));
  w.add_node(0x8022, w.add_block(folder("Top")), 0, 0x122);
  // A hierarchy table has its folder's node id with the low five bits replaced by 0x0D: 0x8022
  // gives 0x802D, and 0x8062 gives 0x806D below.
  w.add_node(0x802D, w.add_block(hierarchy({0x8042, 0x8062, 0x80A2, 0x8042, 0x80C2})));
  w.add_node(0x8042, w.add_block(folder(" Posteingang ", "IPF.Note", 3)), 0, 0x8022);
  w.add_node(0x8062, w.add_block(folder("Sync Issues")), 0, 0x8022);
  w.add_node(0x806D, w.add_block(hierarchy({0x8082})));
  w.add_node(0x8082, w.add_block(folder("Conflicts")), 0, 0x8062);
  w.add_node(0x80A2, w.add_block(folder("", "IPF.Appointment.Birthday")), 0, 0x8022);
  w.add_node(0x80C2, w.add_block(folder("GELÖSCHTE ELEMENTE")), 0, 0x8022);
  // The messages name 0x8042 as their parent, which lets them be found without a contents table.
  w.add_node(0x200024, w.add_block(property_context({{0x001A, kPtUnicode, utf16le("IPM.Note")}})),
             0, 0x8042);
  w.add_node(0x200044, w.add_block(property_context({})), 0, 0x8042);
}

TEST(PstArchiveOpen, FolderTreeNamesKindsAndFallbacks) {
  TempDir dir;
  PstTestWriter w;
  write_archive(w, {{0x3001, kPtUnicode, utf16le("   ")}, {0x35E0, kPtBinary, entry_id(0x8022)},
                    {0x35E4, kPtBinary, entry_id(0x80C2, 23)}});
  w.write(dir / "store.pst");
  auto archive = open_pst_archive_file(dir / "store.pst");
  ASSERT_TRUE(archive.ok()) << error_text(archive);
  const PstArchive& a = **archive;
  // The store's own name is three blanks, so a fixed name stands in.
  EXPECT_EQ(a.display_name, "Outlook-Archiv");
  EXPECT_EQ(a.file_name, "store.pst");
  EXPECT_FALSE(a.sent_nid.has_value());  // 23 bytes are no entry id
  // Five rows give three folders: Sync Issues is left out together with its child, and the second
  // row for 0x8042 adds nothing.
  ASSERT_EQ(a.folders.size(), 3u);
  // The name keeps its blanks, though they do not prevent the match with the inbox.
  EXPECT_EQ(a.folders[0].name, " Posteingang ");
  EXPECT_EQ(a.folders[0].special_use, "inbox");
  EXPECT_EQ(a.folders[0].item_kind, "mail");
  EXPECT_EQ(a.folders[0].content_count, 3u);
  EXPECT_EQ(a.folders[0].parent_nid, 0x8022u);
  // Without a name the folder is called after its node id. Its class goes on after IPF.Appointment
  // and still counts as calendar.
  EXPECT_EQ(a.folders[1].name, "Ordner 0x80A2");
  EXPECT_EQ(a.folders[1].item_kind, "calendar");
  EXPECT_EQ(a.folders[2].special_use, "custom");  // Ö is not lowered
  EXPECT_EQ(a.folders[2].path, "GELÖSCHTE ELEMENTE");
  // No contents table: the items come from the node-children index.
  EXPECT_EQ(list_pst_folder_messages(a, 0x8042), (std::vector<std::uint32_t>{0x200024, 0x200044}));
  EXPECT_TRUE(list_pst_folder_messages(a, 0x80A2).empty());
  const PstArchiveInfo info = build_pst_archive_info(a);
  EXPECT_EQ(info.folder_count, 3u);
  // The total adds the counts stored in the folders, 3 + 0 + 0, and not the two messages that can
  // be listed.
  EXPECT_EQ(info.total_items, 3u);
  EXPECT_TRUE(info.is_unicode);
  auto item = open_pst_item(a, 0x200024);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(pst_item_string(*item, 0x001A), "IPM.Note");
}

// At 240 messages the block tree outgrows one level of intermediate pages, at 1,000 the
// node tree does too: every folder still lists all its messages, in node order.
TEST(PstArchiveOpen, LargeArchivesListEveryMessageOfEachFolder) {
  for (std::uint32_t count : {240u, 1000u}) {
    SCOPED_TRACE(count);
    TempDir dir;
    // Pairs each folder with the node ids written into it, in the order the listing must return
    // them.
    const auto placed = write_spread_archive(dir / "large.pst", count);
    auto archive = open_pst_archive_file(dir / "large.pst");
    ASSERT_TRUE(archive.ok()) << error_text(archive);
    ASSERT_EQ((*archive)->folders.size(), placed.size());
    std::size_t listed = 0;
    for (const auto& [folder, nids] : placed) {
      const auto got = list_pst_folder_messages(**archive, folder);
      EXPECT_EQ(got, nids);
      listed += got.size();
    }
    // Without this sum, a message absent from both the expected and the listed ids would go
    // unnoticed.
    EXPECT_EQ(listed, count);
    auto last = open_pst_item(**archive, message_nid(count - 1));
    ASSERT_TRUE(last.ok()) << error_text(last);
    EXPECT_EQ(pst_item_string(*last, 0x0037), "Nachricht " + std::to_string(count - 1));
  }
}

TEST(PstArchiveOpen, StoreFailures) {
  struct Case {
    std::string name;
    std::vector<TestProp> store;
    bool with_store;
    std::string want;
  };
  // An entry id of 23 bytes is treated like a missing one, whereas a well-formed id whose node
  // 0x9922 is absent has an error of its own.
  const std::vector<Case> cases = {
      {"no message store", {}, false, "PST enthält keinen Nachrichtenspeicher (NID 0x21)."},
      {"no IPM subtree", {{0x3001, kPtUnicode, utf16le("S")}}, true, "PST enthält keinen IPM-Unterbaum."},
      {"23-byte IPM subtree", {{0x35E0, kPtBinary, entry_id(0x8022, 23)}}, true,
       "PST enthält keinen IPM-Unterbaum."},
      {"IPM subtree node missing", {{0x35E0, kPtBinary, entry_id(0x9922)}}, true,
       "PST IPM-Unterbaum-Knoten fehlt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PstTestWriter w;
    if (c.with_store) {
      w.add_node(0x21, w.add_block(property_context(c.store)));
    } else {
      // Another node keeps the node tree from being empty, so the missing store is what gets
      // reported.
      w.add_node(0x41, 0);
    }
    w.write(dir / "s.pst");
    EXPECT_EQ(error_text(open_pst_archive_file(dir / "s.pst")), c.want);
  }
  TempDir dir;
  EXPECT_EQ(error_text(open_pst_archive_file(dir / "missing.pst")),
            "PST-Datei konnte nicht geöffnet werden: No such file or directory (os error 2)");
}

TEST(PstArchiveId, CaseCountsWhereTheFileSystemTellsCaseApart) {
  TempDir dir;
  // These must be two files; where the file system ignores case, the second write would hit the
  // first file.
  write_bytes(dir / "A.pst", Bytes{1});
  write_bytes(dir / "a.pst", Bytes{2});
  const std::string upper = pst_archive_id(dir / "A.pst");
  EXPECT_EQ(upper.size(), 20u);
  EXPECT_EQ(upper.rfind("pst-", 0), 0u);
  EXPECT_EQ(upper, pst_archive_id(dir / "A.pst"));
  EXPECT_NE(upper, pst_archive_id(dir / "a.pst"));
  // Neither file exists, and the ids must still differ.
  EXPECT_NE(pst_archive_id(dir / "x.pst"), pst_archive_id(dir / "y.pst"));
}

TEST(PstArchiveNames, FileNamesAndOrdering) {
  EXPECT_EQ(pst_archive_file_name("/a/b/Archiv.PST"), "Archiv.PST");
  // A path ending in .. names no file, and the byte FF below is not valid UTF-8, so both get the
  // default name.
  EXPECT_EQ(pst_archive_file_name("/a/b/.."), "archiv.pst");
  EXPECT_EQ(pst_archive_file_name(std::string("/a/\xFF.pst")), "archiv.pst");
  EXPECT_TRUE(compare_archive_file_names("Alpha.pst", "beta.pst"));
  EXPECT_FALSE(compare_archive_file_names("beta.pst", "ALPHA.pst"));
  // In byte order a comes after A, so this holds because case is ignored: ab is then the beginning
  // of ABC, and the shorter name goes first.
  EXPECT_TRUE(compare_archive_file_names("ab", "ABC"));
  EXPECT_FALSE(compare_archive_file_names("ab", "AB"));
}

TEST(PstArchiveOpen, PasswordProtectedArchiveOpens) {
  const auto src = shared_pst("aspose-email_Aspose_Email-for-Java_passwordprotectedPST.pst");
  if (src.empty()) GTEST_SKIP() << "no PST test data";
  auto archive = open_pst_archive_file(src);
  ASSERT_TRUE(archive.ok()) << error_text(archive);
  EXPECT_FALSE((*archive)->folders.empty());
  // The password is only a property of the store (PidTagPstPassword, 0x67FF).
  auto store = lookup_pst_node((*archive)->reader, kNidMessageStore);
  // The lookup can succeed and still find nothing, so both are asserted before the double
  // dereference.
  ASSERT_TRUE(store.ok() && store->has_value());
  auto pc = read_pst_property_context(**store, nullptr);
  ASSERT_TRUE(pc.ok());
  // Makes sure that the archive opened above does carry the password property.
  EXPECT_TRUE(pst_item_int(*pc, 0x67FF).has_value());
}

}  // namespace
}  // namespace corvane::pst
