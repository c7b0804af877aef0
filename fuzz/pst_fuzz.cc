// libFuzzer target over the PST reader. The first input byte picks the part:
//   0: the rest is a PST file: open it, walk every folder and item, read every property
//      as raw value, integer, string and time, the bodies and the attachment's embedded
//      message;
//   1: the rest is a PidTagRtfCompressed value: decompress it and read the RTF;
//   2: the rest is one heap page: BTH, allocations, multi-values and the text decoders.
// Built only with -DCORVANE_BUILD_FUZZ=ON (clang); see fuzz/CMakeLists.txt.
#include <cstdint>
#include <cstring>
#include <memory>

#include "pst/body.h"
#include "pst/item.h"
#include "pst/rtf.h"
#include "pst/text_decoding.h"

namespace {

using namespace corvane;
using namespace corvane::pst;

// Presents the input bytes as a file, so the reader runs without touching the disk. It owns a copy
// of the bytes, which keeps them alive for as long as the reader holds the file. Changes are
// refused with an error, while sync and close succeed because there is nothing to flush or
// release.
class MemoryFile : public platform::File {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // A read at or past the end gives 0 bytes rather than an error, and the check keeps the
    // subtraction below from wrapping. With 10 bytes, offset 8 and a 4-byte buffer, min(4, 2)
    // copies 2.
    if (offset >= data_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), data_.size() - offset);
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }
  Status write_at(std::uint64_t, platform::ByteSpan) override { return Error::message("read only"); }
  Status sync() override { return ok_status(); }
  Result<std::uint64_t> size() override { return static_cast<std::uint64_t>(data_.size()); }
  Status truncate(std::uint64_t) override { return Error::message("read only"); }
  Status set_mode(mode_t) override { return Error::message("read only"); }
  Status close() override { return ok_status(); }

 private:
  Bytes data_;
};

// Calls itself for messages embedded in attachments, with depth counting the nesting from 0.
// Results are dropped and failures skip only the part concerned, so one damaged property or table
// does not end the walk.
void read_item(const PstItem& item, int depth) {
  for (const auto& [id, entry] : item.properties.props) {
    auto raw = pst_item_raw_property(item.properties, id);
    if (!raw) continue;
    (void)pst_value_int(*raw);
    (void)decode_pst_string(*raw, item.code_page);
    (void)filetime_to_utc(raw->type, raw->bytes);
    // 0x1000 is the MAPI multi-value flag: 0x101F, for example, is a list of 0x001F strings.
    if (raw->type & 0x1000) (void)parse_pst_multi_value(raw->bytes);
  }
  (void)pst_item_categories(item);
  (void)read_pst_body(item);
  // Recipient and attachment tables, and the attachments' embedded messages.
  for (std::uint32_t table_nid : {kNidRecipientTable, kNidAttachmentTable}) {
    auto sub = load_pst_subnodes(item.node(), table_nid);
    // Two cases are skipped: the lookup failed, or it succeeded but the item has no such table.
    if (!sub.ok() || !*sub) continue;
    auto table = read_pst_table(**sub);
    if (!table.ok()) continue;
    // Rows are read before the test below, so recipient rows are decoded too although nothing more
    // is done with them.
    auto rows = read_pst_table_rows(*table, item.code_page, nullptr, 1000, 1 << 20);
    // Bounds the recursion: items at depth 0 to 6 are read, but attachments at depth 6 are not
    // opened, so a message that embeds itself still ends.
    if (table_nid != kNidAttachmentTable || depth >= 6) continue;
    for (const auto& row : rows) {
      auto att = load_pst_subnodes(item.node(), row.row_id);
      if (!att.ok() || !*att) continue;
      auto pc = read_pst_property_context(**att, item.named_properties);
      if (!pc.ok()) continue;
      auto embedded = open_pst_embedded_message(*pc);
      if (!embedded.ok() || !*embedded) continue;
      auto inner = open_pst_item_node(**embedded, item.named_properties);
      if (inner.ok()) read_item(*inner, depth + 1);
    }
  }
}

void fuzz_archive(const std::uint8_t* data, std::size_t size) {
  auto reader = open_pst_reader(std::make_unique<MemoryFile>(data, size), size);
  if (!reader.ok()) return;
  PstArchive archive;
  if (!read_pst_archive_contents(archive, *reader).ok()) return;
  (void)build_pst_children_index(archive);
  // The subtree root is listed by itself first, so its messages are tried even when
  // archive.folders is empty.
  std::vector<std::uint32_t> folders = {archive.ipm_subtree_nid};
  for (const auto& f : archive.folders) folders.push_back(f.nid);
  for (std::uint32_t folder : folders) {
    for (std::uint32_t nid : list_pst_folder_messages(archive, folder)) {
      auto item = open_pst_item(archive, nid);
      if (item.ok()) read_item(*item, 0);
    }
  }
}

// Runs the extractor twice, on the decompressed text and on the raw input, so plain RTF reaches it
// even when decompression fails.
void fuzz_rtf(const std::uint8_t* data, std::size_t size) {
  auto rtf = decompress_rtf(ByteView(data, size));
  if (rtf.ok()) (void)extract_rtf_body(*rtf);
  (void)extract_rtf_body(ByteView(data, size));
}

void fuzz_heap(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  PstHeap heap;
  heap.pages = {Bytes(data, data + size)};
  // le32 below reads bytes 4 to 7, so a shorter page skips the BTH part and goes on to the
  // allocations.
  if (size >= 8) {
    heap.hid_user_root = le32(data + 4);
    auto records = read_pst_bth_header(heap, heap.hid_user_root, 20000);
    if (records.ok()) {
      for (const auto& r : *records) {
        // The four bytes read start at offset 2, hence the minimum of 6.
        if (r.data.size() >= 6) (void)pst_heap_alloc(heap, le32(r.data.data() + 2));
      }
    }
  }
  // The low five bits of a heap id are its type and the allocation index starts above them, so
  // steps of 0x20 try indexes 1 (0x20) to 31 (0x3E0).
  for (std::uint32_t hid = 0x20; hid < 0x400; hid += 0x20) (void)pst_heap_alloc(heap, hid);
  (void)parse_pst_multi_value(bytes);
  // The page size picks the code page, so the list must keep as many entries as the modulus below:
  // 11 bytes give index 3, which is 949.
  const std::uint32_t code_pages[] = {1252, 932, 936, 949, 950, 1251, 28605, 65001};
  (void)decode_pst_string8(bytes, code_pages[size % 8]);
  (void)decode_pst_unicode(bytes);
}

}  // namespace

// An empty input returns before data[0] is read. The remainder by 3 gives every first byte a
// target: 7 goes to the RTF part.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: fuzz_archive(data + 1, size - 1); break;
    case 1: fuzz_rtf(data + 1, size - 1); break;
    default: fuzz_heap(data + 1, size - 1); break;
  }
  return 0;
}
