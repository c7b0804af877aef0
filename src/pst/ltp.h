// The table layer of a PST file: heap-on-node, BTree-on-heap, property contexts and
// table contexts, and the typed readers of property values.
//
// Heaps, contexts and rows are plain values owned by the caller; they share only the
// reader (thread-safe) and the archive's named-property map (read-only). Structural
// damage ends the read with a German message text; the value readers never fail: a
// missing property, a wrong type, a short value or a failed read are all "absent".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pst/data_tree.h"

namespace corvane::pst {

// Property types used by the reader.
inline constexpr std::uint16_t kPtI2 = 0x0002;
inline constexpr std::uint16_t kPtLong = 0x0003;
inline constexpr std::uint16_t kPtFloat = 0x0004;
inline constexpr std::uint16_t kPtDouble = 0x0005;
inline constexpr std::uint16_t kPtCurrency = 0x0006;
inline constexpr std::uint16_t kPtAppTime = 0x0007;
inline constexpr std::uint16_t kPtError = 0x000A;
inline constexpr std::uint16_t kPtBoolean = 0x000B;
inline constexpr std::uint16_t kPtObject = 0x000D;
inline constexpr std::uint16_t kPtI8 = 0x0014;
inline constexpr std::uint16_t kPtString8 = 0x001E;
inline constexpr std::uint16_t kPtUnicode = 0x001F;
inline constexpr std::uint16_t kPtSysTime = 0x0040;
inline constexpr std::uint16_t kPtClsid = 0x0048;
inline constexpr std::uint16_t kPtBinary = 0x0102;
inline constexpr std::uint16_t kPtMvString8 = 0x101E;
inline constexpr std::uint16_t kPtMvUnicode = 0x101F;
inline constexpr std::uint16_t kPtMvBinary = 0x1102;

// Fixed size of a property type in bytes; 0 for variable-sized types.
std::size_t pst_prop_type_size(std::uint16_t type);

using PstGuid = std::array<std::uint8_t, 16>;

// Named properties of an archive (node 0x61): (set, numeric name) and (set, string name)
// to property id. Read-only once built.
struct PstNamedPropertyMap {
  std::map<std::pair<PstGuid, std::uint32_t>, std::uint16_t> by_id;
  std::map<std::pair<PstGuid, std::string>, std::uint16_t> by_name;
};

struct PstHeap {
  PstNode node;
  std::vector<Bytes> pages;  // the node's data blocks, one heap page each
  std::uint32_t hid_user_root = 0;
};

[[nodiscard]] Result<PstHeap> open_pst_heap(const PstNode& node, std::uint8_t client_sig);
// The bytes of one allocation (empty for HID 0); the view lives as long as the heap.
[[nodiscard]] Result<ByteView> pst_heap_alloc(const PstHeap& heap, std::uint32_t hid);
[[nodiscard]] Result<Bytes> read_pst_hnid_value(const PstHeap& heap, std::uint32_t hnid);
// The same value handed on piece by piece (one heap allocation, or each block of the
// subnode's data tree as it is read); `size_hint` (optional) first gets the size the
// value states for itself. A failure may come after pieces were handed on.
using PstValueSink = std::function<Status(ByteView piece)>;
[[nodiscard]] Status stream_pst_hnid_value(const PstHeap& heap, std::uint32_t hnid,
                                           const std::function<void(std::uint64_t)>& size_hint,
                                           const PstValueSink& sink);

struct PstBthRecord {
  ByteView key;
  ByteView data;
};
// The BTH's leaf records in stored order (views into the heap).
[[nodiscard]] Result<std::vector<PstBthRecord>> read_pst_bth_header(const PstHeap& heap,
                                                                    std::uint32_t hid,
                                                                    std::size_t max_records);

struct PstPropEntry {
  std::uint16_t type = 0;
  std::uint32_t value = 0;  // the value itself (sizes 1 to 4) or an HNID
};

struct PstPropertyContext {
  PstHeap heap;
  std::unordered_map<std::uint16_t, PstPropEntry> props;
  std::shared_ptr<const PstNamedPropertyMap> named;  // absent while node 0x61 is read
  std::uint32_t code_page = 1252;
};

[[nodiscard]] Result<PstPropertyContext> read_pst_property_context(
    const PstNode& node, std::shared_ptr<const PstNamedPropertyMap> named);

struct PstPropValue {
  std::uint16_t type = 0;
  Bytes bytes;
};

struct PstTableColumn {
  std::uint32_t tag = 0;  // property id << 16 | property type
  std::uint16_t ib_data = 0;
  std::uint8_t cb_data = 0;
  std::uint8_t i_bit = 0;
  std::uint16_t prop_id() const { return static_cast<std::uint16_t>(tag >> 16); }
  std::uint16_t prop_type() const { return static_cast<std::uint16_t>(tag & 0xFFFF); }
};

struct PstTableContext {
  PstHeap heap;
  std::vector<PstTableColumn> columns;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // (row id, row index)
  enum class Matrix { kNone, kHeap, kBlocks } matrix = Matrix::kNone;
  Bytes heap_matrix;
  std::vector<Bytes> block_matrix;
  std::uint16_t row_size = 0;
  std::uint16_t ceb_offset = 0;
  std::uint32_t hnid_rows = 0;
};

struct PstTableRow {
  std::unordered_map<std::uint16_t, PstPropValue> properties;
  std::uint32_t row_id = 0;
  std::uint32_t code_page = 1252;
};

[[nodiscard]] Result<PstTableContext> read_pst_table(const PstNode& node);
std::vector<std::uint32_t> pst_table_row_ids(const PstTableContext& table);
// Never fails: rows and cells that cannot be read are left out. `wanted` (when given)
// limits the columns; at most `max_rows` entries are taken and at most `byte_budget`
// value bytes kept.
std::vector<PstTableRow> read_pst_table_rows(const PstTableContext& table,
                                             std::uint32_t code_page,
                                             const std::vector<std::uint16_t>* wanted,
                                             std::size_t max_rows, std::size_t byte_budget);

// Value readers; none fails.
std::optional<PstPropValue> pst_item_raw_property(const PstPropertyContext& pc,
                                                  std::uint16_t id);
std::optional<Bytes> pst_item_bytes(const PstPropertyContext& pc, std::uint16_t id);
// pst_item_bytes as text bytes, read into one buffer of the stated size (the data of a
// large attachment is held once).
std::optional<std::string> pst_item_data(const PstPropertyContext& pc, std::uint16_t id);
// The value of a byte-string property handed to `sink` block by block, never held whole:
// false when the property is absent or of another type; a read error (or the sink's) may
// come after some blocks were handed on.
[[nodiscard]] Result<bool> stream_pst_item_bytes(const PstPropertyContext& pc, std::uint16_t id,
                                                 const PstValueSink& sink);
std::optional<std::int32_t> pst_value_int(const PstPropValue& value);
std::optional<std::int32_t> pst_item_int(const PstPropertyContext& pc, std::uint16_t id);
std::optional<bool> pst_item_bool(const PstPropertyContext& pc, std::uint16_t id);
std::optional<std::string> decode_pst_string(const PstPropValue& value,
                                             std::uint32_t code_page);
std::vector<Bytes> parse_pst_multi_value(ByteView bytes);
std::optional<std::int32_t> pst_row_int(const PstTableRow& row, std::uint16_t id);
std::optional<std::string> pst_row_string(const PstTableRow& row, std::uint16_t id);
std::optional<std::uint16_t> pst_attachment_data_type(const PstPropertyContext& pc);
[[nodiscard]] Result<std::optional<PstNode>> open_pst_embedded_message(
    const PstPropertyContext& pc);
std::optional<std::string> first_nonblank_text(
    const std::vector<std::optional<std::string>>& texts);

}  // namespace corvane::pst
