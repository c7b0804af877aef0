#include "support/pst_test_writer.h"

#include <algorithm>
#include <cassert>
#include <fstream>
#include <tuple>

namespace corvane::pst::testing {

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
      c = ((c & 0x1F) << 6) | (static_cast<std::uint8_t>(text[++i]) & 0x3F);
    }
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

std::uint64_t PstTestWriter::add_block(Bytes data, bool internal) {
  const std::uint64_t bid = next_bid_ | (internal ? 2 : 0);
  next_bid_ += 4;
  blocks_.emplace_back(bid, std::move(data));
  return bid;
}

void PstTestWriter::add_block_with_bid(std::uint64_t bid, Bytes data) {
  blocks_.emplace_back(bid, std::move(data));
  next_bid_ = std::max<std::uint64_t>(next_bid_, (bid & ~std::uint64_t{3}) + 4);
}

void PstTestWriter::add_node(std::uint32_t nid, std::uint64_t data_bid, std::uint64_t subnode_bid,
                             std::uint32_t parent) {
  nodes_.push_back({nid, data_bid, subnode_bid, parent});
}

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

Bytes PstTestWriter::build() const {
  const std::size_t k = unicode_ ? 8 : 4;
  const std::size_t cent_at = unicode_ ? 488 : 496;
  const std::size_t ptype_at = unicode_ ? 496 : 500;
  Bytes file(1024, 0);
  file[0] = 0x21; file[1] = 0x42; file[2] = 0x44; file[3] = 0x4E;
  file[8] = 'S';
  file[9] = 'M';
  put16(file, 10, version != 0 ? version : (unicode_ ? 23 : 14));
  file[unicode_ ? 513 : 461] = crypt;

  std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint16_t>>> bbt;
  for (const auto& [bid, data] : blocks_) {
    const std::uint64_t at = (file.size() + 63) & ~63ull;
    file.resize(at);
    file.insert(file.end(), data.begin(), data.end());
    bbt.push_back({bid, {at, static_cast<std::uint16_t>(data.size())}});
  }
  std::sort(bbt.begin(), bbt.end());
  auto nodes = nodes_;
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.nid < b.nid; });

  auto new_page = [&](std::uint8_t ptype) {
    const std::uint64_t at = (file.size() + 511) & ~511ull;
    file.resize(at + 512, 0);
    file[at + ptype_at] = ptype;
    file[at + ptype_at + 1] = ptype;
    return at;
  };
  auto key_put = [&](std::uint64_t at, std::uint64_t v) {
    if (k == 8) put64(file, at, v);
    else put32(file, at, static_cast<std::uint32_t>(v));
  };
  auto trailer = [&](std::uint64_t page, std::size_t count, std::size_t max, std::size_t cb,
                     std::uint8_t level) {
    file[page + cent_at] = static_cast<std::uint8_t>(count);
    file[page + cent_at + 1] = static_cast<std::uint8_t>(max);
    file[page + cent_at + 2] = static_cast<std::uint8_t>(cb);
    file[page + cent_at + 3] = level;
  };
  // Writes leaves and, when needed, one intermediate page; returns the root offset.
  auto tree = [&](std::uint8_t ptype, std::size_t cb, std::size_t count,
                  auto&& write_entry, auto&& key_of, std::vector<std::uint64_t>* leaves) {
    const std::size_t fit = (unicode_ ? 488 : 496) / cb;
    const std::size_t per = leaf_entries != 0 ? std::min(leaf_entries, fit) : fit;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;  // (first key, offset)
    for (std::size_t first = 0; first < count || (count == 0 && pages.empty()); first += per) {
      const std::uint64_t page = new_page(ptype);
      const std::size_t n = std::min(per, count - first);
      for (std::size_t i = 0; i < n; ++i) write_entry(page + i * cb, first + i);
      trailer(page, n, fit, cb, 0);
      pages.push_back({count == 0 ? 0 : key_of(first), page});
      if (leaves) leaves->push_back(page);
      if (count == 0) break;
    }
    if (pages.size() == 1) return pages[0].second;
    const std::size_t icb = unicode_ ? 24 : 12;
    const std::uint64_t root = new_page(ptype);
    assert(pages.size() <= (unicode_ ? 488u : 496u) / icb);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      key_put(root + i * icb, pages[i].first);
      key_put(root + i * icb + k, 0);
      key_put(root + i * icb + 2 * k, pages[i].second);
    }
    trailer(root, pages.size(), (unicode_ ? 488 : 496) / icb, icb, 1);
    return root;
  };
  nbt_leaf_offsets.clear();
  const std::size_t ncb = unicode_ ? 32 : 16;
  nbt_root_offset = tree(
      0x81, ncb, nodes.size(),
      [&](std::uint64_t at, std::size_t i) {
        key_put(at, nodes[i].nid);
        key_put(at + k, nodes[i].data);
        key_put(at + 2 * k, nodes[i].sub);
        put32(file, at + 3 * k, nodes[i].parent);
      },
      [&](std::size_t i) { return std::uint64_t{nodes[i].nid}; }, &nbt_leaf_offsets);
  const std::size_t bcb = unicode_ ? 24 : 12;
  bbt_root_offset = tree(
      0x80, bcb, bbt.size(),
      [&](std::uint64_t at, std::size_t i) {
        key_put(at, bbt[i].first);
        key_put(at + k, bbt[i].second.first);
        put16(file, at + 2 * k, bbt[i].second.second);
        put16(file, at + 2 * k + 2, 2);
      },
      [&](std::size_t i) { return bbt[i].first; }, nullptr);
  if (unicode_) {
    put64(file, 224, nbt_root_offset);
    put64(file, 240, bbt_root_offset);
  } else {
    put32(file, 188, static_cast<std::uint32_t>(nbt_root_offset));
    put32(file, 196, static_cast<std::uint32_t>(bbt_root_offset));
  }
  return file;
}

void PstTestWriter::write(const std::filesystem::path& path) const {
  const Bytes bytes = build();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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

Bytes property_context(const std::vector<TestProp>& props) {
  auto sorted = props;
  std::sort(sorted.begin(), sorted.end(),
            [](const TestProp& a, const TestProp& b) { return a.id < b.id; });
  std::vector<Bytes> allocs = {bth_header(2, 6, 0, 0x40), {}};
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
      for (std::size_t i = 0; i < p.value.size() && i < 4; ++i) v |= std::uint32_t{p.value[i]} << (8 * i);
      put32(records, at + 4, v);
    } else {
      values.push_back(p.value);
      put32(records, at + 4, static_cast<std::uint32_t>((2 + values.size()) << 5));
    }
  }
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
  put32(info, 10, rows.empty() ? 0 : 0x40);
  put32(info, 14, rows.empty() ? 0 : 0x80);
  for (const TestColumn& c : columns) {
    const std::size_t at = info.size();
    put32(info, at, (std::uint32_t{c.id} << 16) | c.type);
    put16(info, at + 4, c.ib);
    info.push_back(c.cb);
    info.push_back(c.ibit);
  }
  Bytes index;
  Bytes matrix;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    put32(index, index.size(), rows[i].first);
    put32(index, index.size(), static_cast<std::uint32_t>(i));
    if (rows[i].second.empty()) continue;  // the rows live elsewhere (a subnode)
    Bytes row = rows[i].second;
    row.resize(row_size, 0);
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  std::vector<Bytes> allocs = {info, bth_header(4, 4, 0, 0x60), index, matrix};
  for (const Bytes& e : extra_allocs) allocs.push_back(e);
  return heap_page(0x7C, allocs);
}

}  // namespace corvane::pst::testing
