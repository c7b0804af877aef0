// The node database of a PST/OST file, read only: the header, the node and block
// B-trees, block reading and the two block encodings.
//
// A PstReader is built once per open file and shared (std::shared_ptr) by every thread
// that reads the archive: reads are positional (pread through platform::File), B-tree
// pages go through a small page cache behind its own mutex; data blocks are read with
// exactly their stored size and never cached. Nothing is ever written to the file.
//
// Every failure is a German message text (ErrorKind::kMalformed for damage,
// kLocal for the operating system's read errors); each ends only the operation that met
// it, the reader stays usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/result.h"
#include "platform/file_system.h"

namespace corvane::pst {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kNidTypeNormalFolder = 0x02;
inline constexpr std::uint32_t kNidTypeNormalMessage = 0x04;
inline constexpr std::uint32_t kNidTypeHierarchyTable = 0x0D;
inline constexpr std::uint32_t kNidTypeContentsTable = 0x0E;
inline constexpr std::uint32_t kNidMessageStore = 0x21;
inline constexpr std::uint32_t kNidNameToIdMap = 0x61;
inline constexpr std::uint32_t kNidRootFolder = 0x122;
inline constexpr std::uint32_t kNidAttachmentTable = 0x671;
inline constexpr std::uint32_t kNidRecipientTable = 0x692;

inline constexpr std::uint8_t kPtypeBbt = 0x80;
inline constexpr std::uint8_t kPtypeNbt = 0x81;
inline constexpr std::size_t kPageSize = 512;

// The table NID of a folder: its NID with the type bits replaced.
inline std::uint32_t pst_table_nid(std::uint32_t folder_nid, std::uint32_t type) {
  return (folder_nid & ~0x1Fu) | type;
}

// Fixed limits, set when a reader is built.
struct PstReaderLimits {
  std::uint64_t max_item_bytes = 134217728;
  std::uint32_t max_btree_depth = 12;
  // Embedded messages nest up to six levels and each level costs two subnode steps
  // (attachment, message) plus one for its tables: 14 keeps the deepest ones whole.
  std::uint32_t max_subnode_depth = 14;
  std::uint32_t max_embedded_depth = 6;
  std::uint32_t max_folder_depth = 64;
  std::uint32_t max_folders = 100000;
  std::uint32_t max_table_rows = 4000000;
  std::uint32_t max_subnodes = 1000000;
  std::uint32_t max_attachments = 2000;
  std::uint32_t max_recipients = 20000;
  std::uint32_t max_properties = 20000;

  // Most data blocks one node's data tree may have.
  std::uint64_t max_data_blocks() const { return (max_item_bytes >> 10) + 64; }
};

enum class PstCryptMethod : std::uint8_t { kNone = 0, kPermute = 1, kCyclic = 2 };

// Format-dependent sizes and offsets (ANSI: 32-bit keys, Unicode: 64-bit keys).
struct PstFormat {
  bool unicode = true;
  std::size_t key_size() const { return unicode ? 8 : 4; }
  std::size_t trailer_cent() const { return unicode ? 488 : 496; }
  std::size_t trailer_ptype() const { return unicode ? 496 : 500; }
  std::size_t max_entry_bytes() const { return unicode ? 488 : 496; }
  std::size_t intermediate_entry_min() const { return unicode ? 24 : 12; }
  std::size_t intermediate_child_offset() const { return unicode ? 16 : 8; }
  std::size_t nbt_entry_min() const { return unicode ? 28 : 16; }
  std::size_t row_block_usable() const { return unicode ? 8176 : 8180; }
};

// The subnodes of one node: the low 32 bits of a subnode NID to (data BID, subnode BID).
using PstSubnodeMap =
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>;

// A thread-safe once-cell for a node's subnode map: filled once, then kept.
class PstSubnodeCell {
 public:
  std::shared_ptr<const PstSubnodeMap> get() const {
    MutexLock lock(mu_);
    return map_;
  }
  // Stores `map` unless another thread stored one first; returns the kept map.
  std::shared_ptr<const PstSubnodeMap> set_once(std::shared_ptr<const PstSubnodeMap> map) {
    MutexLock lock(mu_);
    if (!map_) map_ = std::move(map);
    return map_;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const PstSubnodeMap> map_ GUARDED_BY(mu_);
};

// A B-tree page read from the file (always kPageSize bytes).
using PstPage = std::shared_ptr<const Bytes>;

class PstReader {
 public:
  // Takes ownership of `file`; `file_size` is the size the open handle reports.
  PstReader(std::unique_ptr<platform::File> file, std::uint64_t file_size);

  const PstReaderLimits& limits() const { return limits_; }
  PstFormat format() const { return PstFormat{unicode_}; }
  bool unicode() const { return unicode_; }
  std::uint16_t version() const { return version_; }
  PstCryptMethod crypt_method() const { return crypt_method_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t nbt_root() const { return nbt_root_; }
  std::uint64_t bbt_root() const { return bbt_root_; }

  // Thread-safe. Exactly `length` bytes at `offset`, or "PST-Verweis außerhalb der Datei
  // (Offset {}, Länge {})." when they do not lie inside the file.
  [[nodiscard]] Result<Bytes> read_at(std::uint64_t offset, std::size_t length) const;

  // Thread-safe. The page at `offset` whose ptype and ptypeRepeat equal `ptype`; a page
  // found in the cache is returned without that check.
  [[nodiscard]] Result<PstPage> read_btree_page(std::uint64_t offset, std::uint8_t ptype) const;

  // Pages now in the cache (for tests).
  std::size_t cached_pages() const;

 private:
  friend Result<std::shared_ptr<PstReader>> open_pst_reader(std::unique_ptr<platform::File>,
                                                            std::uint64_t);
  std::unique_ptr<platform::File> file_;
  std::uint64_t file_size_;
  PstReaderLimits limits_;
  std::uint16_t version_ = 0;
  PstCryptMethod crypt_method_ = PstCryptMethod::kNone;
  bool unicode_ = true;
  std::uint64_t nbt_root_ = 0;
  std::uint64_t bbt_root_ = 0;

  mutable Mutex cache_mu_;
  // Emptied whole when it holds more than kMaxCachedPages.
  mutable std::unordered_map<std::uint64_t, PstPage> page_cache_ GUARDED_BY(cache_mu_);
};

inline constexpr std::size_t kMaxCachedPages = 4096;

// The handle of one node: found in the NBT (depth 0) or resolved as a subnode (one more
// per step). Cheap to copy; copies share the lazily built subnode map.
struct PstNode {
  std::shared_ptr<const PstReader> reader;
  std::shared_ptr<PstSubnodeCell> subnodes;
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;
  std::uint32_t depth = 0;
  std::uint32_t nid = 0;
};

// Validates the header and reads both root pages.
[[nodiscard]] Result<std::shared_ptr<PstReader>> open_pst_reader(
    std::unique_ptr<platform::File> file, std::uint64_t file_size);

[[nodiscard]] Result<PstCryptMethod> check_pst_crypt_method(std::uint8_t value);

struct PstPageTrailer {
  std::uint8_t c_ent = 0;
  std::uint8_t cb_ent = 0;
  std::uint8_t c_level = 0;
};
[[nodiscard]] Result<PstPageTrailer> check_pst_page_trailer(bool unicode, ByteView page);

// The 8-byte (Unicode) or 4-byte (ANSI) little-endian value at `position`.
[[nodiscard]] Result<std::uint64_t> read_pst_key(bool unicode, ByteView page,
                                                 std::size_t position);

// The node's handle, nothing when the NBT has no entry for `nid`, or an error.
[[nodiscard]] Result<std::optional<PstNode>> lookup_pst_node(
    const std::shared_ptr<const PstReader>& reader, std::uint32_t nid);

// The block's bytes, decoded unless it is an internal block; an absent block is the
// error "Block 0x{} fehlt in der PST-Datei."
[[nodiscard]] Result<Bytes> read_pst_block(const PstReader& reader, std::uint64_t bid);

// The two block encodings, decoding in place.
void decode_pst_permute(std::span<std::uint8_t> bytes);
void decode_pst_cyclic(std::span<std::uint8_t> bytes, std::uint32_t key);
// Their inverses, for test writers.
void encode_pst_permute(std::span<std::uint8_t> bytes);

// Little-endian reads; the caller guarantees the bytes are there.
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// A German message about damaged input.
inline Error pst_error(std::string text) {
  return Error::message(std::move(text), ErrorKind::kMalformed);
}

}  // namespace corvane::pst
