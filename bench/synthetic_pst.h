// A streaming writer of Unicode PST files for the benchmarks (no encoding): blocks go to
// the file as they come, each with the trailer Outlook writes (size, signature, CRC, BID);
// the node and block B-trees are written at the end, leaves first, then as many index
// levels as they need, and the header last with both CRCs. Outside readers (pffexport,
// readpst) take the files, so the benchmarks can run them on the same archive.
//
// Besides the file writer: heap pages with a property context, table contexts with the
// row matrix on the heap, and data trees of any size (one block, an XBLOCK or an XXBLOCK).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::bench::synthetic_pst {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kBlockData = 8176;  // largest data block

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// The CRC of the file format: the reflected CRC-32 table, started at 0, no final xor.
inline std::uint32_t pst_crc(const std::uint8_t* p, std::size_t n) {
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

inline std::uint16_t pst_sig(std::uint64_t ib, std::uint64_t bid) {
  const std::uint64_t v = ib ^ bid;
  return static_cast<std::uint16_t>((v >> 16) ^ v);
}

// UTF-16LE of UTF-8 text (surrogate pairs above the BMP).
inline Bytes utf16(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      c = b & 0x07, n = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F, n = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F, n = 2;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    i += n;
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

class SyntheticPst {
 public:
  explicit SyntheticPst(const std::filesystem::path& path)
      : out_(path, std::ios::binary | std::ios::trunc) {
    Bytes header(4096, 0);
    out_.write(reinterpret_cast<const char*>(header.data()), 4096);
    pos_ = 4096;
  }
  std::uint64_t block(const Bytes& data, bool internal = false) {
    const std::uint64_t bid = next_bid_ | (internal ? 2 : 0);
    next_bid_ += 4;
    align(64);
    bbt_.push_back({bid, pos_, static_cast<std::uint16_t>(data.size())});
    // Data, padding to a multiple of 64 with the 16-byte trailer, as Outlook writes it.
    Bytes stored = data;
    stored.resize((data.size() + 16 + 63) / 64 * 64 - 16, 0);
    const std::size_t t = stored.size();
    put16(stored, t, static_cast<std::uint16_t>(data.size()));
    put16(stored, t + 2, pst_sig(pos_, bid));
    put32(stored, t + 4, pst_crc(data.data(), data.size()));
    put64(stored, t + 8, bid);
    write(stored);
    return bid;
  }
  // The data of one node or subnode: one block, an XBLOCK over up to 1021 blocks or an
  // XXBLOCK over XBLOCKs. Returns the BID of the top block.
  std::uint64_t data(const std::uint8_t* p, std::size_t n) {
    if (n <= kBlockData) return block(Bytes(p, p + n));
    constexpr std::size_t kPerX = (kBlockData - 8) / 8;
    std::vector<std::uint64_t> leaves;
    for (std::size_t at = 0; at < n; at += kBlockData) {
      leaves.push_back(block(Bytes(p + at, p + std::min(n, at + kBlockData))));
    }
    auto xblock = [&](std::uint8_t level, const std::vector<std::uint64_t>& bids) {
      Bytes x(8, 0);
      x[0] = 1;
      x[1] = level;
      put16(x, 2, static_cast<std::uint16_t>(bids.size()));
      put32(x, 4, static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < bids.size(); ++i) put64(x, 8 + 8 * i, bids[i]);
      return block(x, true);
    };
    if (leaves.size() <= kPerX) return xblock(1, leaves);
    std::vector<std::uint64_t> xs;
    for (std::size_t at = 0; at < leaves.size(); at += kPerX) {
      xs.push_back(xblock(1, std::vector<std::uint64_t>(
                                 leaves.begin() + static_cast<std::ptrdiff_t>(at),
                                 leaves.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(leaves.size(), at + kPerX)))));
    }
    return xblock(2, xs);
  }
  std::uint64_t data(const Bytes& b) { return data(b.data(), b.size()); }
  // An SLBLOCK of (nid, data bid, subnode bid) entries, sorted by NID.
  std::uint64_t subnodes(std::vector<std::array<std::uint64_t, 3>> entries) {
    std::sort(entries.begin(), entries.end());
    Bytes sl(8, 0);
    sl[0] = 2;
    put16(sl, 2, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t k = 0; k < 3; ++k) put64(sl, 8 + 24 * i + 8 * k, entries[i][k]);
    }
    return block(sl, true);
  }
  void node(std::uint32_t nid, std::uint64_t data, std::uint64_t sub, std::uint32_t parent) {
    nbt_.push_back({nid, data, sub, parent});
  }
  void finish() {
    std::sort(nbt_.begin(), nbt_.end(), [](const N& a, const N& b) { return a.nid < b.nid; });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> level;  // (first key, page offset)
    std::vector<std::uint64_t> bids;
    for (std::size_t i = 0; i < nbt_.size(); i += 15) {
      Bytes page = new_page(0x81);
      const std::size_t n = std::min<std::size_t>(15, nbt_.size() - i);
      for (std::size_t j = 0; j < n; ++j) {
        const N& e = nbt_[i + j];
        put64(page, j * 32, e.nid);
        put64(page, j * 32 + 8, e.data);
        put64(page, j * 32 + 16, e.sub);
        put32(page, j * 32 + 24, e.parent);
      }
      trailer(page, n, 15, 32, 0);
      level.push_back({nbt_[i].nid, write_page(page)});
    }
    const auto [nbt_root, nbt_bid] = index_levels(level, 0x81);
    std::sort(bbt_.begin(), bbt_.end(), [](const B& a, const B& b) { return a.bid < b.bid; });
    level.clear();
    for (std::size_t i = 0; i < bbt_.size(); i += 20) {
      Bytes page = new_page(0x80);
      const std::size_t n = std::min<std::size_t>(20, bbt_.size() - i);
      for (std::size_t j = 0; j < n; ++j) {
        put64(page, j * 24, bbt_[i + j].bid);
        put64(page, j * 24 + 8, bbt_[i + j].ib);
        put16(page, j * 24 + 16, bbt_[i + j].cb);
        put16(page, j * 24 + 18, 2);
      }
      trailer(page, n, 20, 24, 0);
      level.push_back({bbt_[i].bid, write_page(page)});
    }
    const auto [bbt_root, bbt_bid] = index_levels(level, 0x80);
    Bytes header(564, 0);
    header[0] = 0x21; header[1] = 0x42; header[2] = 0x44; header[3] = 0x4E;
    header[8] = 'S';
    header[9] = 'M';
    put16(header, 10, 23);
    put16(header, 12, 19);
    put64(header, 184, pos_);  // ibFileEof
    put64(header, 216, nbt_bid);
    put64(header, 224, nbt_root);
    put64(header, 232, bbt_bid);
    put64(header, 240, bbt_root);
    header[248] = 2;     // fAMapValid
    header[512] = 0x80;  // bSentinel
    header[513] = 0;
    put32(header, 4, pst_crc(header.data() + 8, 471));
    put32(header, 524, pst_crc(header.data() + 8, 516));
    out_.seekp(0);
    out_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out_.close();
  }

 private:
  struct N {
    std::uint32_t nid;
    std::uint64_t data, sub;
    std::uint32_t parent;
  };
  struct B {
    std::uint64_t bid, ib;
    std::uint16_t cb;
  };
  void align(std::uint64_t a) {
    const std::uint64_t to = (pos_ + a - 1) / a * a;
    if (to != pos_) write(Bytes(to - pos_, 0));
  }
  void write(const Bytes& b) {
    out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    pos_ += b.size();
  }
  Bytes new_page(std::uint8_t ptype) {
    Bytes p(512, 0);
    p[496] = p[497] = ptype;
    return p;
  }
  void trailer(Bytes& p, std::size_t n, std::size_t max, std::size_t cb, std::uint8_t level) {
    p[488] = static_cast<std::uint8_t>(n);
    p[489] = static_cast<std::uint8_t>(max);
    p[490] = static_cast<std::uint8_t>(cb);
    p[491] = level;
  }
  std::uint64_t write_page(Bytes p) {
    align(512);
    const std::uint64_t at = pos_;
    const std::uint64_t bid = next_page_bid_++;
    put16(p, 498, pst_sig(at, bid));
    put32(p, 500, pst_crc(p.data(), 496));
    put64(p, 504, bid);
    page_bids_.push_back({at, bid});
    write(p);
    return at;
  }
  std::uint64_t bid_of_page(std::uint64_t at) const {
    for (auto it = page_bids_.rbegin(); it != page_bids_.rend(); ++it) {
      if (it->first == at) return it->second;
    }
    return 0;
  }
  // (root offset, root BID)
  std::pair<std::uint64_t, std::uint64_t> index_levels(
      std::vector<std::pair<std::uint64_t, std::uint64_t>> level, std::uint8_t ptype) {
    std::uint8_t depth = 1;
    while (level.size() > 1) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> up;
      for (std::size_t i = 0; i < level.size(); i += 20) {
        Bytes page = new_page(ptype);
        const std::size_t n = std::min<std::size_t>(20, level.size() - i);
        for (std::size_t j = 0; j < n; ++j) {
          put64(page, j * 24, level[i + j].first);
          put64(page, j * 24 + 8, bid_of_page(level[i + j].second));
          put64(page, j * 24 + 16, level[i + j].second);
        }
        trailer(page, n, 20, 24, depth);
        up.push_back({level[i].first, write_page(page)});
      }
      level = std::move(up);
      ++depth;
    }
    return {level.front().second, bid_of_page(level.front().second)};
  }

  std::ofstream out_;
  std::uint64_t pos_ = 0;
  std::uint64_t next_bid_ = 4;
  std::uint64_t next_page_bid_ = 1u << 30;
  std::vector<N> nbt_;
  std::vector<B> bbt_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> page_bids_;  // (offset, BID)
};

struct Prop {
  std::uint16_t id, type;
  Bytes value;  // inline for types of 1 to 4 bytes
  std::uint32_t hnid = 0;  // a subnode instead of an allocation
};

// A heap page of allocations in order (HID of allocation i is (i + 1) << 5).
inline Bytes heap_page(std::uint8_t client_sig, const std::vector<Bytes>& allocs) {
  Bytes b(12, 0);
  b[2] = 0xEC;
  b[3] = client_sig;
  put32(b, 4, 0x20);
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

inline Bytes heap_with_props(const std::vector<Prop>& props_in) {
  auto props = props_in;
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return a.id < b.id; });
  std::vector<Bytes> allocs(2);
  allocs[0] = {0xB5, 2, 6, 0};
  put32(allocs[0], 4, 0x40);
  for (const Prop& p : props) {
    const std::size_t at = allocs[1].size();
    put16(allocs[1], at, p.id);
    put16(allocs[1], at + 2, p.type);
    if (p.hnid != 0) {
      put32(allocs[1], at + 4, p.hnid);
    } else if (p.type == 0x03 || p.type == 0x0B) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < p.value.size(); ++i) v |= std::uint32_t{p.value[i]} << (8 * i);
      put32(allocs[1], at + 4, v);
    } else {
      allocs.push_back(p.value);
      put32(allocs[1], at + 4, static_cast<std::uint32_t>(allocs.size() << 5));
    }
  }
  return heap_page(0xBC, allocs);
}

// A table context whose columns are all 4-byte values (a PT_LONG or the HID of a string
// on the same heap); `rows` hold (row id, column values), strings as UTF-8.
struct TableColumn {
  std::uint16_t id, type;  // type 0x0003 or 0x001F
};
inline Bytes table_with_rows(const std::vector<TableColumn>& columns,
                             const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& rows) {
  // Column 0 is always the row id (0x67F2); each column takes 4 bytes; the cell-existence
  // bitmap follows.
  const std::size_t n = columns.size() + 1;
  const std::size_t ceb = (n + 7) / 8;
  const std::size_t row_size = 4 * n + ceb;
  Bytes info(22, 0);
  info[0] = 0x7C;
  info[1] = static_cast<std::uint8_t>(n);
  put16(info, 2, static_cast<std::uint16_t>(4 * n));
  put16(info, 4, static_cast<std::uint16_t>(4 * n));
  put16(info, 6, static_cast<std::uint16_t>(4 * n));
  put16(info, 8, static_cast<std::uint16_t>(row_size));
  put32(info, 10, rows.empty() ? 0 : 0x40);
  put32(info, 14, rows.empty() ? 0 : 0x80);
  auto column = [&](std::uint16_t id, std::uint16_t type, std::size_t i) {
    const std::size_t at = info.size();
    put32(info, at, (std::uint32_t{id} << 16) | type);
    put16(info, at + 4, static_cast<std::uint16_t>(4 * i));
    info.push_back(4);
    info.push_back(static_cast<std::uint8_t>(i));
  };
  column(0x67F2, 0x0003, 0);
  for (std::size_t i = 0; i < columns.size(); ++i) column(columns[i].id, columns[i].type, i + 1);
  Bytes index, matrix;
  std::vector<Bytes> strings;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    put32(index, index.size(), rows[r].first);
    put32(index, index.size(), static_cast<std::uint32_t>(r));
    Bytes row(row_size, 0);
    put32(row, 0, rows[r].first);
    row[4 * n] |= 0x80;
    for (std::size_t c = 0; c < columns.size() && c < rows[r].second.size(); ++c) {
      const std::string& v = rows[r].second[c];
      if (columns[c].type == 0x0003) {
        put32(row, 4 * (c + 1), static_cast<std::uint32_t>(std::stoul(v)));
      } else {
        strings.push_back(utf16(v));
        put32(row, 4 * (c + 1), static_cast<std::uint32_t>((4 + strings.size()) << 5));
      }
      row[4 * n + (c + 1) / 8] |= static_cast<std::uint8_t>(0x80 >> ((c + 1) % 8));
    }
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  Bytes bth = {0xB5, 4, 4, 0};
  put32(bth, 4, rows.empty() ? 0 : 0x60);
  std::vector<Bytes> allocs = {info, bth, index, matrix};
  for (Bytes& s : strings) allocs.push_back(std::move(s));
  return heap_page(0x7C, allocs);
}

inline Bytes entry_id(std::uint32_t nid) {
  Bytes b(24, 0);
  put32(b, 20, nid);
  return b;
}

}  // namespace corvane::bench::synthetic_pst
