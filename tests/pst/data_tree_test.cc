/*
 * Writes block and node trees by hand, some of them damaged, and checks how they are read: the
 * data blocks of an item, the subnodes of a node and the index of child nodes. A PstTestWriter
 * collects the blocks and nodes, build() turns them into file bytes, and reader_on opens those for
 * the function under test. Blocks name others by id, so inner blocks are added before those that
 * list them.
 */
#include "pst/data_tree.h"

#include <gtest/gtest.h>

#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

TEST(PstDataTree, DamagedTreesAreRefused) {
  struct Case {
    std::string name;
    std::function<std::uint64_t(PstTestWriter&)> build;
    std::string want;
  };
  // The text <ok> stands for a success. The limit case claims 134217729 bytes, one more than 128
  // MiB, in a block without entries, so the claimed total alone gets it refused.
  const std::vector<Case> cases = {
      {"one empty block is the whole data", [](PstTestWriter& w) { return w.add_block({}); },
       "<ok>"},
      {"an empty block under an XBLOCK",
       [](PstTestWriter& w) {
         // An empty block that is fine as the whole data is refused as part of a tree.
         const auto a = w.add_block({1}), e = w.add_block({});
         return w.add_block(w.xblock(1, {a, e}, 1), true);
       },
       "Leerer Datenblock im Datenbaum."},
      {"the same block twice",
       [](PstTestWriter& w) {
         const auto a = w.add_block({1});
         return w.add_block(w.xblock(1, {a, a}, 2), true);
       },
       "Datenblock wird im selben Element mehrfach verwendet."},
      {"an XXBLOCK listing itself",
       [](PstTestWriter& w) {
         // The id is needed before the bytes exist, because the block contains it. A loop is
         // caught by the same rule as a repeated block, which keeps the walk from going round
         // forever.
         const auto self = w.next_bid(true);
         w.add_block_with_bid(self, w.xblock(2, {self}, 1));
         return self;
       },
       "Datenblock wird im selben Element mehrfach verwendet."},
      {"an XBLOCK listing an internal block",
       [](PstTestWriter& w) {
         const auto inner = w.add_block(w.xblock(1, {w.add_block({1})}, 1), true);
         return w.add_block(w.xblock(1, {inner}, 1), true);
       },
       "XBLOCK verweist auf internen Block."},
      {"an XXBLOCK listing a data block",
       [](PstTestWriter& w) { return w.add_block(w.xblock(2, {w.add_block({1})}, 1), true); },
       "XXBLOCK verweist auf Datenblock."},
      {"level 3", [](PstTestWriter& w) { return w.add_block(w.xblock(3, {}, 0), true); },
       "XBLOCK mit ungültiger Ebene."},
      {"an XBLOCK under an XBLOCK's level",
       [](PstTestWriter& w) {
         // Below level 2 there must be level 1, so a second level 2 is refused.
         const auto inner = w.add_block(w.xblock(2, {}, 0), true);
         return w.add_block(w.xblock(2, {inner}, 0), true);
       },
       "XBLOCK mit ungültiger Ebene."},
      {"lcbTotal beyond the item limit",
       [](PstTestWriter& w) { return w.add_block(w.xblock(1, {}, 134217729), true); },
       "Element überschreitet das Größenlimit."},
      {"cut BID list",
       [](PstTestWriter& w) {
         Bytes x = w.xblock(1, {w.add_block({1}), w.add_block({2})}, 2);
         // Two ids are declared, and the last byte of the second is cut off.
         x.resize(x.size() - 1);
         return w.add_block(x, true);
       },
       "XBLOCK ist abgeschnitten."},
      {"not an XBLOCK", [](PstTestWriter& w) { return w.add_block(Bytes(16, 9), true); },
       "Ungültiger XBLOCK."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PstTestWriter w;
    const auto bid = c.build(w);
    // The tree is read by block id, so this node needs no data, and 0 names no block.
    w.add_node(0x21, 0);
    auto reader = reader_on(dir, w.build());
    ASSERT_TRUE(reader.ok()) << error_text(reader);
    auto tree = read_pst_data_tree(**reader, bid);
    EXPECT_EQ(error_text(tree), c.want);
    // The first case alone gets here: it gives one block that is empty, not a list without blocks.
    if (tree.ok()) {
      ASSERT_EQ(tree->size(), 1u);
      EXPECT_TRUE(tree->front().empty());
    }
  }
}

TEST(PstDataTree, XxblockGivesItsBlocksInTreeOrder) {
  TempDir dir;
  PstTestWriter w;
  // Blocks 1 and 2 go under one XBLOCK and 3 under another. The totals are the bytes below each:
  // 2, 1 and then 3 for the XXBLOCK.
  const auto a = w.add_block({1}), b = w.add_block({2}), c = w.add_block({3});
  const auto x1 = w.add_block(w.xblock(1, {a, b}, 2), true);
  const auto x2 = w.add_block(w.xblock(1, {c}, 1), true);
  const auto xx = w.add_block(w.xblock(2, {x1, x2}, 3), true);
  w.add_node(0x21, xx);
  auto reader = reader_on(dir, w.build());
  ASSERT_TRUE(reader.ok());
  auto tree = read_pst_data_tree(**reader, xx);
  ASSERT_TRUE(tree.ok()) << error_text(tree);
  ASSERT_EQ(tree->size(), 3u);
  EXPECT_EQ((*tree)[0], Bytes{1});
  EXPECT_EQ((*tree)[2], Bytes{3});
}

// Each level holds a subnode 0x3F whose own subnode tree is the next level: embedded
// messages six levels deep need 14 steps.
TEST(PstSubnodes, FourteenLevelsResolveAndTheFifteenthIsRefused) {
  TempDir dir;
  PstTestWriter w;
  const auto payload = w.add_block({42});
  // 0 means that no further subnode tree follows, so the first block made is the innermost level.
  std::uint64_t next = 0;
  // Built from the inside out: each new block points at the one before, and the last is the
  // outermost. There are sixteen levels, so the refusal at the fifteenth comes from the limit and
  // not from the end of the data.
  for (int level = 0; level < 16; ++level) {
    next = w.add_block(w.slblock({{0x3F, payload, next}}), true);
  }
  w.add_node(0x21, payload, next);
  auto reader = reader_on(dir, w.build());
  ASSERT_TRUE(reader.ok());
  auto node = lookup_pst_node(*reader, 0x21);
  ASSERT_TRUE(node.ok() && node->has_value());
  PstNode current = **node;
  // Each step starts from the subnode found by the one before; the first subnode has depth 1.
  for (std::uint32_t depth = 1; depth <= 14; ++depth) {
    auto sub = load_pst_subnodes(current, 0x3F);
    ASSERT_TRUE(sub.ok()) << depth << ": " << error_text(sub);
    ASSERT_TRUE(sub->has_value());
    EXPECT_EQ((*sub)->depth, depth);
    current = **sub;
  }
  EXPECT_EQ(error_text(load_pst_subnodes(current, 0x3F)), "Subknoten sind zu tief verschachtelt.");
}

TEST(PstSubnodes, MapRulesAndDamage) {
  TempDir dir;
  PstTestWriter w;
  const auto a = w.add_block({1}), b = w.add_block({2});
  // 0x3F appears twice, first with a and then with b. Block a is shared by two subnodes and the
  // node itself, and the map still loads.
  const auto leaf1 = w.add_block(w.slblock({{0x3F, a, 0}, {0x5F, a, 0}, {0x3F, b, 0}}), true);
  const auto leaf2 = w.add_block(w.slblock({{0x7F, b, 0}}), true);
  const auto index = w.add_block(w.siblock({{0x3F, leaf1}, {0x7F, leaf2}}), true);
  const auto self = w.next_bid(true);
  w.add_block_with_bid(self, w.siblock({{0x3F, self}}));
  w.add_node(0x21, a, index);
  w.add_node(0x41, a, a);       // subnode tree pointing at a data block
  w.add_node(0x61, a, self);    // an SIBLOCK listing itself
  w.add_node(0x81, a, w.add_block(Bytes(16, 9), true));
  w.add_node(0xA1, a, w.add_block(w.siblock({{0x3F, index}}), true));  // SIBLOCK under SIBLOCK
  auto reader = reader_on(dir, w.build());
  ASSERT_TRUE(reader.ok());
  auto node = **lookup_pst_node(*reader, 0x21);
  auto later = load_pst_subnodes(node, 0x3F);
  ASSERT_TRUE(later.ok() && later->has_value());
  EXPECT_EQ((*later)->data_bid, b);  // the NID met again replaces the first entry
  EXPECT_TRUE(load_pst_subnodes(node, 0x7F)->has_value());
  // An unknown subnode id is a success without a value, not an error.
  EXPECT_FALSE(load_pst_subnodes(node, 0x9F)->has_value());
  EXPECT_EQ(error_text(load_pst_subnodes(**lookup_pst_node(*reader, 0x41), 0x3F)),
            "Subknoten-Baum verweist auf Datenblock.");
  EXPECT_EQ(error_text(load_pst_subnodes(**lookup_pst_node(*reader, 0x61), 0x3F)),
            "Datenblock wird im selben Element mehrfach verwendet.");
  EXPECT_EQ(error_text(load_pst_subnodes(**lookup_pst_node(*reader, 0xA1), 0x3F)),
            "Subknoten-Block mit ungültiger Ebene.");
  EXPECT_EQ(error_text(load_pst_subnodes(**lookup_pst_node(*reader, 0x81), 0x3F)),
            "Ungültiger Subknoten-Block.");
}

TEST(PstChildrenIndex, ListsChildrenInNodeOrderAndEndsCycles) {
  TempDir dir;
  PstTestWriter w;
  // Two entries to a leaf spread the five nodes over three leaves, so there is an intermediate
  // root and the walk has to cross pages.
  w.leaf_entries = 2;
  w.add_node(0x122, 0, 0, 0);
  w.add_node(0x8022, 0, 0, 0x122);
  // These three are added in falling order, and the index must list them in rising order.
  w.add_node(0x200024, 0, 0, 0x8022);
  w.add_node(0x200004, 0, 0, 0x8022);
  w.add_node(0x8042, 0, 0, 0x8022);
  Bytes b = w.build();
  auto reader = reader_on(dir, b);
  ASSERT_TRUE(reader.ok());
  auto index = walk_pst_children_index(**reader);
  ASSERT_TRUE(index.ok()) << error_text(index);
  EXPECT_EQ(index->at(0x8022), (std::vector<std::uint32_t>{0x8042, 0x200004, 0x200024}));
  EXPECT_EQ(index->at(0x122), std::vector<std::uint32_t>{0x8022});
  // 0x122 gives 0 as its parent, which means none, so no entry is made for it.
  EXPECT_EQ(index->count(0), 0u);
  // The intermediate root's last child pointing back at the root.
  put64(b, w.nbt_root_offset + 2 * 24 + 16, w.nbt_root_offset);
  // A second file name leaves the first reader's file as it was.
  auto cyclic = reader_on(dir, b, "cycle.pst");
  ASSERT_TRUE(cyclic.ok());
  EXPECT_EQ(error_text(walk_pst_children_index(**cyclic)), "Knoten-B-Baum enthält einen Zyklus.");
}

}  // namespace
}  // namespace corvane::pst
