/*
 * Exercises the low-level PST reader from the header through B-tree pages and block lookup to
 * decoding. Except for one shared real archive, the inputs are small images built by
 * PstTestWriter, many of them damaged at fixed byte offsets before reader_on opens them. Failures
 * are compared by their full German text, so rewording a message breaks these tests, and where one
 * input could break several rules the text also shows which check came first. The offsets used for
 * patching belong to the Unicode layout unless a test asks for ANSI.
 */
#include "pst/ndb.h"

#include <gtest/gtest.h>

#include <functional>

#include "pst/data_tree.h"
#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

// The smallest archive the tests need: one three-byte block and node 0x21 pointing at it. The
// format flag decides where the header fields lie, so a patch offset holds for one format only.
Bytes small_file(bool unicode = true) {
  PstTestWriter w(unicode);
  const auto bid = w.add_block({1, 2, 3});
  w.add_node(0x21, bid);
  return w.build();
}

// Each case spoils one thing in an otherwise valid image, so the message names the check that
// caught it. The two cuts differ: 511 bytes miss the 512-byte minimum, while 520 bytes pass it and
// fail only once the version says Unicode.
TEST(PstHeader, ChecksEachFieldInOrder) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> patch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"511 bytes", [](Bytes& b) { b.resize(511); }, "Datei ist zu klein für eine PST-Datei."},
      {"no !BDN", [](Bytes& b) { b[0] = 'X'; }, "Keine gültige PST/OST-Datei (Signatur !BDN fehlt)."},
      {"no SM", [](Bytes& b) { b[9] = 'X'; },
       "Keine gültige PST/OST-Datei (Client-Signatur SM fehlt)."},
      {"4K-page OST", [](Bytes& b) { put16(b, 10, 36); },
       "OST-Datei mit 4K-Seiten (Format 36) wird noch nicht direkt unterstützt. Bitte in Outlook "
       "als PST exportieren."},
      {"version 16", [](Bytes& b) { put16(b, 10, 16); }, "Unbekannte PST-Formatversion 16."},
      {"version 22", [](Bytes& b) { put16(b, 10, 22); }, "Unbekannte PST-Formatversion 22."},
      {"version 38", [](Bytes& b) { put16(b, 10, 38); }, "Unbekannte PST-Formatversion 38."},
      {"version 37 is Unicode", [](Bytes& b) { put16(b, 10, 37); }, "<ok>"},
      {"Unicode header cut at 520", [](Bytes& b) { b.resize(520); }, "PST-Header ist unvollständig."},
      {"Windows Information Protection", [](Bytes& b) { b[513] = 0x10; },
       "PST ist mit Windows Information Protection geschützt und kann nicht gelesen werden."},
      {"crypt 3", [](Bytes& b) { b[513] = 3; }, "Unbekannte PST-Verschlüsselung 0x03."},
      {"root page beyond the file", [](Bytes& b) { put64(b, 224, 1u << 30); },
       "PST-Verweis außerhalb der Datei (Offset 1073741824, Länge 512)."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that patches do not add up.
    Bytes b = small_file();
    c.patch(b);
    EXPECT_EQ(error_text(reader_on(dir, b)), c.want);
  }
  // A 520-byte ANSI file passes the header checks; its root offsets (0) are no pages.
  Bytes ansi = small_file(false);
  ansi.resize(520);
  // A page at offset 0 ends at 512, inside the 520 bytes. The range check therefore passes and the
  // page check has to refuse it.
  put32(ansi, 188, 0);
  EXPECT_EQ(error_text(reader_on(dir, ansi)), "Ungültige B-Baum-Seite bei Offset 0.");
}

TEST(PstHeader, RealArchiveWithVersion36IsRefusedAsFourKilobyteOst) {
  const auto src = shared_pst("farnulfo_pst-exp_test_unicode.pst");
  if (src.empty()) GTEST_SKIP() << "no PST test data";
  TempDir dir;
  Bytes b = read_bytes(src);
  // The unpatched copy must open first. Only then does the later refusal prove that the version
  // word at offset 10 is the sole cause.
  auto ok = reader_on(dir, b);
  ASSERT_TRUE(ok.ok()) << error_text(ok);
  EXPECT_TRUE((*ok)->unicode());
  put16(b, 10, 36);
  EXPECT_EQ(error_text(reader_on(dir, b)),
            "OST-Datei mit 4K-Seiten (Format 36) wird noch nicht direkt unterstützt. Bitte in "
            "Outlook als PST exportieren.");
}

// Counts cache entries step by step. Opening leaves two pages, and reading kMaxCachedPages - 1
// more brings the cache to kMaxCachedPages + 1. The next new page finds it over the limit, so
// everything is dropped and that page remains alone.
TEST(PstPages, PtypeIsCheckedOnceAndTheCacheIsEmptiedWhole) {
  TempDir dir;
  PstTestWriter w;
  w.add_node(0x21, 0);
  Bytes b = w.build();
  const std::uint64_t first_extra = b.size();
  for (std::size_t i = 0; i < kMaxCachedPages + 2; ++i) {
    Bytes page(512, 0);
    // Bytes 496 and 497 hold the page type and its repeat. They must agree with each other and
    // with the type asked for.
    page[496] = page[497] = kPtypeNbt;
    b.insert(b.end(), page.begin(), page.end());
  }
  // One page with a wrong ptypeRepeat.
  const std::uint64_t bad = b.size();
  Bytes page(512, 0);
  page[496] = kPtypeNbt;
  page[497] = kPtypeBbt;
  b.insert(b.end(), page.begin(), page.end());
  auto reader = reader_on(dir, b);
  ASSERT_TRUE(reader.ok()) << error_text(reader);
  EXPECT_EQ(error_text((*reader)->read_btree_page(bad, kPtypeNbt)),
            "Ungültige B-Baum-Seite bei Offset " + std::to_string(bad) + ".");
  // The NBT root, asked for as a BBT page, comes from the cache unchecked.
  EXPECT_TRUE((*reader)->read_btree_page((*reader)->nbt_root(), kPtypeBbt).ok());
  // Still two: the refused page was not kept, and the cached root was not entered a second time.
  EXPECT_EQ((*reader)->cached_pages(), 2u);
  for (std::size_t i = 0; i + 2 < kMaxCachedPages + 1; ++i) {
    ASSERT_TRUE((*reader)->read_btree_page(first_extra + 512 * i, kPtypeNbt).ok());
  }
  EXPECT_EQ((*reader)->cached_pages(), kMaxCachedPages + 1);
  // This must be a page not read before, since a cache hit would not trigger the emptying.
  ASSERT_TRUE((*reader)->read_btree_page(first_extra + 512 * (kMaxCachedPages + 1), kPtypeNbt).ok());
  EXPECT_EQ((*reader)->cached_pages(), 1u);
}

// A Unicode page has 488 bytes for entries: 20 * 24 = 480 fits, 21 * 24 = 504 does not. An entry
// size of 0 is refused even when the page claims no entries.
TEST(PstPages, TrailerBounds) {
  struct Case {
    std::string name;
    std::uint8_t c_ent, c_ent_max, cb_ent;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"20 x 24 fits 488", 20, 20, 24, true},
      {"21 x 24 does not", 21, 21, 24, false},
      {"cEntMax below cEnt", 5, 4, 24, false},
      {"cbEnt 0", 0, 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page(512, 0);
    page[488] = c.c_ent;
    page[489] = c.c_ent_max;
    page[490] = c.cb_ent;
    auto t = check_pst_page_trailer(true, page);
    if (c.ok) {
      EXPECT_TRUE(t.ok());
    } else {
      EXPECT_EQ(error_text(t), "B-Baum-Seite mit ungültiger Eintragsanzahl.");
    }
  }
  // A Unicode key takes 8 bytes, so one at 505 would end at 513, one past the page.
  EXPECT_EQ(error_text(read_pst_key(true, Bytes(512, 0), 505)), "PST B-Baum-Schlüssel abgeschnitten");
}

// Pins the bound from both sides: 10 bytes from size - 10 end exactly at the end of the file, 11
// run one byte over.
TEST(PstPages, ReadsEndExactlyAtTheEndOfTheFile) {
  TempDir dir;
  const Bytes b = small_file();
  auto reader = reader_on(dir, b);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE((*reader)->read_at(b.size() - 10, 10).ok());
  EXPECT_EQ(error_text((*reader)->read_at(b.size() - 10, 11)),
            "PST-Verweis außerhalb der Datei (Offset " + std::to_string(b.size() - 10) +
                ", Länge 11).");
}

TEST(PstLookup, AbsentNodesAndBlocks) {
  TempDir dir;
  PstTestWriter w;
  // 8192 bytes is the largest data block accepted. The one after it is a single byte longer and is
  // refused when read, not when the archive is opened.
  const auto bid = w.add_block(Bytes(8192, 7));
  const auto too_big = w.add_block(Bytes(8193, 7));
  w.add_node(0x100, bid);
  w.add_node(0x200, too_big);
  auto reader = reader_on(dir, w.build());
  ASSERT_TRUE(reader.ok()) << error_text(reader);
  auto node = lookup_pst_node(*reader, 0x21);  // below every key
  ASSERT_TRUE(node.ok());
  // An absent node is a successful lookup with an empty optional, whereas an absent block below is
  // an error.
  EXPECT_FALSE(node->has_value());
  EXPECT_EQ(error_text(read_pst_block(**reader, 0x2)), "Block 0x2 fehlt in der PST-Datei.");
  EXPECT_EQ(error_text(read_pst_block(**reader, 0xABC0)), "Block 0xABC0 fehlt in der PST-Datei.");
  auto ok = read_pst_block(**reader, bid | 1);  // bit 0 is ignored
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 8192u);
  EXPECT_EQ(error_text(read_pst_block(**reader, too_big)), "Datenblock ist größer als 8 KB.");
}

TEST(PstLookup, FindsNodesThroughAnIntermediatePageInBothFormats) {
  for (bool unicode : {true, false}) {
    SCOPED_TRACE(unicode ? "Unicode" : "ANSI");
    TempDir dir;
    PstTestWriter w(unicode);
    // Three entries per leaf spread 20 nodes over seven leaves, which forces a page level above
    // them.
    w.leaf_entries = 3;
    // The shift binds tighter than the or, so keys run from 0x24 for 1 to 0x284 for 20. Each block
    // holds its own number, which shows later whether the right node was found.
    for (std::uint32_t i = 1; i <= 20; ++i) w.add_node(i << 5 | 4, w.add_block({static_cast<std::uint8_t>(i)}));
    auto reader = reader_on(dir, w.build());
    ASSERT_TRUE(reader.ok()) << error_text(reader);
    for (std::uint32_t i = 1; i <= 20; ++i) {
      auto node = lookup_pst_node(*reader, i << 5 | 4);
      ASSERT_TRUE(node.ok() && node->has_value()) << i;
      auto data = read_pst_data_tree(**reader, (*node)->data_bid);
      ASSERT_TRUE(data.ok());
      EXPECT_EQ((*data)[0][0], i);
    }
    // Key 0x2A4 lies above all the stored ones, so the descent ends in the last leaf without a
    // match.
    auto missing = lookup_pst_node(*reader, 21 << 5 | 4);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
  }
}

// A child page has to sit on a lower level than its parent. Following the first entry leads back
// to the root on the same level, and the lookup must report that instead of looping.
TEST(PstLookup, IntermediatePagePointingAtItselfEndsTheDescent) {
  TempDir dir;
  PstTestWriter w;
  w.leaf_entries = 2;
  for (std::uint32_t i = 1; i <= 6; ++i) w.add_node(i << 5 | 4, 0);
  Bytes b = w.build();
  // An intermediate entry is key, block id and file offset, 8 bytes each, so the first child's
  // offset starts at byte 16.
  put64(b, w.nbt_root_offset + 16, w.nbt_root_offset);  // first child: the root itself
  auto reader = reader_on(dir, b);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(error_text(lookup_pst_node(*reader, 1 << 5 | 4)),
            "B-Baum mit inkonsistenter Ebenenstruktur.");
}

TEST(PstCrypt, PermuteAndCyclicDecodingInvertTheirEncoding) {
  // All 256 byte values, so that every entry of the substitution table is used.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  Bytes b = all;
  encode_pst_permute(b);
  // Without this check, a coder that changed nothing would pass the round trip.
  EXPECT_NE(b, all);
  decode_pst_permute(b);
  EXPECT_EQ(b, all);
  // The cyclic method is its own inverse.
  decode_pst_cyclic(b, 0x12345678);
  EXPECT_NE(b, all);
  // Needs the same key as the first call, because the key steers the transformation.
  decode_pst_cyclic(b, 0x12345678);
  EXPECT_EQ(b, all);
}

}  // namespace
}  // namespace corvane::pst
