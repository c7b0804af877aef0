/*
 * Builds small PST files in memory for tests, in a 64-bit (unicode_) or a 32-bit layout. Callers
 * first form block contents with the free functions and the xblock(), slblock() and siblock()
 * helpers, register them as blocks, and tie them to nodes by BID. build() then lays out header,
 * blocks and the two page trees in that order, because trees need block offsets and the header
 * needs the tree roots. Checksums are written once the bytes they cover are final.
 */
#include "support/pst_test_writer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <tuple>

namespace corvane::pst::testing {

// Stores little-endian and grows the buffer with zeros when needed, so writing at b.size()
// appends. put32() and put64() are built on this and grow it the same way. For example, 0x1234 at
// 4 gives b[4] = 0x34 and b[5] = 0x12.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
Bytes utf16le(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0xC0 && i + 1 < text.size()) {  // two-byte UTF-8 forms are enough for tests
      // "é" is C3 A9 in UTF-8: (0x03 << 6) | 0x29 = 0xE9, stored as E9 00. No terminator is added
      // to the result.
      c = ((c & 0x1F) << 6) | (static_cast<std::uint8_t>(text[++i]) & 0x3F);
    }
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// BIDs advance in steps of 4, which leaves the low two bits free; bit 1 marks an internal block.
// The returned BID is what nodes and other blocks refer to.
std::uint64_t PstTestWriter::add_block(Bytes data, bool internal) {
  const std::uint64_t bid = next_bid_ | (internal ? 2 : 0);
  next_bid_ += 4;
  blocks_.emplace_back(bid, std::move(data));
  return bid;
}

void PstTestWriter::add_block_with_bid(std::uint64_t bid, Bytes data) {
  blocks_.emplace_back(bid, std::move(data));
  // Moves the counter past the given BID, ignoring its flag bits, so that later add_block() calls
  // cannot reuse it: 0x16 becomes 0x14 and the counter is at least 0x18. The counter is never
  // lowered.
  next_bid_ = std::max<std::uint64_t>(next_bid_, (bid & ~std::uint64_t{3}) + 4);
}

void PstTestWriter::add_node(std::uint32_t nid, std::uint64_t data_bid, std::uint64_t subnode_bid,
                             std::uint32_t parent) {
  nodes_.push_back({nid, data_bid, subnode_bid, parent});
}

// Returns just the contents; they become part of the file once the caller passes them to
// add_block(). The header is 8 bytes in both layouts, and only the width of the BIDs after it
// differs.
Bytes PstTestWriter::xblock(std::uint8_t level, const std::vector<std::uint64_t>& bids,
                            std::uint32_t total) const {
  Bytes b(8);
  b[0] = 1;
  b[1] = level;
  put16(b, 2, static_cast<std::uint16_t>(bids.size()));
  put32(b, 4, total);
  const std::size_t k = unicode_ ? 8 : 4;
  for (std::size_t i = 0; i < bids.size(); ++i) {
    if (k == 8) put64(b, 8 + i * k, bids[i]);
    else put32(b, 8 + i * k, static_cast<std::uint32_t>(bids[i]));
  }
  return b;
}

Bytes PstTestWriter::slblock(
    const std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>& e) const {
  // Unlike in xblock(), the header shrinks to 4 bytes in the 32-bit layout. Two entries take 8 + 2
  // * 24 = 56 bytes in the 64-bit layout and 4 + 2 * 12 = 28 in the other.
  const std::size_t k = unicode_ ? 8 : 4, header = unicode_ ? 8 : 4;
  Bytes b(header);
  b[0] = 2;
  b[1] = 0;
  put16(b, 2, static_cast<std::uint16_t>(e.size()));
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::size_t at = header + i * 3 * k;
    auto put = [&](std::size_t o, std::uint64_t v) {
      if (k == 8) put64(b, o, v);
      else put32(b, o, static_cast<std::uint32_t>(v));
    };
    put(at, std::get<0>(e[i]));
    put(at + k, std::get<1>(e[i]));
    put(at + 2 * k, std::get<2>(e[i]));
  }
  return b;
}

Bytes PstTestWriter::siblock(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& e) const {
  const std::size_t k = unicode_ ? 8 : 4, header = unicode_ ? 8 : 4;
  Bytes b(header);
  b[0] = 2;
  // This byte is what tells the block from one made by slblock(), whose first byte is the same.
  // Entries here are pairs, not triples.
  b[1] = 1;
  put16(b, 2, static_cast<std::uint16_t>(e.size()));
  for (std::size_t i = 0; i < e.size(); ++i) {
    const std::size_t at = header + i * 2 * k;
    if (k == 8) {
      put64(b, at, e[i].first);
      put64(b, at + k, e[i].second);
    } else {
      put32(b, at, e[i].first);
      put32(b, at + k, static_cast<std::uint32_t>(e[i].second));
    }
  }
  return b;
}

namespace {

// The CRC of the file format: the reflected CRC-32 polynomial, started at 0, no final xor.
std::uint32_t pst_crc(const std::uint8_t* p, std::size_t n) {
  // The table is computed on the first call and kept; entry i is the CRC step for byte value i.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The signature of a page or block: its offset and BID folded into 16 bits.
std::uint16_t pst_signature(std::uint64_t ib, std::uint64_t bid) {
  // Depends on the offset, so it can be computed only once the page or block has its place. Offset
  // 0x10400 with BID 4 gives v = 0x10404, and 0x1 ^ 0x10404 cut to 16 bits is 0x0405.
  const std::uint64_t v = ib ^ bid;
  return static_cast<std::uint16_t>((v >> 16) ^ v);
}

}  // namespace

// Although const, this refreshes the recorded root and leaf offsets, which describe the file of
// the latest call. Those offsets let a test find the tree pages in the returned bytes.
Bytes PstTestWriter::build() const {
  const std::size_t k = unicode_ ? 8 : 4;
  const std::size_t cent_at = unicode_ ? 488 : 496;  // also the room for entries
  const std::size_t ptype_at = unicode_ ? 496 : 500;
  Bytes file(1024, 0);
  file[0] = 0x21; file[1] = 0x42; file[2] = 0x44; file[3] = 0x4E;
  file[8] = 'S';
  file[9] = 'M';
  put16(file, 10, version != 0 ? version : (unicode_ ? 23 : 14));
  put16(file, 12, 19);
  file[14] = 1;
  file[15] = 1;
  file[unicode_ ? 512 : 460] = 0x80;
  // Sets the header byte alone: block data is written as it was given, so it must already be in
  // the form this value announces.
  file[unicode_ ? 513 : 461] = crypt;
  file[unicode_ ? 248 : 200] = 2;  // the allocation maps count as valid

  // Blocks at 64-byte boundaries, each padded so that its trailer (size, signature, CRC
  // and BID) ends the last 64-byte unit, as Outlook writes them.
  const std::size_t block_trailer = unicode_ ? 16 : 12;
  // Collects BID, file offset and data size of each block for the block tree.
  std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint16_t>>> bbt;
  for (const auto& [bid, data] : blocks_) {
    const std::uint64_t at = (file.size() + 63) & ~63ull;
    file.resize(at);
    file.insert(file.end(), data.begin(), data.end());
    // With 100 bytes of data and a 16-byte trailer, (100 + 16 + 63) / 64 = 2 units, so the trailer
    // starts at 128 - 16 = 112. With 48 bytes it follows the data directly at 48.
    const std::size_t t = at + (data.size() + block_trailer + 63) / 64 * 64 - block_trailer;
    file.resize(t + block_trailer, 0);
    put16(file, t, static_cast<std::uint16_t>(data.size()));
    put16(file, t + 2, pst_signature(at, bid));
    // Covers the data without its padding. The two layouts store CRC and BID in opposite order.
    const std::uint32_t crc = pst_crc(data.data(), data.size());
    if (unicode_) {
      put32(file, t + 4, crc);
      put64(file, t + 8, bid);
    } else {
      put32(file, t + 4, static_cast<std::uint32_t>(bid));
      put32(file, t + 8, crc);
    }
    bbt.push_back({bid, {at, static_cast<std::uint16_t>(data.size())}});
  }
  // Both trees need ascending keys, since a parent entry carries the first key of its child page.
  // Blocks and nodes may have been added in any order.
  std::sort(bbt.begin(), bbt.end());
  auto nodes = nodes_;
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.nid < b.nid; });

  // Page BIDs count up by one from here, apart from block BIDs as long as those stay below this
  // value.
  std::uint64_t next_page_bid = 1ull << 28;
  auto new_page = [&](std::uint8_t ptype) {
    // Growing the file may move its bytes, so pages are handled by offset, never by pointer.
    const std::uint64_t at = (file.size() + 511) & ~511ull;
    file.resize(at + 512, 0);
    file[at + ptype_at] = ptype;
    file[at + ptype_at + 1] = ptype;
    return at;
  };
  // Entry counts, then the page trailer's signature, CRC and BID; returns the BID.
  auto finish_page = [&](std::uint64_t page, std::size_t count, std::size_t max, std::size_t cb,
                         std::uint8_t level) {
    file[page + cent_at] = static_cast<std::uint8_t>(count);
    file[page + cent_at + 1] = static_cast<std::uint8_t>(max);
    file[page + cent_at + 2] = static_cast<std::uint8_t>(cb);
    file[page + cent_at + 3] = level;
    const std::uint64_t bid = next_page_bid++;
    put16(file, page + ptype_at + 2, pst_signature(page, bid));
    // Covers everything before the trailer, entries and counts included, so finish_page() must
    // come after the last entry is written.
    const std::uint32_t crc = pst_crc(file.data() + page, ptype_at);
    if (unicode_) {
      put32(file, page + ptype_at + 4, crc);
      put64(file, page + ptype_at + 8, bid);
    } else {
      put32(file, page + ptype_at + 4, static_cast<std::uint32_t>(bid));
      put32(file, page + ptype_at + 8, crc);
    }
    return bid;
  };
  auto key_put = [&](std::uint64_t at, std::uint64_t v) {
    if (k == 8) put64(file, at, v);
    else put32(file, at, static_cast<std::uint32_t>(v));
  };
  // What a parent page stores about a child.
  struct PageRef {
    std::uint64_t first_key, offset, bid;
  };
  // Writes the leaves, then levels of intermediate pages until one page holds the rest;
  // returns the root.
  auto tree = [&](std::uint8_t ptype, std::size_t cb, std::size_t count, auto&& write_entry,
                  auto&& key_of, std::vector<std::uint64_t>* leaves) {
    // In the 64-bit layout a leaf holds 488 / 32 = 15 nodes or 488 / 24 = 20 blocks. A non-zero
    // leaf_entries lowers this to force more leaves, but the maximum stored in the page stays at
    // fit.
    const std::size_t fit = cent_at / cb;
    const std::size_t per = leaf_entries != 0 ? std::min(leaf_entries, fit) : fit;
    std::vector<PageRef> level;
    // An empty tree still gets one leaf with no entries, so that there is a root to return; its
    // first key is recorded as 0.
    for (std::size_t first = 0; first < count || (count == 0 && level.empty()); first += per) {
      const std::uint64_t page = new_page(ptype);
      const std::size_t n = std::min(per, count - first);
      for (std::size_t i = 0; i < n; ++i) write_entry(page + i * cb, first + i);
      const std::uint64_t bid = finish_page(page, n, fit, cb, 0);
      level.push_back({count == 0 ? 0 : key_of(first), page, bid});
      if (leaves) leaves->push_back(page);
      if (count == 0) break;
    }
    const std::size_t icb = unicode_ ? 24 : 12;
    const std::size_t ifit = cent_at / icb;
    // 40 nodes in the 64-bit layout fill leaves of 15, 15 and 10, and one page at depth 1 refers
    // to all three. A single leaf is itself the root and skips this loop.
    for (std::uint8_t depth = 1; level.size() > 1; ++depth) {
      std::vector<PageRef> up;
      for (std::size_t first = 0; first < level.size(); first += ifit) {
        const std::uint64_t page = new_page(ptype);
        const std::size_t n = std::min(ifit, level.size() - first);
        for (std::size_t i = 0; i < n; ++i) {
          key_put(page + i * icb, level[first + i].first_key);
          key_put(page + i * icb + k, level[first + i].bid);
          key_put(page + i * icb + 2 * k, level[first + i].offset);
        }
        const std::uint64_t bid = finish_page(page, n, ifit, icb, depth);
        up.push_back({level[first].first_key, page, bid});
      }
      level = std::move(up);
    }
    return level.front();
  };
  // Cleared so that a second build() does not append to the offsets of the first.
  nbt_leaf_offsets.clear();
  const std::size_t ncb = unicode_ ? 32 : 16;
  const PageRef nbt = tree(
      0x81, ncb, nodes.size(),
      [&](std::uint64_t at, std::size_t i) {
        key_put(at, nodes[i].nid);
        key_put(at + k, nodes[i].data);
        key_put(at + 2 * k, nodes[i].sub);
        // The parent takes 4 bytes even in the 64-bit layout, leaving the last 4 of the 32-byte
        // entry zero.
        put32(file, at + 3 * k, nodes[i].parent);
      },
      [&](std::size_t i) { return std::uint64_t{nodes[i].nid}; }, &nbt_leaf_offsets);
  const std::size_t bcb = unicode_ ? 24 : 12;
  const PageRef bbt_root = tree(
      0x80, bcb, bbt.size(),
      [&](std::uint64_t at, std::size_t i) {
        key_put(at, bbt[i].first);
        key_put(at + k, bbt[i].second.first);
        put16(file, at + 2 * k, bbt[i].second.second);
        put16(file, at + 2 * k + 2, 2);
      },
      [&](std::size_t i) { return bbt[i].first; }, nullptr);
  nbt_root_offset = nbt.offset;
  bbt_root_offset = bbt_root.offset;
  // The roots and the final size are known only now; no page may be added after this point.
  if (unicode_) {
    put64(file, 184, file.size());
    put64(file, 216, nbt.bid);
    put64(file, 224, nbt.offset);
    put64(file, 232, bbt_root.bid);
    put64(file, 240, bbt_root.offset);
    // Covers bytes 8 to 523, up to the checksum's own place, so the root fields above must be
    // filled in first.
    put32(file, 524, pst_crc(file.data() + 8, 516));
  } else {
    put32(file, 168, static_cast<std::uint32_t>(file.size()));
    put32(file, 184, static_cast<std::uint32_t>(nbt.bid));
    put32(file, 188, static_cast<std::uint32_t>(nbt.offset));
    put32(file, 192, static_cast<std::uint32_t>(bbt_root.bid));
    put32(file, 196, static_cast<std::uint32_t>(bbt_root.offset));
  }
  // Covers bytes 8 to 478, which include the root fields of both layouts. Any header change in
  // that range has to come before this line.
  put32(file, 4, pst_crc(file.data() + 8, 471));
  return file;
}

void PstTestWriter::write(const std::filesystem::path& path) const {
  const Bytes bytes = build();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lays out a 12-byte header, the allocations back to back, then a map of their offsets whose
// position is stored in the first two bytes. Allocations are numbered from 1 in the order given,
// and references to them are that number shifted left by 5. Offsets are 16 bits wide, which bounds
// the page size.
Bytes heap_page(std::uint8_t client_sig, const std::vector<Bytes>& allocs,
                std::uint32_t user_root) {
  Bytes b(12, 0);
  b[2] = 0xEC;
  b[3] = client_sig;
  put32(b, 4, user_root);
  std::vector<std::uint16_t> starts;
  for (const Bytes& a : allocs) {
    starts.push_back(static_cast<std::uint16_t>(b.size()));
    b.insert(b.end(), a.begin(), a.end());
  }
  // The end of the last allocation is recorded before padding, so the pad byte belongs to none.
  // Allocations of 3 and 4 bytes give starts 12, 15 and 19, and the map begins at 20.
  starts.push_back(static_cast<std::uint16_t>(b.size()));
  if (b.size() % 2) b.push_back(0);
  const std::size_t map = b.size();
  put16(b, 0, static_cast<std::uint16_t>(map));
  put16(b, map, static_cast<std::uint16_t>(allocs.size()));
  put16(b, map + 2, 0);
  for (std::size_t i = 0; i < starts.size(); ++i) put16(b, map + 4 + 2 * i, starts[i]);
  return b;
}

Bytes bth_header(std::uint8_t cb_key, std::uint8_t cb_ent, std::uint8_t levels,
                 std::uint32_t root) {
  Bytes b = {0xB5, cb_key, cb_ent, levels};
  put32(b, 4, root);
  return b;
}

// Builds a heap with the BTH header as allocation 1, the sorted 8-byte records (2-byte id, 6 bytes
// of type and value) as 2, and longer values from 3 on.
Bytes property_context(const std::vector<TestProp>& props) {
  auto sorted = props;
  std::sort(sorted.begin(), sorted.end(),
            [](const TestProp& a, const TestProp& b) { return a.id < b.id; });
  std::vector<Bytes> allocs = {bth_header(2, 6, 0, 0x40), {}};
  // Refers into allocs, so it must not be used once the values are appended at the end, which may
  // reallocate the vector.
  Bytes& records = allocs[1];
  std::vector<Bytes> values;
  for (const TestProp& p : sorted) {
    const std::size_t at = records.size();
    put16(records, at, p.id);
    put16(records, at + 2, p.type);
    const bool inline_value = (p.type == 0x02 || p.type == 0x03 || p.type == 0x04 ||
                               p.type == 0x0A || p.type == 0x0B);
    if (inline_value) {
      std::uint32_t v = 0;
      // Packs up to four bytes little-endian, so {0x01, 0x02} becomes 0x0201; further bytes are
      // dropped.
      for (std::size_t i = 0; i < p.value.size() && i < 4; ++i) v |= std::uint32_t{p.value[i]} << (8 * i);
      put32(records, at + 4, v);
    } else {
      values.push_back(p.value);
      // The size already counts the value just pushed, so the first one gets 3 << 5 = 0x60.
      put32(records, at + 4, static_cast<std::uint32_t>((2 + values.size()) << 5));
    }
  }
  // With no properties the root is 0 rather than a reference to the empty records allocation.
  if (sorted.empty()) allocs[0] = bth_header(2, 6, 0, 0);
  for (Bytes& v : values) allocs.push_back(std::move(v));
  return heap_page(0xBC, allocs);
}

Bytes table_context(const std::vector<TestColumn>& columns, std::uint16_t ceb,
                    std::uint16_t row_size, const std::vector<std::pair<std::uint32_t, Bytes>>& rows,
                    const std::vector<Bytes>& extra_allocs) {
  // Allocations: 1 TCINFO, 2 row-index BTH header, 3 row-index records, 4 row matrix,
  // then the extras (HID 0xA0 onwards).
  Bytes info(22, 0);
  info[0] = 0x7C;
  info[1] = static_cast<std::uint8_t>(columns.size());
  put16(info, 2, 0);
  put16(info, 4, ceb);
  put16(info, 6, ceb);
  put16(info, 8, row_size);
  // 0x40 and 0x80 are allocations 2 and 4 below. Without rows both references are 0.
  put32(info, 10, rows.empty() ? 0 : 0x40);
  put32(info, 14, rows.empty() ? 0 : 0x80);
  for (const TestColumn& c : columns) {
    const std::size_t at = info.size();
    // The id goes in the upper half: id 0x3001 with type 0x1F gives 0x3001001F.
    put32(info, at, (std::uint32_t{c.id} << 16) | c.type);
    put16(info, at + 4, c.ib);
    info.push_back(c.cb);
    info.push_back(c.ibit);
  }
  Bytes index;
  Bytes matrix;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    put32(index, index.size(), rows[i].first);
    // Maps the row id to its position in the list. Rows left empty are indexed but add nothing to
    // the matrix, so rows should be all filled or all empty for positions to match.
    put32(index, index.size(), static_cast<std::uint32_t>(i));
    if (rows[i].second.empty()) continue;  // the rows live elsewhere (a subnode)
    Bytes row = rows[i].second;
    // Pads or cuts the row to row_size, because rows are located by multiplying.
    row.resize(row_size, 0);
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  // The order fixes the HIDs used above. Index and matrix keep their places even when empty, so
  // the extras start at 5 << 5 = 0xA0 in any case.
  std::vector<Bytes> allocs = {info, bth_header(4, 4, 0, 0x60), index, matrix};
  for (const Bytes& e : extra_allocs) allocs.push_back(e);
  return heap_page(0x7C, allocs);
}

}  // namespace corvane::pst::testing
