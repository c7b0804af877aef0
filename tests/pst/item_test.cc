/*
 * Checks how stored property bytes become an item kind, a time and text. The first two tests call
 * free functions on tables of inputs. The last writes a two-node file with PstTestWriter, opens it
 * through reader_on and reads properties back by tag, so the nodes have to be added before
 * w.build().
 */
#include "pst/item.h"

#include <gtest/gtest.h>

#include "pst/archive.h"
#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PstItemClass, ClassificationByPrefixAndHint) {
  struct Case {
    std::string cls, hint, want;
  };
  // Case is ignored and no dot is needed after the prefix, so IPM.TaskXYZ is a task. The hint
  // counts when the class is empty; IPM.Foo with hint task is still mail.
  const std::vector<Case> cases = {
      {"IPM.Note.SMIME", "mail", "mail"},       {"REPORT.IPM.Note.NDR", "mail", "mail"},
      {"IPM.Contact.Custom", "mail", "contact"}, {"IPM.Schedule.Meeting.Request", "", "calendar"},
      {"IPM.DistList", "mail", "contact"},      {"IPM.Task", "mail", "task"},
      {"IPM.TaskXYZ", "mail", "task"},          {"IPM.StickyNote", "", "note"},
      {"ipm.appointment", "mail", "calendar"},  {"", "task", "task"},
      {"", "mail", "mail"},                     {"IPM.Foo", "task", "mail"},
      {"", "", "mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls + " / " + c.hint);
    EXPECT_EQ(classify_pst_message_class(c.cls, c.hint), c.want);
  }
}

TEST(PstItemTime, FiletimeBounds) {
  auto ft = [](std::uint64_t v) {
    Bytes b(8);
    put64(b, 0, v);
    return b;
  };
  EXPECT_FALSE(filetime_to_utc(kPtSysTime, ft(0)).has_value());
  EXPECT_EQ(filetime_to_utc(kPtSysTime, ft(116444736000000000ull)), (PstUtcTime{0, 0}));
  // FILETIME counts 100 ns steps from 1601, so one step past the 1970 value is 0 seconds and 100
  // ns.
  EXPECT_EQ(filetime_to_utc(kPtI8, ft(116444736000000001ull)), (PstUtcTime{0, 100}));
  EXPECT_EQ(filetime_to_utc(kPtSysTime, ft(0x0CB34557A3DD3FFFull))->seconds, 79870665599LL);
  // The upper limit is exclusive: this value is exactly 79870665600 seconds after 1970, and one
  // step less is still accepted.
  EXPECT_FALSE(filetime_to_utc(kPtSysTime, ft(0x0CB34557A3DD4000ull)).has_value());
  // Seconds round down: -11644473599.9999999 becomes -11644473600, where cutting off the fraction
  // would give -11644473599.
  EXPECT_EQ(filetime_to_utc(kPtSysTime, ft(1))->seconds, -11644473600LL);
  EXPECT_FALSE(filetime_to_utc(kPtLong, ft(116444736000000000ull)).has_value());
  EXPECT_FALSE(filetime_to_utc(kPtSysTime, Bytes(7, 1)).has_value());
}

TEST(PstItemOpen, CodePageMissingNodeAndCategories) {
  TempDir dir;
  PstTestWriter w;
  const Bytes umlaut = {0xC3, 0xBC};
  // Little-endian E9 FD is 65001 and E4 04 is 1252. With both tags set, 0x3FDE has to win, or the
  // two umlaut bytes would decode as two letters.
  w.add_node(0x200024, w.add_block(property_context({{0x3FDE, kPtLong, {0xE9, 0xFD, 0, 0}},
                                                     {0x3FFD, kPtLong, {0xE4, 0x04, 0, 0}},
                                                     {0x0037, kPtString8, umlaut},
                                                     {0x0070, kPtString8, bytes_of_text("  x ")}})));
  w.add_node(0x200044, w.add_block(property_context({{0x3FDE, kPtLong, {0, 0, 0, 0}},
                                                     {0x3FFD, kPtLong, {0xE9, 0xFD, 0, 0}},
                                                     {0x0037, kPtString8, umlaut}})));
  auto reader = reader_on(dir, w.build());
  ASSERT_TRUE(reader.ok());
  PstArchive archive;
  archive.reader = *reader;
  archive.named_properties = std::make_shared<PstNamedPropertyMap>();
  auto utf8 = open_pst_item(archive, 0x200024);
  ASSERT_TRUE(utf8.ok()) << error_text(utf8);
  EXPECT_EQ(utf8->code_page, 65001u);
  EXPECT_EQ(pst_item_string(*utf8, 0x0037), "ü");
  EXPECT_EQ(pst_item_trimmed_string(*utf8, 0x0070), "x");
  auto zero = open_pst_item(archive, 0x200044);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->code_page, 1252u);  // 0 keeps 1252; 0x3FFD is not consulted
  EXPECT_EQ(pst_item_string(*zero, 0x0037), "Ã¼");
  EXPECT_EQ(error_text(open_pst_item(archive, 0xABCD)), "PST-Element 0xABCD nicht gefunden.");
  EXPECT_TRUE(pst_item_categories(*utf8).empty());
  EXPECT_FALSE(pst_named_int(*utf8, kPsPublicStrings, 1).has_value());
}

}  // namespace
}  // namespace corvane::pst
