/*
 * Reads hand-built heaps, BTHs, property contexts and tables back through the parser, layer by
 * layer, with good and damaged input. The heap and BTH tests fill a PstHeap directly; tests that
 * need nodes fill a PstTestWriter, which archive_of turns into a file and a reader. A HID here is
 * the allocation number times 0x20, so 0x20 is the first allocation of page 0 and 0x40 the second.
 * Failures are compared by their full German message, so changing the wording of an error breaks
 * these tests.
 */
#include "pst/ltp.h"

#include <gtest/gtest.h>

#include "pst/text_decoding.h"
#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

TEST(PstHeap, AllocationBounds) {
  // One page: header, then bytes 12..20 as the only allocation, the map at 20.
  Bytes page(20, 0xAA);
  // The word at 0 gives the position of the map. The map at 20 holds the allocation count, a
  // second count, and then the offsets 12 and 20: each allocation runs from its own offset to the
  // next one, here 8 bytes.
  put16(page, 0, 20);
  put16(page, 20, 1);
  put16(page, 22, 0);
  put16(page, 24, 12);
  put16(page, 26, 20);
  PstHeap heap;
  heap.pages = {page};
  auto hit = pst_heap_alloc(heap, 0x20);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->size(), 8u);
  // HID 0 stands for no data: it succeeds with an empty result, unlike an index past the map.
  EXPECT_TRUE(pst_heap_alloc(heap, 0)->empty());
  EXPECT_EQ(error_text(pst_heap_alloc(heap, 0x40)), "HID-Index außerhalb des Heap-Verzeichnisses.");
  // The low five bits of a HID are zero. 0x21 has one of them set and is therefore refused as a
  // NID before any page is consulted. The upper 16 bits choose the page, so 0x10020 asks for page
  // 1 of a heap that has one page.
  EXPECT_EQ(error_text(pst_heap_alloc(heap, 0x21)), "Erwartete HID, erhielt NID 0x21.");
  EXPECT_EQ(error_text(pst_heap_alloc(heap, 0x10020)), "HID 0x10020 außerhalb des Heaps.");
  // The end offset 22 now lies past the start of the map at 20, so the allocation would overlap
  // the map.
  put16(heap.pages[0], 26, 22);
  EXPECT_EQ(error_text(pst_heap_alloc(heap, 0x20)), "Ungültige Heap-Zuordnung.");
  heap.pages[0] = Bytes(3, 0);
  EXPECT_EQ(error_text(pst_heap_alloc(heap, 0x20)), "Heap-Seite zu klein.");
  heap.pages[0] = Bytes(8, 0);
  // The map would start at 6 in a page of 8 bytes, which leaves no room for its two 16-bit counts.
  put16(heap.pages[0], 0, 6);
  EXPECT_EQ(error_text(pst_heap_alloc(heap, 0x20)), "Heap-Seitenverzeichnis außerhalb der Seite.");
}

TEST(PstBth, DimensionsCyclesAndRecordLimit) {
  struct Case {
    std::string name;
    std::vector<Bytes> allocs;  // allocation 1 is the header
    std::size_t max;
    std::string want;
  };
  // With a 2-byte key and 6 bytes of data a record takes 8 bytes, so 16 bytes are two records and
  // the 9 bytes used below are no whole number of them. Both keys are 0, yet a limit of 1 refuses
  // the pair: the limit counts records, not distinct keys.
  Bytes two_records(16, 0);
  // In an index level a record is the key followed by a 4-byte HID. The record 01 00 | 40 00 00 00
  // sits in allocation 0x40 and names 0x40 as its child, so following it without remembering
  // visited allocations would read the same one again.
  const std::vector<Case> cases = {
      {"cbKey 3", {bth_header(3, 6, 0, 0x40), two_records}, 10, "BTH mit ungültigen Abmessungen."},
      {"cbEnt 0", {bth_header(2, 0, 0, 0x40), two_records}, 10, "BTH mit ungültigen Abmessungen."},
      {"nine index levels", {bth_header(2, 6, 9, 0x40), two_records}, 10,
       "BTH mit ungültigen Abmessungen."},
      {"not a BTH", {Bytes(8, 0), two_records}, 10, "Ungültiger BTH-Kopf."},
      {"records of the wrong length", {bth_header(2, 6, 0, 0x40), Bytes(9, 0)}, 10,
       "BTH-Datensätze haben ungültige Länge."},
      {"index record pointing at the root",
       {bth_header(2, 6, 1, 0x40), Bytes{1, 0, 0x40, 0, 0, 0}}, 10,
       "BTH verweist mehrfach auf dieselbe Heap-Zuordnung."},
      {"more records than allowed", {bth_header(2, 6, 0, 0x40), two_records}, 1,
       "Zu viele Einträge in einer PST-Tabelle."},
      {"exactly the allowed records", {bth_header(2, 6, 0, 0x40), two_records}, 2, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PstHeap heap;
    heap.pages = {heap_page(0xBC, c.allocs)};
    EXPECT_EQ(error_text(read_pst_bth_header(heap, 0x20, c.max)), c.want);
  }
}

// Keeps the temporary directory alive for as long as the reader is used. Members are destroyed in
// reverse order, so the reader reference is released before the directory. node() dereferences the
// lookup without a check and may only be given NIDs that were added to the writer.
struct Archive {
  TempDir dir;
  std::shared_ptr<PstReader> reader;
  PstNode node(std::uint32_t nid) { return **lookup_pst_node(reader, nid); }
};

// Calls w.build(), so every node and block must be in the writer before this.
std::unique_ptr<Archive> archive_of(PstTestWriter& w) {
  auto a = std::make_unique<Archive>();
  auto r = reader_on(a->dir, w.build());
  EXPECT_TRUE(r.ok()) << error_text(r);
  a->reader = *r;
  return a;
}

TEST(PstPropertyContext, ReadsValuesFromTheRecordOrTheirAllocation) {
  PstTestWriter w;
  // As one 64-bit number this is 0x0000000200000001. The two halves differ so that the int
  // accessor can be seen to take the lower one.
  const Bytes i8 = {1, 0, 0, 0, 2, 0, 0, 0};
  w.add_node(0x21, w.add_block(property_context({
                       {0x0E07, kPtLong, {5, 0, 0, 0}},
                       {0x0E08, kPtI8, i8},
                       {0x0E1B, kPtBoolean, {1}},
                       {0x0037, kPtUnicode, utf16le("Hi")},
                       {0x1000, kPtString8, {'a', 0, 'b'}},
                       {0x0FFF, kPtBinary, {9, 9}},
                       {0x3FFF, kPtI2, {0xFF, 0xFF}},
                   })));
  w.add_node(0x41, w.add_block(heap_page(0x7C, {bth_header(2, 6, 0, 0)})));
  // Sound as a BTH, because the single record has 4 + 6 = 10 bytes, but a property context needs
  // 2-byte keys. The error has to come from the property context reader, not from the BTH checks.
  w.add_node(0x61, w.add_block(heap_page(0xBC, {bth_header(4, 6, 0, 0x40), Bytes(10, 0)})));
  auto a = archive_of(w);
  auto pc = read_pst_property_context(a->node(0x21), nullptr);
  ASSERT_TRUE(pc.ok()) << error_text(pc);
  EXPECT_EQ(pst_item_int(*pc, 0x0E07), 5);
  EXPECT_EQ(pst_item_raw_property(*pc, 0x0E08)->bytes, i8);
  EXPECT_EQ(pst_item_int(*pc, 0x0E08), 1);  // the low 32 bits
  EXPECT_EQ(pst_item_bool(*pc, 0x0E1B), true);
  // The 16-bit value is sign-extended; without that 0xFFFF would read as 65535.
  EXPECT_EQ(pst_item_int(*pc, 0x3FFF), -1);
  EXPECT_EQ(decode_pst_string(*pst_item_raw_property(*pc, 0x0037), 1252), "Hi");
  EXPECT_EQ(decode_pst_string(*pst_item_raw_property(*pc, 0x1000), 1252), "a");
  EXPECT_EQ(pst_item_bytes(*pc, 0x0FFF), (Bytes{9, 9}));
  EXPECT_FALSE(pst_item_bytes(*pc, 0x0E07).has_value());  // wrong type
  EXPECT_FALSE(pst_item_int(*pc, 0x0037).has_value());
  EXPECT_FALSE(pst_item_raw_property(*pc, 0x4000).has_value());
  EXPECT_EQ(error_text(read_pst_property_context(a->node(0x41), nullptr)),
            "Unerwarteter Heap-Typ 0x7C (erwartet 0xBC).");
  EXPECT_EQ(error_text(read_pst_property_context(a->node(0x61), nullptr)),
            "Ungültiger Eintrag im Eigenschaftskontext.");
}

TEST(PstTable, RowOrderDuplicatesCellsAndBudgets) {
  // Columns: row id (PT_LONG at 0), an I8 at 4, a string through an HNID at 12; CEB at 16.
  const std::vector<TestColumn> columns = {
      {0x67F2, kPtLong, 0, 4, 0}, {0x0E08, kPtI8, 4, 8, 1}, {0x0037, kPtUnicode, 12, 4, 2}};
  auto row = [](std::uint32_t id, std::uint32_t hnid) {
    Bytes r(17, 0);
    put32(r, 0, id);
    put64(r, 4, 1000 + id);
    put32(r, 12, hnid);
    // The cell bitmap is read from the highest bit down, so 0xE0 marks columns 0, 1 and 2 as
    // present.
    r[16] = 0xE0;
    return r;
  };
  // Extra allocations 5 and 6 (HIDs 0xA0, 0xC0) hold the strings.
  const Bytes table = table_context(columns, 16, 17,
                                    {{0x100, row(0x100, 0xA0)}, {0x200, row(0x200, 0xC0)}},
                                    {utf16le("first"), utf16le("second")});
  PstTestWriter w;
  w.add_node(0x12E, w.add_block(table));
  // The same table with its row index records swapped in BTH order (row index 1 first),
  // and with a second record for row index 0.
  Bytes swapped = table;
  {
    PstHeap heap;
    heap.pages = {swapped};
    auto idx = pst_heap_alloc(heap, 0x60);
    ASSERT_TRUE(idx.ok());
    // The returned bytes point into heap.pages[0], a copy of swapped, so the distance from the
    // page start is also the position in swapped. Each record is a 4-byte row id followed by a
    // 4-byte row index.
    const std::size_t at = static_cast<std::size_t>(idx->data() - heap.pages[0].data());
    put32(swapped, at, 0x200);
    put32(swapped, at + 4, 1);
    put32(swapped, at + 8, 0x100);
    put32(swapped, at + 12, 0);
  }
  w.add_node(0x14E, w.add_block(swapped));
  w.add_node(0x16E, w.add_block(table_context({columns[2], columns[0], columns[1]}, 16, 17,
                                              {{0x100, row(0x100, 0xA0)}}, {utf16le("first")})));
  auto a = archive_of(w);
  auto tc = read_pst_table(a->node(0x12E));
  ASSERT_TRUE(tc.ok()) << error_text(tc);
  EXPECT_EQ(pst_table_row_ids(*tc), (std::vector<std::uint32_t>{0x100, 0x200}));
  auto rows = read_pst_table_rows(*tc, 1252, nullptr, 100, 1 << 20);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(pst_row_int(rows[1], 0x67F2), 0x200);
  EXPECT_EQ(pst_row_int(rows[1], 0x0E08), 1000 + 0x200);  // I8 read from the row itself
  EXPECT_EQ(pst_row_string(rows[1], 0x0037), "second");
  // Wanted columns only.
  const std::vector<std::uint16_t> wanted = {0x0037};
  rows = read_pst_table_rows(*tc, 1252, &wanted, 100, 1 << 20);
  EXPECT_EQ(rows[0].properties.size(), 1u);
  // A budget reached by a fixed-size cell ends the read after that row.
  rows = read_pst_table_rows(*tc, 1252, nullptr, 100, 6);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].properties.count(0x0E08), 0u);
  // A string that would overrun the budget is left out and the row goes on: the table
  // below has the string column first.
  auto first = read_pst_table(a->node(0x16E));
  ASSERT_TRUE(first.ok()) << error_text(first);
  // "first" is 10 bytes in UTF-16, one more than the budget of 9. Skipping it uses up nothing, so
  // the 4 bytes of the row id still fit.
  rows = read_pst_table_rows(*first, 1252, nullptr, 100, 9);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].properties.count(0x0037), 0u);
  EXPECT_EQ(pst_row_int(rows[0], 0x67F2), 0x100);
  EXPECT_EQ(read_pst_table_rows(*tc, 1252, nullptr, 1, 1 << 20).size(), 1u);

  auto sorted = read_pst_table(a->node(0x14E));
  ASSERT_TRUE(sorted.ok());
  // Rows come in row-index order, and a second record for the same index is dropped.
  EXPECT_EQ(pst_table_row_ids(*sorted), (std::vector<std::uint32_t>{0x100, 0x200}));
}

TEST(PstTable, RowMatrixInASubnodeSpansBlocks) {
  const std::vector<TestColumn> columns = {{0x67F2, kPtLong, 0, 4, 0}};
  PstTestWriter w;
  // 83 rows of 100 bytes: 81 fit the first block (8176 usable bytes), 2 the second.
  std::vector<std::pair<std::uint32_t, Bytes>> rows;
  Bytes block1, block2;
  for (std::uint32_t i = 0; i < 83; ++i) {
    Bytes r(100, 0);
    put32(r, 0, 0x1000 + i);
    r[4] = 0x80;
    // The rows go to table_context with their ids but no data; the row bytes are in block1 and
    // block2.
    rows.push_back({0x1000 + i, {}});
    (i < 81 ? block1 : block2).insert((i < 81 ? block1 : block2).end(), r.begin(), r.end());
  }
  // 81 rows fill 8100 bytes and the remaining 76 are padding, because a row does not continue in
  // the next block. Row 81 starts at the beginning of block2.
  block1.resize(8176, 0);
  Bytes tc = table_context(columns, 4, 100, rows);
  // Point hnidRows at subnode 0x3F instead of the heap matrix.
  {
    PstHeap heap;
    heap.pages = {tc};
    auto info = pst_heap_alloc(heap, 0x20);
    // hnidRows is at offset 14 of the table header. The low five bits of 0x3F are set, which marks
    // it as a NID to look up among the subnodes rather than a HID.
    put32(tc, static_cast<std::size_t>(info->data() - heap.pages[0].data()) + 14, 0x3F);
  }
  const auto matrix = w.add_block(w.xblock(1, {w.add_block(block1), w.add_block(block2)}, 0), true);
  w.add_node(0x12E, w.add_block(tc), w.add_block(w.slblock({{0x3F, matrix, 0}}), true));
  auto a = archive_of(w);
  auto table = read_pst_table(a->node(0x12E));
  ASSERT_TRUE(table.ok()) << error_text(table);
  EXPECT_EQ(table->matrix, PstTableContext::Matrix::kBlocks);
  auto read = read_pst_table_rows(*table, 1252, nullptr, 1000, 1 << 20);
  ASSERT_EQ(read.size(), 83u);
  // Row 80 is the last one in the first block and row 81 the first in the second. A reader that
  // treated the matrix as one continuous run would take row 81 from the padding.
  EXPECT_EQ(pst_row_int(read[80], 0x67F2), 0x1000 + 80);
  EXPECT_EQ(pst_row_int(read[81], 0x67F2), 0x1000 + 81);
  EXPECT_EQ(pst_row_int(read[82], 0x67F2), 0x1000 + 82);
}

TEST(PstTable, DamagedHeaders) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> patch_info;
    std::string want;
  };
  // Offsets 4, 6 and 8 are column group ends within the row, and column descriptors start at 22,
  // with the cell position at +4 and the bitmap bit at +7. A 4-byte cell moved to position 3 ends
  // at 7, beyond the 5-byte row; bit 1 does not exist with a single column.
  const std::vector<Case> cases = {
      {"bType", [](Bytes& i) { i[0] = 0x7D; }, "Ungültiger Tabellenkopf."},
      {"offsets out of order", [](Bytes& i) { put16(i, 4, 9); }, "Tabellenkopf mit ungültigen Abmessungen."},
      {"row size 0", [](Bytes& i) { put16(i, 4, 0); put16(i, 6, 0); put16(i, 8, 0); },
       "Tabellenkopf mit ungültigen Abmessungen."},
      {"column beyond the row", [](Bytes& i) { put16(i, 22 + 4, 3); }, "Tabellenspalte außerhalb der Zeile."},
      {"iBit beyond the columns", [](Bytes& i) { i[22 + 7] = 1; }, "Tabellenspalte außerhalb der Zeile."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tc = table_context({{0x67F2, kPtLong, 0, 4, 0}}, 4, 5, {});
    PstHeap heap;
    heap.pages = {tc};
    auto info = pst_heap_alloc(heap, 0x20);
    const std::size_t at = static_cast<std::size_t>(info->data() - heap.pages[0].data());
    Bytes patched(tc.begin() + static_cast<std::ptrdiff_t>(at),
                  tc.begin() + static_cast<std::ptrdiff_t>(at + info->size()));
    c.patch_info(patched);
    // The patched header goes back at the same place and size, so the heap map stays valid and the
    // failure comes from the table checks.
    std::copy(patched.begin(), patched.end(), tc.begin() + static_cast<std::ptrdiff_t>(at));
    PstTestWriter w;
    w.add_node(0x12E, w.add_block(tc));
    auto a = archive_of(w);
    EXPECT_EQ(error_text(read_pst_table(a->node(0x12E))), c.want);
  }
}

TEST(PstStrings, DecodersByCodePageAndByteOrderMark) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::uint32_t code_page;
    std::string want;
  };
  // Undefined input still gives text: 0x81 has no character in windows-1252 and becomes U+0081,
  // and the stray 0xFF after the ü becomes U+FFFD.
  const std::vector<Case> cases = {
      {"UTF-8 BOM wins, text ends at NUL", {0xEF, 0xBB, 0xBF, 'A', 'B', 0, 'C'}, 932, "AB"},
      {"NUL ends the text", {'A', 0, 'B'}, 1252, "A"},
      {"code page 0 is windows-1252", {0x80, 0xE4}, 0, "€ä"},
      {"code page 20127 is windows-1252", {0x81}, 20127, "\xC2\x81"},
      {"65001 is UTF-8", {0xC3, 0xBC, 0xFF}, 65001, "ü\xEF\xBF\xBD"},
      {"UTF-16LE BOM", {0xFF, 0xFE, 'x', 0}, 1252, "x"},
      {"UTF-16BE BOM", {0xFE, 0xFF, 0, 'y'}, 1252, "y"},
      {"windows-1251", {0xC0}, 1251, "А"},
      {"Shift_JIS", {0x82, 0xA0}, 932, "あ"},
      {"ISO-8859-15", {0xA4}, 28605, "€"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_pst_string8(c.bytes, c.code_page), c.want);
  }
  EXPECT_EQ(decode_pst_unicode(Bytes{'a', 0, 'b', 0, 'c'}), "ab");  // odd byte ignored
  // 0xD800 is a high surrogate without its partner. It alone is replaced and the following letter
  // survives, while the pair D83D DE00 on the next line joins into one character.
  EXPECT_EQ(decode_pst_unicode(Bytes{0x00, 0xD8, 'a', 0}), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(decode_pst_unicode(Bytes{0x3D, 0xD8, 0x00, 0xDE}), "😀");
  EXPECT_EQ(pst_code_page_encoding(1258), "windows-1258");
  EXPECT_EQ(pst_code_page_encoding(1252), "windows-1252");
}

TEST(PstMultiValue, OffsetsAndLimits) {
  // Lays out a 32-bit count, the offsets, and filler up to size. A nonzero count overrides the
  // real number of offsets.
  auto mv = [](std::vector<std::uint32_t> offsets, std::size_t size, std::uint32_t count = 0) {
    Bytes b(size, 'x');
    put32(b, 0, count != 0 ? count : static_cast<std::uint32_t>(offsets.size()));
    for (std::size_t i = 0; i < offsets.size(); ++i) put32(b, 4 + 4 * i, offsets[i]);
    return b;
  };
  // Two offsets end at 4 + 2 * 4 = 12, where the data starts. The elements are 12 to 20 and 20 to
  // 24, the last one running to the end of the value.
  auto two = parse_pst_multi_value(mv({12, 20}, 24));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 8u);
  EXPECT_EQ(two[1].size(), 4u);
  // Descending offsets would give an element of negative length, so nothing is returned at all.
  EXPECT_TRUE(parse_pst_multi_value(mv({20, 16}, 24)).empty());
  EXPECT_TRUE(parse_pst_multi_value(mv({12, 20}, 24, 100001)).empty());
  EXPECT_TRUE(parse_pst_multi_value(Bytes{1, 0}).empty());
  // Truncated: the second element would end beyond the value; the first is kept.
  auto cut = parse_pst_multi_value(mv({16, 20, 30}, 24));
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_EQ(first_nonblank_text({std::nullopt, std::string("  "), std::string(" a ")}), "a");
  EXPECT_FALSE(first_nonblank_text({std::string("\t")}).has_value());
}

}  // namespace
}  // namespace corvane::pst
