/*
 * Turns the raw data blocks of a PST node into heap allocations, tree records, property maps and
 * table rows, and these into typed values. Control runs upwards: open_pst_heap loads the pages,
 * pst_heap_alloc cuts single allocations out of them, read_pst_bth_header walks a tree stored in
 * such allocations, and the property and table contexts are built from its records. Contexts keep
 * references (HNIDs) for larger values, which are followed only when a value is asked for, so a
 * context must keep its heap. Building a context reports damage as an error, whereas most value
 * readers turn the same damage into an absent value.
 */
#include "pst/ltp.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/unicode.h"
#include "pst/text_decoding.h"

namespace corvane::pst {
namespace {

constexpr std::uint8_t kHeapSig = 0xEC;
constexpr std::uint8_t kBthSig = 0xB5;
constexpr std::uint8_t kPcSig = 0xBC;
constexpr std::uint8_t kTcSig = 0x7C;
// Caps for parse_pst_multi_value: a larger count yields no values at all, while reaching the byte
// cap keeps the values collected before it.
constexpr std::size_t kMaxMultiValues = 100000;
constexpr std::size_t kMaxMultiValueBytes = 16777216;

// State of one depth-first walk over a BTH. The records are views into the pages of `heap`, so
// they must not outlive it.
struct BthWalk {
  const PstHeap& heap;
  std::size_t cb_key;
  std::size_t cb_ent;
  std::size_t max_records;
  std::unordered_set<std::uint32_t> visited;
  std::vector<PstBthRecord> records;

  Status walk(std::uint32_t hid, std::uint32_t level) {
    // A tree reaches each allocation once, so a repeated HID means a cycle or a shared branch.
    // Refusing it keeps damaged data from multiplying the work.
    if (!visited.insert(hid).second) {
      return pst_error("BTH verweist mehrfach auf dieselbe Heap-Zuordnung.");
    }
    CV_ASSIGN_OR_RETURN(ByteView alloc, pst_heap_alloc(heap, hid));
    // Inner levels hold a key plus a 4-byte child HID, level 0 a key plus the data. With cb_key 2
    // and cb_ent 6 that is 6 bytes per inner record and 8 per leaf record. An empty allocation
    // passes the length check and adds no records.
    const std::size_t size = cb_key + (level > 0 ? 4 : cb_ent);
    if (alloc.size() % size != 0) return pst_error("BTH-Datensätze haben ungültige Länge.");
    for (std::size_t at = 0; at < alloc.size(); at += size) {
      if (level > 0) {
        const std::uint32_t child = le32(&alloc[at + cb_key]);
        // The level falls by one per step, so the recursion is never deeper than the level count
        // from the header. A child of 0 is an empty branch and is skipped.
        if (child != 0) CV_RETURN_IF_ERROR(walk(child, level - 1));
        continue;
      }
      // Checked before the append, so exactly max_records entries are still accepted and one more
      // fails the whole read.
      if (records.size() >= max_records) {
        return pst_error("Zu viele Einträge in einer PST-Tabelle.");
      }
      records.push_back({alloc.subspan(at, cb_key), alloc.subspan(at + cb_key, cb_ent)});
    }
    return ok_status();
  }
};

}  // namespace

std::size_t pst_prop_type_size(std::uint16_t type) {
  switch (type) {
    case kPtI2: return 2;
    case kPtLong: case kPtFloat: case kPtError: return 4;
    case kPtDouble: case kPtCurrency: case kPtAppTime: case kPtI8: case kPtSysTime: return 8;
    case kPtBoolean: return 1;
    case kPtClsid: return 16;
    default: return 0;
  }
}

// Loads all pages of the node at once and checks the header on the first one. `client_sig` states
// which structure the caller expects on the heap, so a table is not read as a property context or
// the reverse.
Result<PstHeap> open_pst_heap(const PstNode& node, std::uint8_t client_sig) {
  CV_ASSIGN_OR_RETURN(std::vector<Bytes> pages, read_pst_data_tree(*node.reader, node.data_bid));
  if (pages.empty()) return pst_error("Leerer Heap-Knoten.");
  const Bytes& first = pages.front();
  // At least 12 bytes are required here, which also covers the reads at offsets 3 and 4 to 7
  // below.
  if (first.size() <= 11 || first[2] != kHeapSig) {
    return pst_error("Ungültiger Heap-Knoten (Signatur 0xEC fehlt).");
  }
  if (first[3] != client_sig) {
    return pst_error(fmt::format("Unerwarteter Heap-Typ 0x{:02X} (erwartet 0x{:02X}).", first[3],
                                 client_sig));
  }
  PstHeap heap;
  heap.hid_user_root = le32(&first[4]);
  heap.node = node;
  heap.pages = std::move(pages);
  return heap;
}

// Splits the HID into a 1-based allocation index (bits 5 to 15) and a page number (the upper 16
// bits). HID 0x10040 gives index 2 on page 1. Non-zero low five bits mark a subnode id, which
// cannot be resolved here.
Result<ByteView> pst_heap_alloc(const PstHeap& heap, std::uint32_t hid) {
  if (hid == 0) return ByteView();
  if ((hid & 0x1F) != 0) return pst_error(fmt::format("Erwartete HID, erhielt NID 0x{:X}.", hid));
  const std::uint32_t index = (hid >> 5) & 0x7FF;
  const std::uint32_t block = hid >> 16;
  if (index == 0 || block >= heap.pages.size()) {
    return pst_error(fmt::format("HID 0x{:X} außerhalb des Heaps.", hid));
  }
  const Bytes& page = heap.pages[block];
  if (page.size() < 4) return pst_error("Heap-Seite zu klein.");
  // The first two bytes of a page give the offset of its allocation map: a count, two further
  // bytes, then count + 1 ascending offsets. The size check below covers that extra last offset.
  const std::size_t map = le16(&page[0]);
  if (page.size() < map + 4) return pst_error("Heap-Seitenverzeichnis außerhalb der Seite.");
  const std::size_t c_alloc = le16(&page[map]);
  if (index > c_alloc || page.size() < map + 6 + 2 * c_alloc) {
    return pst_error("HID-Index außerhalb des Heap-Verzeichnisses.");
  }
  // An allocation lies between two neighbouring offsets: index 1 reads those at map + 4 and map +
  // 6. Offsets 12 and 20 there give the 8 bytes from 12 to 19. Data must end before the map
  // begins, hence the test against `map`.
  const std::size_t start = le16(&page[map + 2 + 2 * index]);
  const std::size_t end = le16(&page[map + 4 + 2 * index]);
  if (!(start <= end && end <= map)) return pst_error("Ungültige Heap-Zuordnung.");
  return ByteView(page).subspan(start, end - start);
}

// The low five bits of the HNID choose the source: zero means an allocation on this heap, anything
// else a subnode of the heap's node with its own data tree. For HNID 0 neither callback is called
// and the result is success, so an empty value is not an error.
Status stream_pst_hnid_value(const PstHeap& heap, std::uint32_t hnid,
                             const std::function<void(std::uint64_t)>& size_hint,
                             const PstValueSink& sink) {
  if (hnid == 0) return ok_status();
  if ((hnid & 0x1F) == 0) {
    CV_ASSIGN_OR_RETURN(ByteView alloc, pst_heap_alloc(heap, hnid));
    if (size_hint) size_hint(alloc.size());
    return sink(alloc);
  }
  CV_ASSIGN_OR_RETURN(auto sub, load_pst_subnodes(heap.node, hnid));
  if (!sub) return pst_error(fmt::format("Subknoten 0x{:X} fehlt.", hnid));
  if (size_hint) size_hint(pst_data_tree_size_hint(*sub->reader, sub->data_bid));
  return for_each_pst_data_block(*sub->reader, sub->data_bid,
                                 [&](Bytes block) { return sink(ByteView(block)); });
}

Result<Bytes> read_pst_hnid_value(const PstHeap& heap, std::uint32_t hnid) {
  // Reserved from the tree's own size, so that a value of many blocks is held once rather
  // than as its blocks and their concatenation.
  Bytes out;
  CV_RETURN_IF_ERROR(stream_pst_hnid_value(
      heap, hnid, [&](std::uint64_t n) { out.reserve(static_cast<std::size_t>(n)); },
      [&](ByteView piece) -> Status {
        // Appending piece by piece works for both sources. If a later block fails, the error is
        // returned and the partial buffer is dropped.
        out.insert(out.end(), piece.begin(), piece.end());
        return ok_status();
      }));
  return out;
}

// Reads the BTH header for key size, data size, level count and root, then collects the leaves
// with BthWalk. The callers rely on the record sizes being uniform but still check them for the
// sizes they need themselves.
Result<std::vector<PstBthRecord>> read_pst_bth_header(const PstHeap& heap, std::uint32_t hid,
                                                      std::size_t max_records) {
  CV_ASSIGN_OR_RETURN(ByteView header, pst_heap_alloc(heap, hid));
  if (header.size() < 8 || header[0] != kBthSig) return pst_error("Ungültiger BTH-Kopf.");
  const std::size_t cb_key = header[1];
  const std::size_t cb_ent = header[2];
  const std::uint32_t levels = header[3];
  // These bounds keep the record size above zero, which the modulo and the loop step in BthWalk
  // need, and limit the recursion through `levels`.
  if (!(cb_key == 2 || cb_key == 4 || cb_key == 8 || cb_key == 16) || levels > 8 || cb_ent < 1 ||
      cb_ent > 32) {
    return pst_error("BTH mit ungültigen Abmessungen.");
  }
  const std::uint32_t root = le32(&header[4]);
  // A root of 0 is a valid empty tree, not damage.
  if (root == 0) return std::vector<PstBthRecord>();
  BthWalk walk{heap, cb_key, cb_ent, max_records, {}, {}};
  CV_RETURN_IF_ERROR(walk.walk(root, levels));
  return std::move(walk.records);
}

// Each record has a 2-byte property id as key and 6 bytes of data: the type, then four bytes
// holding the value or an HNID. The entries are copied out of the heap views, and the values
// behind HNIDs stay unread until a reader asks for them.
Result<PstPropertyContext> read_pst_property_context(
    const PstNode& node, std::shared_ptr<const PstNamedPropertyMap> named) {
  PstPropertyContext pc;
  CV_ASSIGN_OR_RETURN(pc.heap, open_pst_heap(node, kPcSig));
  CV_ASSIGN_OR_RETURN(
      std::vector<PstBthRecord> records,
      read_pst_bth_header(pc.heap, pc.heap.hid_user_root, node.reader->limits().max_properties));
  pc.props.reserve(records.size());
  for (const PstBthRecord& r : records) {
    if (r.key.size() != 2 || r.data.size() != 6) {
      return pst_error("Ungültiger Eintrag im Eigenschaftskontext.");
    }
    // If an id occurs twice, the later record replaces the earlier one.
    pc.props[le16(r.key.data())] = PstPropEntry{le16(r.data.data()), le32(r.data.data() + 2)};
  }
  pc.named = std::move(named);
  pc.code_page = 1252;
  return pc;
}

// Reads the column layout, the row index and the row matrix, but decodes no cells;
// read_pst_table_rows does that. The offsets checked here are used there without a further check.
Result<PstTableContext> read_pst_table(const PstNode& node) {
  PstTableContext tc;
  CV_ASSIGN_OR_RETURN(tc.heap, open_pst_heap(node, kTcSig));
  CV_ASSIGN_OR_RETURN(ByteView info, pst_heap_alloc(tc.heap, tc.heap.hid_user_root));
  if (info.size() <= 21 || info[0] != kTcSig) return pst_error("Ungültiger Tabellenkopf.");
  const std::size_t c_cols = info[1];
  const std::uint16_t ib_4b = le16(&info[2]), ib_2b = le16(&info[4]), ib_1b = le16(&info[6]),
                      ib_bm = le16(&info[8]);
  // The group ends must ascend, and the last group must have one presence bit per column, rounded
  // up to bytes: 10 columns need 2 bytes. ib_bm is the end of the row and so becomes the row size.
  if (info.size() < 22 + 8 * c_cols || !(ib_4b <= ib_2b && ib_2b <= ib_1b && ib_1b <= ib_bm) ||
      ib_bm == 0 || static_cast<std::size_t>(ib_bm - ib_1b) < (c_cols + 7) / 8) {
    return pst_error("Tabellenkopf mit ungültigen Abmessungen.");
  }
  const std::uint32_t hid_row_index = le32(&info[10]);
  tc.hnid_rows = le32(&info[14]);
  tc.row_size = ib_bm;
  tc.ceb_offset = ib_1b;
  tc.columns.reserve(c_cols);
  for (std::size_t i = 0; i < c_cols; ++i) {
    const std::uint8_t* p = &info[22 + 8 * i];
    PstTableColumn col{le32(p), le16(p + 4), p[6], p[7]};
    // Keeps each cell and its presence bit inside the row, so read_pst_table_rows can cut cells
    // out of a full row.
    if (col.i_bit >= c_cols || col.ib_data + col.cb_data > ib_bm) {
      return pst_error("Tabellenspalte außerhalb der Zeile.");
    }
    tc.columns.push_back(col);
  }
  if (hid_row_index != 0) {
    CV_ASSIGN_OR_RETURN(std::vector<PstBthRecord> records,
                        read_pst_bth_header(tc.heap, hid_row_index,
                                            node.reader->limits().max_table_rows));
    // Two row ids pointing at the same matrix row would show one row twice. The first in key order
    // is kept.
    std::unordered_set<std::uint32_t> seen_index;
    tc.rows.reserve(records.size());
    for (const PstBthRecord& r : records) {
      if (r.key.size() != 4 || (r.data.size() != 2 && r.data.size() != 4)) {
        return pst_error("Ungültiger Tabellen-Zeilenindex.");
      }
      // The row index is 2 or 4 bytes wide depending on the file, and the record's data size tells
      // which.
      const std::uint32_t row_index = r.data.size() == 2 ? le16(r.data.data()) : le32(r.data.data());
      if (!seen_index.insert(row_index).second) continue;
      tc.rows.emplace_back(le32(r.key.data()), row_index);
    }
    // The tree delivers rows in the order of its keys. Sorting by row index restores the order in
    // the matrix.
    std::stable_sort(tc.rows.begin(), tc.rows.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
  }
  if (tc.hnid_rows != 0) {
    if ((tc.hnid_rows & 0x1F) == 0) {
      CV_ASSIGN_OR_RETURN(ByteView rows, pst_heap_alloc(tc.heap, tc.hnid_rows));
      // An owned copy rather than a view, so the matrix stays valid when the context is copied
      // along with its heap.
      tc.heap_matrix.assign(rows.begin(), rows.end());
      tc.matrix = PstTableContext::Matrix::kHeap;
    } else {
      CV_ASSIGN_OR_RETURN(auto sub, load_pst_subnodes(node, tc.hnid_rows));
      // If the subnode is not found, the matrix stays kNone: the row ids remain available through
      // pst_table_row_ids, but read_pst_table_rows returns no rows.
      if (sub) {
        CV_ASSIGN_OR_RETURN(tc.block_matrix, read_pst_data_tree(*sub->reader, sub->data_bid));
        tc.matrix = PstTableContext::Matrix::kBlocks;
      }
    }
  }
  return tc;
}

std::vector<std::uint32_t> pst_table_row_ids(const PstTableContext& table) {
  std::vector<std::uint32_t> ids;
  ids.reserve(table.rows.size());
  for (const auto& r : table.rows) ids.push_back(r.first);
  return ids;
}

// Locates each row by its index in the heap copy or the blocks, then copies the cells whose
// presence bit is set. The two limits act differently: max_rows counts index entries, byte_budget
// counts the bytes of cell values.
std::vector<PstTableRow> read_pst_table_rows(const PstTableContext& table,
                                             std::uint32_t code_page,
                                             const std::vector<std::uint16_t>* wanted,
                                             std::size_t max_rows, std::size_t byte_budget) {
  std::vector<PstTableRow> out;
  // The reservation is capped at 4096 so that a large row index does not claim memory up front;
  // the vector still grows beyond that when needed.
  out.reserve(std::min<std::size_t>({table.rows.size(), max_rows, 4096}));
  std::size_t total = 0;
  const std::size_t row_size = table.row_size;
  const std::size_t usable = table.heap.node.reader->format().row_block_usable();
  std::size_t taken = 0;
  bool stop = false;
  for (const auto& [row_id, row_index] : table.rows) {
    if (taken >= max_rows || stop) break;
    // Counted before the row is located, so rows that are skipped below also use up max_rows.
    ++taken;
    ByteView row;
    if (table.hnid_rows == 0 || table.matrix == PstTableContext::Matrix::kNone) continue;
    if (table.matrix == PstTableContext::Matrix::kHeap) {
      // Computed in 64 bits because a row index taken from the file can be as large as 32 bits
      // allow.
      const std::uint64_t at = static_cast<std::uint64_t>(row_index) * row_size;
      if (at + row_size > table.heap_matrix.size()) continue;
      row = ByteView(table.heap_matrix).subspan(static_cast<std::size_t>(at), row_size);
    } else {
      if (row_size == 0 || row_size > usable) continue;
      // Rows do not cross blocks, so the rest of a block that cannot hold a whole row is left
      // unused. With 1000 usable bytes and rows of 300, a block holds 3 rows, and row 7 lies in
      // block 2 at offset 300.
      const std::size_t per_block = usable / row_size;
      const std::size_t block = row_index / per_block;
      if (block >= table.block_matrix.size()) continue;
      const std::size_t at = (row_index % per_block) * row_size;
      if (at + row_size > table.block_matrix[block].size()) continue;
      row = ByteView(table.block_matrix[block]).subspan(at, row_size);
    }
    PstTableRow result;
    result.row_id = row_id;
    result.code_page = code_page;
    for (const PstTableColumn& col : table.columns) {
      if (wanted && std::find(wanted->begin(), wanted->end(), col.prop_id()) == wanted->end()) {
        continue;
      }
      // Presence bits count from the highest bit of each byte: i_bit 10 is byte 1, mask 0x20. A
      // cleared bit means the cell has no value, whatever bytes stand in its place.
      const std::size_t ceb_byte = table.ceb_offset + col.i_bit / 8;
      if (ceb_byte >= row.size() || (row[ceb_byte] & (0x80 >> (col.i_bit % 8))) == 0) continue;
      const std::size_t s = pst_prop_type_size(col.prop_type());
      // Types of 1 to 8 bytes are stored in the row itself. Variable-sized and 16-byte types go to
      // the branch below, where the cell holds a 4-byte HNID.
      if (s >= 1 && s <= 8 && col.cb_data >= s) {
        total += s;
        if (total > byte_budget) {
          // Ends the whole read, but this row is still returned with the cells gathered so far.
          stop = true;
          break;
        }
        ByteView cell = row.subspan(col.ib_data, s);
        result.properties[col.prop_id()] = PstPropValue{col.prop_type(), Bytes(cell.begin(), cell.end())};
      } else if (col.cb_data == 4) {
        const std::uint32_t hnid = le32(&row[col.ib_data]);
        if (hnid == 0) continue;
        auto value = read_pst_hnid_value(table.heap, hnid);
        // An unreadable value costs only its own cell; the rest of the row is kept.
        if (!value.ok()) continue;
        // A value too large for the remaining budget is left out without being counted, so smaller
        // cells and later rows can still fit.
        if (total + value->size() > byte_budget) continue;
        total += value->size();
        result.properties[col.prop_id()] = PstPropValue{col.prop_type(), std::move(*value)};
      }
    }
    out.push_back(std::move(result));
    if (total >= byte_budget) break;
  }
  return out;
}

// Types of 1 to 4 bytes sit in the entry itself, while 8-byte, 16-byte and variable-sized ones are
// fetched through the HNID. This differs from table rows, where 8-byte values are stored inline.
std::optional<PstPropValue> pst_item_raw_property(const PstPropertyContext& pc, std::uint16_t id) {
  auto it = pc.props.find(id);
  if (it == pc.props.end()) return std::nullopt;
  const PstPropEntry& e = it->second;
  const std::size_t s = pst_prop_type_size(e.type);
  if (s >= 1 && s <= 4) {
    Bytes bytes(s);
    // Writes the value back in little-endian order, so the bytes look the same as those of a table
    // cell and pst_value_int serves both. For kPtI2 the value 0x1234 becomes 34 12 in hex.
    for (std::size_t i = 0; i < s; ++i) bytes[i] = static_cast<std::uint8_t>(e.value >> (8 * i));
    return PstPropValue{e.type, std::move(bytes)};
  }
  auto value = read_pst_hnid_value(pc.heap, e.value);
  if (!value.ok()) return std::nullopt;
  return PstPropValue{e.type, std::move(*value)};
}

std::optional<Bytes> pst_item_bytes(const PstPropertyContext& pc, std::uint16_t id) {
  auto it = pc.props.find(id);
  if (it == pc.props.end()) return std::nullopt;
  const std::uint16_t t = it->second.type;
  // Tested before the value is fetched, so a property of another type costs no read.
  if (t != kPtBinary && t != kPtObject && t != kPtString8 && t != kPtUnicode) return std::nullopt;
  auto v = pst_item_raw_property(pc, id);
  if (!v) return std::nullopt;
  return std::move(v->bytes);
}

namespace {

// The entry of a property whose value is a byte string (binary, object or string types).
const PstPropEntry* byte_string_entry(const PstPropertyContext& pc, std::uint16_t id) {
  auto it = pc.props.find(id);
  if (it == pc.props.end()) return nullptr;
  const std::uint16_t t = it->second.type;
  if (t != kPtBinary && t != kPtObject && t != kPtString8 && t != kPtUnicode) return nullptr;
  if (pst_prop_type_size(t) != 0) return nullptr;
  return &it->second;
}

}  // namespace

std::optional<std::string> pst_item_data(const PstPropertyContext& pc, std::uint16_t id) {
  const PstPropEntry* e = byte_string_entry(pc, id);
  if (!e) return std::nullopt;
  std::string out;
  Status read = stream_pst_hnid_value(
      pc.heap, e->value, [&](std::uint64_t n) { out.reserve(static_cast<std::size_t>(n)); },
      [&](ByteView piece) -> Status {
        out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ok_status();
      });
  // Pieces may already be in `out` when the read fails; they are discarded rather than returned as
  // a shortened value.
  if (!read.ok()) return std::nullopt;
  return out;
}

// True means the property exists with a fitting type, not that data arrived: for an entry whose
// HNID is 0 the sink is never called.
Result<bool> stream_pst_item_bytes(const PstPropertyContext& pc, std::uint16_t id,
                                   const PstValueSink& sink) {
  const PstPropEntry* e = byte_string_entry(pc, id);
  if (!e) return false;
  CV_RETURN_IF_ERROR(stream_pst_hnid_value(pc.heap, e->value, nullptr, sink));
  return true;
}

// Checks the length for each type before reading, so short values count as absent. I2 is
// sign-extended, so the bytes FF FF give -1; a boolean returns its raw byte, and I8 yields its low
// four bytes.
std::optional<std::int32_t> pst_value_int(const PstPropValue& v) {
  const Bytes& b = v.bytes;
  switch (v.type) {
    case kPtI2:
      if (b.size() >= 2) return static_cast<std::int16_t>(le16(b.data()));
      return std::nullopt;
    case kPtLong:
    case kPtError:
      if (b.size() >= 4) return static_cast<std::int32_t>(le32(b.data()));
      return std::nullopt;
    case kPtBoolean:
      if (b.size() >= 1) return b[0];
      return std::nullopt;
    case kPtI8:
      if (b.size() >= 8) return static_cast<std::int32_t>(le32(b.data()));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::int32_t> pst_item_int(const PstPropertyContext& pc, std::uint16_t id) {
  auto v = pst_item_raw_property(pc, id);
  if (!v) return std::nullopt;
  return pst_value_int(*v);
}

// Booleans are judged by their single byte; other types go through pst_value_int and count as true
// when not zero. Types without an integer reading give no answer rather than false.
std::optional<bool> pst_item_bool(const PstPropertyContext& pc, std::uint16_t id) {
  auto v = pst_item_raw_property(pc, id);
  if (!v || v->bytes.empty()) return std::nullopt;
  if (v->type == kPtBoolean) return v->bytes[0] != 0;
  auto i = pst_value_int(*v);
  if (!i) return std::nullopt;
  return *i != 0;
}

// The code page matters only for 8-bit strings and binary values; kPtUnicode ignores it. Other
// types are absent.
std::optional<std::string> decode_pst_string(const PstPropValue& v, std::uint32_t code_page) {
  if (v.type == kPtString8 || v.type == kPtBinary) return decode_pst_string8(v.bytes, code_page);
  if (v.type == kPtUnicode) return decode_pst_unicode(v.bytes);
  return std::nullopt;
}

// The layout is a count, one 4-byte offset per value, then the data. Each value ends where the
// next begins and the last at the end of the buffer. With count 2 the table ends at 12; offsets 12
// and 15 in a 20-byte buffer give values of 3 and 5 bytes.
std::vector<Bytes> parse_pst_multi_value(ByteView b) {
  std::vector<Bytes> out;
  if (b.size() < 4) return out;
  const std::size_t count = le32(b.data());
  // The count is limited before the table is used, so the offsets read in the loop lie inside the
  // buffer.
  if (count > kMaxMultiValues || b.size() < 4 + 4 * count) return out;
  const std::size_t table_end = 4 + 4 * count;
  std::size_t previous_end = table_end;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = le32(&b[4 + 4 * i]);
    const std::size_t end = i + 1 < count ? le32(&b[8 + 4 * i]) : b.size();
    // Values must follow the table in ascending order without overlap. The first bad offset ends
    // the parse and the values before it are kept, so the result can be shorter than the count.
    if (start < table_end || start < previous_end || end < start || end > b.size()) break;
    if (total + (end - start) > kMaxMultiValueBytes) break;
    total += end - start;
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(start),
                     b.begin() + static_cast<std::ptrdiff_t>(end));
    previous_end = end;
  }
  return out;
}

std::optional<std::int32_t> pst_row_int(const PstTableRow& row, std::uint16_t id) {
  auto it = row.properties.find(id);
  if (it == row.properties.end()) return std::nullopt;
  return pst_value_int(it->second);
}

std::optional<std::string> pst_row_string(const PstTableRow& row, std::uint16_t id) {
  auto it = row.properties.find(id);
  if (it == row.properties.end()) return std::nullopt;
  // Uses the code page that read_pst_table_rows stored in the row, so callers need not pass it
  // again.
  return decode_pst_string(it->second, row.code_page);
}

// Reports only the type from the entry, without reading the value, so a caller can choose how to
// read it first.
std::optional<std::uint16_t> pst_attachment_data_type(const PstPropertyContext& pc) {
  auto it = pc.props.find(0x3701);
  if (it == pc.props.end()) return std::nullopt;
  return it->second.type;
}

// An empty result means property 0x3701 is absent, is not of type kPtObject or has a value too
// short to hold a node id. A failed read is returned as an error instead.
Result<std::optional<PstNode>> open_pst_embedded_message(const PstPropertyContext& pc) {
  auto it = pc.props.find(0x3701);
  if (it == pc.props.end() || it->second.type != kPtObject || it->second.value == 0) {
    return std::optional<PstNode>();
  }
  CV_ASSIGN_OR_RETURN(Bytes value, read_pst_hnid_value(pc.heap, it->second.value));
  if (value.size() < 4) return std::optional<PstNode>();
  // The first four bytes of the object value are the id of the node, looked up among the subnodes
  // of the node that owns this property context.
  return load_pst_subnodes(pc.heap.node, le32(value.data()));
}

// Takes the candidates in order of preference and returns the first with text left after trimming,
// in its trimmed form. Absent and blank entries are passed over alike.
std::optional<std::string> first_nonblank_text(
    const std::vector<std::optional<std::string>>& texts) {
  for (const auto& t : texts) {
    if (!t) continue;
    std::string_view trimmed = unicode::trim_whitespace(*t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace corvane::pst
