/*
 * Turns block ids into node data, subnode handles and the parent-to-children index. Data and
 * subnode trees are walked by recursion with a set of seen block ids, the node B-tree with an
 * explicit stack and a set of visited page offsets, so a cycle in the file ends as an error.
 * Levels, entry sizes and totals are checked against the reader's limits while walking. A subnode
 * handle gets a cell of its own, which lets nested subnodes be loaded the same way from it.
 */
#include "pst/data_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace corvane::pst {
namespace {

// State of one walk through one data tree. The set and the total span all levels, so the limits
// apply to the whole element and not to a single XBLOCK.
struct TreeWalk {
  const PstReader& reader;
  const PstDataBlockSink& sink;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t total = 0;

  Status visit(std::uint64_t bid, std::uint32_t max_level) {
    // Bit 0 is masked out, so 0x14 and 0x15 count as the same block. The id is entered before the
    // block is read, which stops a tree that refers back to itself.
    if (!seen.insert(bid & ~1ull).second) {
      return pst_error("Datenblock wird im selben Element mehrfach verwendet.");
    }
    // Internal blocks are in the set too and use up the same allowance as data blocks.
    if (seen.size() > reader.limits().max_data_blocks()) {
      return pst_error("Element besteht aus zu vielen Datenblöcken.");
    }
    CV_ASSIGN_OR_RETURN(Bytes block, read_pst_block(reader, bid));
    // Bit 1 tells internal blocks from data: 0x14 is a data block, 0x16 an XBLOCK or XXBLOCK.
    if ((bid & 2) == 0) {
      // An empty block is accepted only as the whole tree, when it is the first id seen; below an
      // XBLOCK it is an error.
      if (block.empty() && seen.size() >= 2) return pst_error("Leerer Datenblock im Datenbaum.");
      // The total is raised and checked before the hand-over, so the sink never receives bytes
      // beyond the item limit.
      total += block.size();
      if (total > reader.limits().max_item_bytes) {
        return pst_error("Element überschreitet das Größenlimit.");
      }
      return sink(std::move(block));
    }
    if (block.size() <= 7 || block[0] != 1) return pst_error("Ungültiger XBLOCK.");
    const std::uint32_t level = block[1];
    // The top block may have level 1 or 2. Children of a level 2 block are visited with max_level
    // 1, so recursion goes at most three calls deep: XXBLOCK, XBLOCK, data block.
    if (level < 1 || level > max_level) return pst_error("XBLOCK mit ungültiger Ebene.");
    // The size the block states for itself rejects an oversized element before its children are
    // read; the running total still guards against a stated size that is too small.
    if (le32(&block[4]) > reader.limits().max_item_bytes) {
      return pst_error("Element überschreitet das Größenlimit.");
    }
    const std::size_t count = le16(&block[2]);
    const std::size_t k = reader.format().key_size();
    // This must precede the loop, which reads the keys unchecked. Three children with 8-byte keys
    // need 8 + 3 * 8 = 32 bytes.
    if (block.size() < 8 + count * k) return pst_error("XBLOCK ist abgeschnitten.");
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = &block[8 + i * k];
      const std::uint64_t child = k == 8 ? le64(p) : le32(p);
      if (level == 1 && (child & 2) != 0) return pst_error("XBLOCK verweist auf internen Block.");
      if (level == 2 && (child & 2) == 0) return pst_error("XXBLOCK verweist auf Datenblock.");
      CV_RETURN_IF_ERROR(visit(child, level - 1));
    }
    return ok_status();
  }
};

}  // namespace

Status for_each_pst_data_block(const PstReader& reader, std::uint64_t bid,
                               const PstDataBlockSink& sink) {
  if (bid == 0) return ok_status();
  TreeWalk walk{reader, sink, {}, 0};
  return walk.visit(bid, 2);
}

std::uint64_t pst_data_tree_size_hint(const PstReader& reader, std::uint64_t bid) {
  if (bid == 0) return 0;
  auto block = read_pst_block(reader, bid);
  if (!block.ok()) return 0;
  // A lone data block has no stated total, so it is read just to learn its size.
  if ((bid & 2) == 0) return block->size();
  if (block->size() <= 7 || (*block)[0] != 1) return 0;
  return std::min<std::uint64_t>(le32(&(*block)[4]), reader.limits().max_item_bytes);
}

Result<std::vector<Bytes>> read_pst_data_tree(const PstReader& reader, std::uint64_t bid) {
  std::vector<Bytes> blocks;
  CV_RETURN_IF_ERROR(for_each_pst_data_block(reader, bid, [&](Bytes block) -> Status {
    blocks.push_back(std::move(block));
    return ok_status();
  }));
  return blocks;
}

// One seen set and one count serve the top block and its children. A level 1 block passes 0 as
// max_level, so its children must be leaves and the recursion ends there.
Status parse_pst_subnode_block(const PstReader& reader, std::uint64_t bid,
                               std::uint32_t max_level, std::unordered_set<std::uint64_t>& seen,
                               std::uint64_t& count, PstSubnodeMap& map) {
  if ((bid & 2) == 0) return pst_error("Subknoten-Baum verweist auf Datenblock.");
  if (!seen.insert(bid & ~1ull).second) {
    return pst_error("Datenblock wird im selben Element mehrfach verwendet.");
  }
  CV_ASSIGN_OR_RETURN(Bytes block, read_pst_block(reader, bid));
  if (block.size() <= 3 || block[0] != 2) return pst_error("Ungültiger Subknoten-Block.");
  const std::uint32_t level = block[1];
  if (level > max_level) return pst_error("Subknoten-Block mit ungültiger Ebene.");
  const bool unicode = reader.unicode();
  const std::size_t k = unicode ? 8 : 4;
  const std::size_t header = unicode ? 8 : 4;
  // A leaf entry holds three keys (subnode id, data block, subnode block), an intermediate one two
  // (id, child block). That makes 24 and 16 bytes in a Unicode file, 12 and 8 otherwise.
  const std::size_t entry = level == 0 ? 3 * k : 2 * k;
  const std::size_t entries = le16(&block[2]);
  if (block.size() < header + entries * entry) {
    return pst_error("Subknoten-Block ist abgeschnitten.");
  }
  auto key_at = [&](std::size_t at) { return k == 8 ? le64(&block[at]) : le32(&block[at]); };
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = header + i * entry;
    if (level == 0) {
      // Entries are counted rather than distinct ids, because a repeated id overwrites its map
      // slot and would never make the map grow.
      if (count != UINT64_MAX) ++count;
      if (count > reader.limits().max_subnodes || map.size() >= reader.limits().max_subnodes) {
        return pst_error("Zu viele Subknoten.");
      }
      // Only the low 32 bits of the key form the subnode id. The pair is data block first, subnode
      // block second, the order load_pst_subnodes relies on; the last of several equal ids wins.
      map[static_cast<std::uint32_t>(key_at(at))] = {key_at(at + k), key_at(at + 2 * k)};
    } else {
      CV_RETURN_IF_ERROR(parse_pst_subnode_block(reader, key_at(at + k), 0, seen, count, map));
    }
  }
  return ok_status();
}

Result<std::optional<PstNode>> load_pst_subnodes(const PstNode& node, std::uint32_t nid) {
  const PstReader& reader = *node.reader;
  // A handle found here is one level deeper than its node, so with a limit of 3 nodes at depth 0
  // to 2 can be searched and handles reach depth 3.
  if (node.depth >= reader.limits().max_subnode_depth) {
    return pst_error("Subknoten sind zu tief verschachtelt.");
  }
  std::shared_ptr<const PstSubnodeMap> map = node.subnodes ? node.subnodes->get() : nullptr;
  if (!map) {
    auto built = std::make_shared<PstSubnodeMap>();
    // A node without a subnode block gets an empty map, which is kept like a filled one, and the
    // lookup then finds nothing.
    if (node.subnode_bid != 0) {
      std::unordered_set<std::uint64_t> seen;
      std::uint64_t count = 0;
      CV_RETURN_IF_ERROR(
          parse_pst_subnode_block(reader, node.subnode_bid, 1, seen, count, *built));
    }
    // Two threads may both find the cell empty and build; each goes on with what set_once returns.
    // A node without a cell uses its map for this call only.
    map = node.subnodes ? node.subnodes->set_once(std::move(built)) : std::move(built);
  }
  auto it = map->find(nid);
  if (it == map->end()) return std::optional<PstNode>();
  PstNode sub;
  sub.reader = node.reader;
  // The subnode needs a fresh cell: with the parent's, its lookups would search the parent's map.
  sub.subnodes = std::make_shared<PstSubnodeCell>();
  sub.data_bid = it->second.first;
  sub.subnode_bid = it->second.second;
  sub.depth = node.depth + 1;
  sub.nid = nid;
  return std::optional<PstNode>(std::move(sub));
}

Result<PstChildrenIndex> walk_pst_children_index(const PstReader& reader) {
  const bool unicode = reader.unicode();
  const PstFormat format = reader.format();
  const std::size_t k = format.key_size();
  std::vector<std::pair<std::uint64_t, std::optional<std::uint8_t>>> stack;
  stack.emplace_back(reader.nbt_root(), std::nullopt);
  std::unordered_set<std::uint64_t> visited;
  PstChildrenIndex index;
  while (!stack.empty()) {
    // The root has no expected level; each child must be exactly one level below the page that
    // named it.
    auto [offset, expected] = stack.back();
    stack.pop_back();
    if (!visited.insert(offset).second) return pst_error("Knoten-B-Baum enthält einen Zyklus.");
    CV_ASSIGN_OR_RETURN(PstPage page, reader.read_btree_page(offset, kPtypeNbt));
    ByteView bytes(*page);
    CV_ASSIGN_OR_RETURN(PstPageTrailer t, check_pst_page_trailer(unicode, bytes));
    if (expected && t.c_level != *expected) return pst_error("Knoten-B-Baum inkonsistent.");
    if (t.c_level > reader.limits().max_btree_depth) return pst_error("B-Baum ist zu tief.");
    if (t.c_level > 0) {
      if (t.cb_ent < format.intermediate_entry_min()) {
        return pst_error("B-Baum-Zwischenseite mit zu kleinen Einträgen.");
      }
      // Pushed last to first, because the stack pops the newest: entries 0, 1, 2 go in as 2, 1, 0
      // and come out as 0, 1, 2. This keeps the child lists in tree order.
      for (std::size_t i = t.c_ent; i-- > 0;) {
        CV_ASSIGN_OR_RETURN(std::uint64_t child,
                            read_pst_key(unicode, bytes,
                                         i * t.cb_ent + format.intermediate_child_offset()));
        // Outside Unicode files the child offset is cut to its low 32 bits.
        stack.emplace_back(unicode ? child : (child & 0xFFFFFFFFull),
                           static_cast<std::uint8_t>(t.c_level - 1));
      }
      continue;
    }
    if (t.cb_ent < format.nbt_entry_min()) return pst_error("NBT-Eintrag zu klein.");
    for (std::size_t i = 0; i < t.c_ent; ++i) {
      const std::uint8_t* e = &bytes[i * t.cb_ent];
      const std::uint32_t nid = le32(e);
      // The parent id is the fourth key-sized field, at byte 24 in a Unicode file and 12
      // otherwise; the minimum entry size was checked before the loop.
      const std::uint32_t parent = le32(e + 3 * k);
      // Nodes with parent 0 are left out. A node naming itself as parent is listed as its own
      // child, so code descending through the index needs its own guard against loops.
      if (parent != 0) index[parent].push_back(nid);
    }
  }
  return index;
}

}  // namespace corvane::pst
