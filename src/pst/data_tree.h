// Node data and subnodes on top of the B-trees: a node's data tree (XBLOCK/XXBLOCK),
// its subnode tree (SLBLOCK/SIBLOCK) and the index from parent NID to child NIDs built by
// walking the whole node B-tree. Thread-safe: all state lives in the reader (shared,
// locked) or in the node handle's once-cell. Failures are German message texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "pst/ndb.h"

namespace corvane::pst {

// The node's data blocks in tree order (BID 0: none).
[[nodiscard]] Result<std::vector<Bytes>> read_pst_data_tree(const PstReader& reader,
                                                            std::uint64_t bid);

// The same blocks handed to `sink` one at a time as they are read, so that a value of many
// megabytes never has to be held whole. The tree's checks run as the walk goes: a damaged
// tree fails after the blocks before the damage were handed on. An error of `sink` ends
// the walk with that error.
using PstDataBlockSink = std::function<Status(Bytes block)>;
[[nodiscard]] Status for_each_pst_data_block(const PstReader& reader, std::uint64_t bid,
                                             const PstDataBlockSink& sink);

// The byte count the tree states for itself (a single block's size, an XBLOCK's total,
// at most the item limit), for reserving room before the blocks are read; 0 when the top
// block cannot be read. Only a hint: a damaged tree may hold less or fail.
std::uint64_t pst_data_tree_size_hint(const PstReader& reader, std::uint64_t bid);

// The handle of subnode `nid` of `node`, nothing when it has no such subnode. The first
// call on a handle (or a copy) builds its subnode map and keeps it; a failed build is
// tried again by the next call.
[[nodiscard]] Result<std::optional<PstNode>> load_pst_subnodes(const PstNode& node,
                                                               std::uint32_t nid);

// Adds the entries of one subnode block and its children to `map`.
[[nodiscard]] Status parse_pst_subnode_block(const PstReader& reader, std::uint64_t bid,
                                             std::uint32_t max_level,
                                             std::unordered_set<std::uint64_t>& seen,
                                             std::uint64_t& count, PstSubnodeMap& map);

// Parent NID to child NIDs (ascending NID, NBT order); parents without children have no
// entry. Walks the whole NBT; every cycle ends at the visited set.
using PstChildrenIndex = std::map<std::uint32_t, std::vector<std::uint32_t>>;
[[nodiscard]] Result<PstChildrenIndex> walk_pst_children_index(const PstReader& reader);

}  // namespace corvane::pst
