// A small writer of PST files for tests: a header, the node and block B-trees (leaves and
// as many levels of intermediate pages as the entries need) and unencoded blocks, plus
// builders of heap pages, BTHs, property contexts and table contexts. Besides the fields
// our reader looks at it writes the header's CRCs and the trailers of pages and blocks
// (signature, CRC, BID), so outside readers take the files as well; a test can still
// patch a built file into a damaged case the real files do not have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace corvane::pst::testing {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, std::uint16_t v);
void put32(Bytes& b, std::size_t at, std::uint32_t v);
void put64(Bytes& b, std::size_t at, std::uint64_t v);
// UTF-16LE of ASCII and two-byte UTF-8 characters.
Bytes utf16le(const std::string& text);

class PstTestWriter {
 public:
  explicit PstTestWriter(bool unicode = true) : unicode_(unicode) {}

  // A data block (bit 1 clear) or an internal block (bit 1 set); returns its BID.
  std::uint64_t add_block(Bytes data, bool internal = false);
  // A BBT entry at a chosen BID (for blocks that list themselves).
  void add_block_with_bid(std::uint64_t bid, Bytes data);
  std::uint64_t next_bid(bool internal) const { return next_bid_ | (internal ? 2 : 0); }
  void add_node(std::uint32_t nid, std::uint64_t data_bid, std::uint64_t subnode_bid = 0,
                std::uint32_t parent = 0);

  // An XBLOCK (level 1) or XXBLOCK (level 2) listing `bids`.
  Bytes xblock(std::uint8_t level, const std::vector<std::uint64_t>& bids,
               std::uint32_t total) const;
  // An SLBLOCK of (nid, data bid, subnode bid) entries, or an SIBLOCK of (nid, bid).
  Bytes slblock(const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>& e) const;
  Bytes siblock(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& e) const;

  std::uint16_t version = 0;   // 0: 23 (Unicode) or 14 (ANSI)
  std::uint8_t crypt = 0;
  std::size_t leaf_entries = 0;  // 0: as many as fit in a page

  // The whole file; the NBT root is the top intermediate page when the nodes need more
  // than one leaf.
  Bytes build() const;
  void write(const std::filesystem::path& path) const;

  // Offsets in the last built file, for tests that patch pages.
  mutable std::uint64_t nbt_root_offset = 0;
  mutable std::uint64_t bbt_root_offset = 0;
  mutable std::vector<std::uint64_t> nbt_leaf_offsets;

 private:
  bool unicode_;
  std::uint64_t next_bid_ = 4;
  std::vector<std::pair<std::uint64_t, Bytes>> blocks_;
  struct Node {
    std::uint32_t nid;
    std::uint64_t data, sub;
    std::uint32_t parent;
  };
  std::vector<Node> nodes_;
};

// One heap page: the header, the allocations in order (HID of allocation i is
// (i + 1) << 5) and the page map.
Bytes heap_page(std::uint8_t client_sig, const std::vector<Bytes>& allocs,
                std::uint32_t user_root = 0x20);
// A BTH header allocation.
Bytes bth_header(std::uint8_t cb_key, std::uint8_t cb_ent, std::uint8_t levels,
                 std::uint32_t root);

struct TestProp {
  std::uint16_t id;
  std::uint16_t type;
  Bytes value;  // sizes 1 to 4 are stored in the record, others in an allocation
};
// A property context on one heap page.
Bytes property_context(const std::vector<TestProp>& props);

struct TestColumn {
  std::uint16_t id;
  std::uint16_t type;
  std::uint16_t ib;
  std::uint8_t cb;
  std::uint8_t ibit;
};
// A table context on one heap page with a heap row matrix; rows are (row id, row bytes)
// stored at their position in `rows` (rows given without bytes get an index record only). `row_size` is rgib[TCI_bm], `ceb` rgib[TCI_1b].
Bytes table_context(const std::vector<TestColumn>& columns, std::uint16_t ceb,
                    std::uint16_t row_size, const std::vector<std::pair<std::uint32_t, Bytes>>& rows,
                    const std::vector<Bytes>& extra_allocs = {});

}  // namespace corvane::pst::testing
