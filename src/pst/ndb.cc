/*
 * Finds nodes and data blocks in a PST file by their ids. open_pst_reader takes the two B-tree
 * roots and the block encoding from the header; from there lookup_pst_node searches the node tree
 * for a node's block ids, and read_pst_block searches the block tree for a block's position and
 * length, then reads and decodes it. Both searches share one descent, which gets its pages through
 * the reader's mutex-guarded cache. Positions and sizes found in the file are checked before use,
 * and damage comes back as an error result. An absent node is an empty result, an absent block an
 * error.
 */
#include "pst/ndb.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::pst {
namespace {

// The substitution table of the two block encodings: its first part encodes the
// permute method, its third part (the inverse of the first) decodes it, and the cyclic
// method runs a byte through all three with the block's key.
constexpr std::uint8_t kCryptTable[768] = {
    0x41, 0x36, 0x13, 0x62, 0xA8, 0x21, 0x6E, 0xBB, 0xF4, 0x16, 0xCC, 0x04, 0x7F, 0x64, 0xE8, 0x5D,
    0x1E, 0xF2, 0xCB, 0x2A, 0x74, 0xC5, 0x5E, 0x35, 0xD2, 0x95, 0x47, 0x9E, 0x96, 0x2D, 0x9A, 0x88,
    0x4C, 0x7D, 0x84, 0x3F, 0xDB, 0xAC, 0x31, 0xB6, 0x48, 0x5F, 0xF6, 0xC4, 0xD8, 0x39, 0x8B, 0xE7,
    0x23, 0x3B, 0x38, 0x8E, 0xC8, 0xC1, 0xDF, 0x25, 0xB1, 0x20, 0xA5, 0x46, 0x60, 0x4E, 0x9C, 0xFB,
    0xAA, 0xD3, 0x56, 0x51, 0x45, 0x7C, 0x55, 0x00, 0x07, 0xC9, 0x2B, 0x9D, 0x85, 0x9B, 0x09, 0xA0,
    0x8F, 0xAD, 0xB3, 0x0F, 0x63, 0xAB, 0x89, 0x4B, 0xD7, 0xA7, 0x15, 0x5A, 0x71, 0x66, 0x42, 0xBF,
    0x26, 0x4A, 0x6B, 0x98, 0xFA, 0xEA, 0x77, 0x53, 0xB2, 0x70, 0x05, 0x2C, 0xFD, 0x59, 0x3A, 0x86,
    0x7E, 0xCE, 0x06, 0xEB, 0x82, 0x78, 0x57, 0xC7, 0x8D, 0x43, 0xAF, 0xB4, 0x1C, 0xD4, 0x5B, 0xCD,
    0xE2, 0xE9, 0x27, 0x4F, 0xC3, 0x08, 0x72, 0x80, 0xCF, 0xB0, 0xEF, 0xF5, 0x28, 0x6D, 0xBE, 0x30,
    0x4D, 0x34, 0x92, 0xD5, 0x0E, 0x3C, 0x22, 0x32, 0xE5, 0xE4, 0xF9, 0x9F, 0xC2, 0xD1, 0x0A, 0x81,
    0x12, 0xE1, 0xEE, 0x91, 0x83, 0x76, 0xE3, 0x97, 0xE6, 0x61, 0x8A, 0x17, 0x79, 0xA4, 0xB7, 0xDC,
    0x90, 0x7A, 0x5C, 0x8C, 0x02, 0xA6, 0xCA, 0x69, 0xDE, 0x50, 0x1A, 0x11, 0x93, 0xB9, 0x52, 0x87,
    0x58, 0xFC, 0xED, 0x1D, 0x37, 0x49, 0x1B, 0x6A, 0xE0, 0x29, 0x33, 0x99, 0xBD, 0x6C, 0xD9, 0x94,
    0xF3, 0x40, 0x54, 0x6F, 0xF0, 0xC6, 0x73, 0xB8, 0xD6, 0x3E, 0x65, 0x18, 0x44, 0x1F, 0xDD, 0x67,
    0x10, 0xF1, 0x0C, 0x19, 0xEC, 0xAE, 0x03, 0xA1, 0x14, 0x7B, 0xA9, 0x0B, 0xFF, 0xF8, 0xA3, 0xC0,
    0xA2, 0x01, 0xF7, 0x2E, 0xBC, 0x24, 0x68, 0x75, 0x0D, 0xFE, 0xBA, 0x2F, 0xB5, 0xD0, 0xDA, 0x3D,
    0x14, 0x53, 0x0F, 0x56, 0xB3, 0xC8, 0x7A, 0x9C, 0xEB, 0x65, 0x48, 0x17, 0x16, 0x15, 0x9F, 0x02,
    0xCC, 0x54, 0x7C, 0x83, 0x00, 0x0D, 0x0C, 0x0B, 0xA2, 0x62, 0xA8, 0x76, 0xDB, 0xD9, 0xED, 0xC7,
    0xC5, 0xA4, 0xDC, 0xAC, 0x85, 0x74, 0xD6, 0xD0, 0xA7, 0x9B, 0xAE, 0x9A, 0x96, 0x71, 0x66, 0xC3,
    0x63, 0x99, 0xB8, 0xDD, 0x73, 0x92, 0x8E, 0x84, 0x7D, 0xA5, 0x5E, 0xD1, 0x5D, 0x93, 0xB1, 0x57,
    0x51, 0x50, 0x80, 0x89, 0x52, 0x94, 0x4F, 0x4E, 0x0A, 0x6B, 0xBC, 0x8D, 0x7F, 0x6E, 0x47, 0x46,
    0x41, 0x40, 0x44, 0x01, 0x11, 0xCB, 0x03, 0x3F, 0xF7, 0xF4, 0xE1, 0xA9, 0x8F, 0x3C, 0x3A, 0xF9,
    0xFB, 0xF0, 0x19, 0x30, 0x82, 0x09, 0x2E, 0xC9, 0x9D, 0xA0, 0x86, 0x49, 0xEE, 0x6F, 0x4D, 0x6D,
    0xC4, 0x2D, 0x81, 0x34, 0x25, 0x87, 0x1B, 0x88, 0xAA, 0xFC, 0x06, 0xA1, 0x12, 0x38, 0xFD, 0x4C,
    0x42, 0x72, 0x64, 0x13, 0x37, 0x24, 0x6A, 0x75, 0x77, 0x43, 0xFF, 0xE6, 0xB4, 0x4B, 0x36, 0x5C,
    0xE4, 0xD8, 0x35, 0x3D, 0x45, 0xB9, 0x2C, 0xEC, 0xB7, 0x31, 0x2B, 0x29, 0x07, 0x68, 0xA3, 0x0E,
    0x69, 0x7B, 0x18, 0x9E, 0x21, 0x39, 0xBE, 0x28, 0x1A, 0x5B, 0x78, 0xF5, 0x23, 0xCA, 0x2A, 0xB0,
    0xAF, 0x3E, 0xFE, 0x04, 0x8C, 0xE7, 0xE5, 0x98, 0x32, 0x95, 0xD3, 0xF6, 0x4A, 0xE8, 0xA6, 0xEA,
    0xE9, 0xF3, 0xD5, 0x2F, 0x70, 0x20, 0xF2, 0x1F, 0x05, 0x67, 0xAD, 0x55, 0x10, 0xCE, 0xCD, 0xE3,
    0x27, 0x3B, 0xDA, 0xBA, 0xD7, 0xC2, 0x26, 0xD4, 0x91, 0x1D, 0xD2, 0x1C, 0x22, 0x33, 0xF8, 0xFA,
    0xF1, 0x5A, 0xEF, 0xCF, 0x90, 0xB6, 0x8B, 0xB5, 0xBD, 0xC0, 0xBF, 0x08, 0x97, 0x1E, 0x6C, 0xE2,
    0x61, 0xE0, 0xC6, 0xC1, 0x59, 0xAB, 0xBB, 0x58, 0xDE, 0x5F, 0xDF, 0x60, 0x79, 0x7E, 0xB2, 0x8A,
    0x47, 0xF1, 0xB4, 0xE6, 0x0B, 0x6A, 0x72, 0x48, 0x85, 0x4E, 0x9E, 0xEB, 0xE2, 0xF8, 0x94, 0x53,
    0xE0, 0xBB, 0xA0, 0x02, 0xE8, 0x5A, 0x09, 0xAB, 0xDB, 0xE3, 0xBA, 0xC6, 0x7C, 0xC3, 0x10, 0xDD,
    0x39, 0x05, 0x96, 0x30, 0xF5, 0x37, 0x60, 0x82, 0x8C, 0xC9, 0x13, 0x4A, 0x6B, 0x1D, 0xF3, 0xFB,
    0x8F, 0x26, 0x97, 0xCA, 0x91, 0x17, 0x01, 0xC4, 0x32, 0x2D, 0x6E, 0x31, 0x95, 0xFF, 0xD9, 0x23,
    0xD1, 0x00, 0x5E, 0x79, 0xDC, 0x44, 0x3B, 0x1A, 0x28, 0xC5, 0x61, 0x57, 0x20, 0x90, 0x3D, 0x83,
    0xB9, 0x43, 0xBE, 0x67, 0xD2, 0x46, 0x42, 0x76, 0xC0, 0x6D, 0x5B, 0x7E, 0xB2, 0x0F, 0x16, 0x29,
    0x3C, 0xA9, 0x03, 0x54, 0x0D, 0xDA, 0x5D, 0xDF, 0xF6, 0xB7, 0xC7, 0x62, 0xCD, 0x8D, 0x06, 0xD3,
    0x69, 0x5C, 0x86, 0xD6, 0x14, 0xF7, 0xA5, 0x66, 0x75, 0xAC, 0xB1, 0xE9, 0x45, 0x21, 0x70, 0x0C,
    0x87, 0x9F, 0x74, 0xA4, 0x22, 0x4C, 0x6F, 0xBF, 0x1F, 0x56, 0xAA, 0x2E, 0xB3, 0x78, 0x33, 0x50,
    0xB0, 0xA3, 0x92, 0xBC, 0xCF, 0x19, 0x1C, 0xA7, 0x63, 0xCB, 0x1E, 0x4D, 0x3E, 0x4B, 0x1B, 0x9B,
    0x4F, 0xE7, 0xF0, 0xEE, 0xAD, 0x3A, 0xB5, 0x59, 0x04, 0xEA, 0x40, 0x55, 0x25, 0x51, 0xE5, 0x7A,
    0x89, 0x38, 0x68, 0x52, 0x7B, 0xFC, 0x27, 0xAE, 0xD7, 0xBD, 0xFA, 0x07, 0xF4, 0xCC, 0x8E, 0x5F,
    0xEF, 0x35, 0x9C, 0x84, 0x2B, 0x15, 0xD5, 0x77, 0x34, 0x49, 0xB6, 0x12, 0x0A, 0x7F, 0x71, 0x88,
    0xFD, 0x9D, 0x18, 0x41, 0x7D, 0x93, 0xD8, 0x58, 0x2C, 0xCE, 0xFE, 0x24, 0xAF, 0xDE, 0xB8, 0x36,
    0xC8, 0xA1, 0x80, 0xA6, 0x99, 0x98, 0xA8, 0x2F, 0x0E, 0x81, 0x65, 0x73, 0xE4, 0xC2, 0xA2, 0x8A,
    0xD4, 0xE1, 0x11, 0xD0, 0x08, 0x8B, 0x2A, 0xF2, 0xED, 0x9A, 0x64, 0x3F, 0xC1, 0x6C, 0xF9, 0xEC,
};

// The last header byte read in the ANSI layout is the encoding at index 461, so 462 bytes are just
// enough. The Unicode layout is read up to index 513, but a header shorter than 564 bytes is
// refused as incomplete.
constexpr std::size_t kAnsiHeaderBytes = 462;
constexpr std::size_t kUnicodeHeaderBytes = 564;
constexpr std::size_t kMaxBlockBytes = 8192;

// Holds the page itself along with the position, so the entry stays readable even if the cache
// drops the page in the meantime.
struct DescentHit {
  PstPage page;
  std::size_t entry_offset = 0;  // of the matching leaf entry
  std::size_t cb_ent = 0;
};

// Descends a B-tree to the leaf entry whose key equals `target` (compared on the low 32
// bits for the NBT, on key & ~1 for the BBT). Nothing when the key is absent.
Result<std::optional<DescentHit>> descend(const PstReader& reader, std::uint64_t root,
                                          std::uint8_t ptype, std::uint64_t target) {
  const bool unicode = reader.unicode();
  const PstFormat format = reader.format();
  const bool nbt = ptype == kPtypeNbt;
  // Applied to the target and to the keys on the pages alike, or equal ids would miss each other.
  // In the block tree 0x14 and 0x15 are the same block; in the node tree the upper 32 bits of a
  // key are ignored.
  auto normalise = [&](std::uint64_t key) {
    return nbt ? (key & 0xFFFFFFFFull) : (key & ~1ull);
  };
  target = normalise(target);
  std::uint64_t offset = root;
  std::optional<std::uint8_t> expected_level;
  std::uint32_t descents = 0;
  for (;;) {
    CV_ASSIGN_OR_RETURN(PstPage page, reader.read_btree_page(offset, ptype));
    ByteView bytes(*page);
    CV_ASSIGN_OR_RETURN(PstPageTrailer trailer, check_pst_page_trailer(unicode, bytes));
    // Each child must lie exactly one level below its parent. This also ends the loop on a damaged
    // file: a page that points back to itself or to an ancestor has the wrong level and is
    // refused.
    if (expected_level && trailer.c_level != *expected_level) {
      return pst_error("B-Baum mit inkonsistenter Ebenenstruktur.");
    }
    if (trailer.c_level > reader.limits().max_btree_depth) {
      return pst_error("B-Baum ist zu tief.");
    }
    if (trailer.c_level == 0) {
      // The leaf is scanned to its end without relying on key order, and the first match wins.
      for (std::size_t i = 0; i < trailer.c_ent; ++i) {
        CV_ASSIGN_OR_RETURN(std::uint64_t key, read_pst_key(unicode, bytes, i * trailer.cb_ent));
        if (normalise(key) == target) {
          return std::optional<DescentHit>(DescentHit{page, i * trailer.cb_ent, trailer.cb_ent});
        }
      }
      return std::optional<DescentHit>();
    }
    if (trailer.cb_ent < format.intermediate_entry_min()) {
      return pst_error("B-Baum-Zwischenseite mit zu kleinen Einträgen.");
    }
    // Picks the last entry whose key is not above the target, because an entry's key is the lowest
    // one in its subtree. With keys 10, 20 and 30, target 25 takes the entry of 20, and target 5
    // takes none, so it is absent. Stopping at the first larger key relies on ascending order
    // within the page.
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < trailer.c_ent; ++i) {
      CV_ASSIGN_OR_RETURN(std::uint64_t key, read_pst_key(unicode, bytes, i * trailer.cb_ent));
      if (normalise(key) > target) break;
      chosen = i;
    }
    if (!chosen) return std::optional<DescentHit>();
    if (descents >= reader.limits().max_btree_depth) return pst_error("B-Baum ist zu tief.");
    ++descents;
    // The level is at least 1 here, because leaves have returned above, so the subtraction cannot
    // wrap.
    expected_level = static_cast<std::uint8_t>(trailer.c_level - 1);
    CV_ASSIGN_OR_RETURN(std::uint64_t child,
                        read_pst_key(unicode, bytes,
                                     *chosen * trailer.cb_ent + format.intermediate_child_offset()));
    offset = unicode ? child : (child & 0xFFFFFFFFull);
  }
}

}  // namespace

PstReader::PstReader(std::unique_ptr<platform::File> file, std::uint64_t file_size)
    : file_(std::move(file)), file_size_(file_size) {}

// Returns exactly `length` bytes or an error. Comparing with the remaining size instead of adding
// offset and length avoids overflow for huge offsets: in a file of 1000 bytes, offset 900 allows
// length 100 but not 101. The check precedes the allocation, so the buffer is never larger than
// the file size given at opening.
Result<Bytes> PstReader::read_at(std::uint64_t offset, std::size_t length) const {
  if (offset > file_size_ || file_size_ - offset < length) {
    return pst_error(
        fmt::format("PST-Verweis außerhalb der Datei (Offset {}, Länge {}).", offset, length));
  }
  Bytes out(length);
  std::size_t done = 0;
  // A single read may return fewer bytes than asked for, so the rest is requested until the buffer
  // is full.
  while (done < length) {
    CV_ASSIGN_OR_RETURN(std::size_t n,
                        file_->read_at(offset + done, std::span(out).subspan(done)));
    if (n == 0) {
      // The file shrank under us: same as a reference beyond its end.
      return pst_error(
          fmt::format("PST-Verweis außerhalb der Datei (Offset {}, Länge {}).", offset, length));
    }
    done += n;
  }
  return out;
}

// Serves a page from the cache or reads and checks it first; a page that fails is not cached. The
// lock is released during the file read, so slow I/O does not hold up other threads. Two threads
// may therefore load the same page at once; the later one replaces the entry with the same
// content.
Result<PstPage> PstReader::read_btree_page(std::uint64_t offset, std::uint8_t ptype) const {
  {
    MutexLock lock(cache_mu_);
    auto it = page_cache_.find(offset);
    if (it != page_cache_.end()) return it->second;
  }
  CV_ASSIGN_OR_RETURN(Bytes bytes, read_at(offset, kPageSize));
  // The page trailer holds its type twice in a row, and both copies must match the tree being
  // searched. This catches an offset that leads to some other kind of page.
  const std::size_t at = format().trailer_ptype();
  if (bytes[at] != ptype || bytes[at + 1] != ptype) {
    return pst_error(fmt::format("Ungültige B-Baum-Seite bei Offset {}.", offset));
  }
  auto page = std::make_shared<const Bytes>(std::move(bytes));
  MutexLock lock(cache_mu_);
  // The cache is emptied as a whole instead of evicting single pages. Pages already handed out
  // stay valid, because their holders share ownership.
  if (page_cache_.size() > kMaxCachedPages) page_cache_.clear();
  page_cache_[offset] = page;
  return page;
}

std::size_t PstReader::cached_pages() const {
  MutexLock lock(cache_mu_);
  return page_cache_.size();
}

// The range test makes the cast valid: 0, 1 and 2 are the enum's values, and any other byte
// becomes an error, so read_pst_block need not handle unknown methods.
Result<PstCryptMethod> check_pst_crypt_method(std::uint8_t value) {
  if (value <= 2) return static_cast<PstCryptMethod>(value);
  if (value == 0x10) {
    return pst_error(
        "PST ist mit Windows Information Protection geschützt und kann nicht gelesen werden.");
  }
  return pst_error(fmt::format("Unbekannte PST-Verschlüsselung 0x{:02X}.", value));
}

// Returns a reader only after the signature, version, encoding and both root pages have passed.
// The reader is created first because the header is already read through its bounds-checked
// read_at.
Result<std::shared_ptr<PstReader>> open_pst_reader(std::unique_ptr<platform::File> file,
                                                   std::uint64_t file_size) {
  auto reader = std::make_shared<PstReader>(std::move(file), file_size);
  if (file_size < kPageSize) return pst_error("Datei ist zu klein für eine PST-Datei.");
  // A file may be shorter than a Unicode header and still hold a complete ANSI one, so the read is
  // capped at the file size; the full length is demanded once the version is known.
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, kUnicodeHeaderBytes));
  CV_ASSIGN_OR_RETURN(Bytes header, reader->read_at(0, want));
  static constexpr std::uint8_t kMagic[4] = {0x21, 0x42, 0x44, 0x4E};
  if (header.size() < 12 || !std::equal(kMagic, kMagic + 4, header.begin())) {
    return pst_error("Keine gültige PST/OST-Datei (Signatur !BDN fehlt).");
  }
  if (header[8] != 'S' || header[9] != 'M') {
    return pst_error("Keine gültige PST/OST-Datei (Client-Signatur SM fehlt).");
  }
  const std::uint16_t version = le16(&header[10]);
  bool unicode;
  // The version decides the width of ids and offsets: 4 bytes for 14 and 15, 8 bytes otherwise. 36
  // must be tested before the range 23 to 37, which contains it and would accept its different
  // page size.
  if (version == 14 || version == 15) {
    unicode = false;
  } else if (version == 36) {
    return pst_error(
        "OST-Datei mit 4K-Seiten (Format 36) wird noch nicht direkt unterstützt. Bitte in "
        "Outlook als PST exportieren.");
  } else if (version >= 23 && version <= 37) {
    unicode = true;
  } else {
    return pst_error(fmt::format("Unbekannte PST-Formatversion {}.", version));
  }
  std::uint8_t crypt_byte;
  if (unicode) {
    if (header.size() < kUnicodeHeaderBytes) return pst_error("PST-Header ist unvollständig.");
    reader->nbt_root_ = le64(&header[224]);
    reader->bbt_root_ = le64(&header[240]);
    crypt_byte = header[513];
  } else {
    // A file of at least 512 bytes always holds the 462 bytes of an ANSI header.
    static_assert(kAnsiHeaderBytes <= kPageSize);
    reader->nbt_root_ = le32(&header[188]);
    reader->bbt_root_ = le32(&header[196]);
    crypt_byte = header[461];
  }
  // Set before the root pages are read, because read_btree_page takes the position of the page
  // trailer from the reader's format.
  reader->version_ = version;
  reader->unicode_ = unicode;
  CV_ASSIGN_OR_RETURN(reader->crypt_method_, check_pst_crypt_method(crypt_byte));
  // The pages themselves are not needed here. Reading them makes a damaged root fail at opening
  // and leaves both roots in the cache for the first lookups.
  CV_RETURN_IF_ERROR(reader->read_btree_page(reader->nbt_root_, kPtypeNbt));
  CV_RETURN_IF_ERROR(reader->read_btree_page(reader->bbt_root_, kPtypeBbt));
  return reader;
}

// Reads four consecutive bytes: entry count, highest possible count, entry size and level.
// Afterwards the entries are known to fit the page's entry area; 20 entries of 24 bytes, for
// example, need 480 bytes there. A zero size is refused because every index would then lead to the
// same entry. The product is formed as std::size_t and cannot overflow, being at most 255 * 255.
Result<PstPageTrailer> check_pst_page_trailer(bool unicode, ByteView page) {
  const std::size_t at = PstFormat{unicode}.trailer_cent();
  if (page.size() < at + 4) return pst_error("B-Baum-Seite mit ungültiger Eintragsanzahl.");
  PstPageTrailer t{page[at], page[at + 2], page[at + 3]};
  const std::uint8_t c_ent_max = page[at + 1];
  if (c_ent_max < t.c_ent || t.cb_ent == 0 ||
      static_cast<std::size_t>(t.c_ent) * t.cb_ent > PstFormat{unicode}.max_entry_bytes()) {
    return pst_error("B-Baum-Seite mit ungültiger Eintragsanzahl.");
  }
  return t;
}

// Reads a little-endian field of the format's width, widened to 64 bits. Besides keys it serves
// block ids and file offsets, which have the same width. Testing the position first keeps the
// subtraction from wrapping.
Result<std::uint64_t> read_pst_key(bool unicode, ByteView page, std::size_t position) {
  const std::size_t size = unicode ? 8 : 4;
  if (position > page.size() || page.size() - position < size) {
    return pst_error("PST B-Baum-Schlüssel abgeschnitten");
  }
  return unicode ? le64(&page[position]) : le32(&page[position]);
}

// A leaf entry starts with the node id, the data block id and the subnode block id, each k bytes
// wide. For an entry at 32 the two block ids are at 40 and 48 in Unicode files, at 36 and 40 in
// ANSI files. No block is read yet; the node keeps the reader alive so that this can happen later.
Result<std::optional<PstNode>> lookup_pst_node(const std::shared_ptr<const PstReader>& reader,
                                               std::uint32_t nid) {
  CV_ASSIGN_OR_RETURN(auto hit, descend(*reader, reader->nbt_root(), kPtypeNbt, nid));
  if (!hit) return std::optional<PstNode>();
  const bool unicode = reader->unicode();
  const std::size_t k = unicode ? 8 : 4;
  ByteView page(*hit->page);
  CV_ASSIGN_OR_RETURN(std::uint64_t data_bid, read_pst_key(unicode, page, hit->entry_offset + k));
  CV_ASSIGN_OR_RETURN(std::uint64_t sub_bid,
                      read_pst_key(unicode, page, hit->entry_offset + 2 * k));
  PstNode node;
  node.reader = reader;
  node.subnodes = std::make_shared<PstSubnodeCell>();
  node.data_bid = data_bid;
  node.subnode_bid = sub_bid;
  node.depth = 0;
  node.nid = nid;
  return std::optional<PstNode>(std::move(node));
}

// A leaf entry holds the block id, its file offset and a 16-bit length. For an entry at 24 in a
// Unicode file these are at 24, 32 and 40. The result is the block's stored bytes, decoded where
// needed; a length of zero gives an empty result.
Result<Bytes> read_pst_block(const PstReader& reader, std::uint64_t bid) {
  CV_ASSIGN_OR_RETURN(auto hit, descend(reader, reader.bbt_root(), kPtypeBbt, bid));
  if (!hit) return pst_error(fmt::format("Block 0x{:X} fehlt in der PST-Datei.", bid));
  const bool unicode = reader.unicode();
  ByteView page(*hit->page);
  const std::size_t k = unicode ? 8 : 4;
  CV_ASSIGN_OR_RETURN(std::uint64_t stored_bid, read_pst_key(unicode, page, hit->entry_offset));
  CV_ASSIGN_OR_RETURN(std::uint64_t ib, read_pst_key(unicode, page, hit->entry_offset + k));
  const std::size_t cb_at = hit->entry_offset + 2 * k;
  if (cb_at + 2 > page.size()) return pst_error("BBT-Eintrag abgeschnitten.");
  const std::uint16_t cb = le16(&page[cb_at]);
  // The length field could claim up to 65535 bytes; 8192 still passes.
  if (cb > kMaxBlockBytes) return pst_error("Datenblock ist größer als 8 KB.");
  CV_ASSIGN_OR_RETURN(Bytes bytes, reader.read_at(ib, cb));
  // Bit 1 of a block id marks an internal block, which the format stores unencoded; decoding it
  // would destroy its contents. The bit can be taken from the requested id, because the search
  // ignores bit 0 alone.
  if ((bid & 2) == 0) {
    if (reader.crypt_method() == PstCryptMethod::kPermute) {
      decode_pst_permute(bytes);
    } else if (reader.crypt_method() == PstCryptMethod::kCyclic) {
      // The key comes from the id stored in the tree, not from the requested one. The two may
      // differ in bit 0, and a different key would decode every byte wrongly.
      decode_pst_cyclic(bytes, static_cast<std::uint32_t>(stored_bid));
    }
  }
  return bytes;
}

void decode_pst_permute(std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = kCryptTable[512 + b];
}

// Undoes decode_pst_permute and the reverse, byte by byte and independent of position.
void encode_pst_permute(std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = kCryptTable[b];
}

// Decodes in place with a 16-bit counter that starts from the key and grows by one per byte. A
// byte's result depends on its position, so a block must be passed whole and from its start. The
// steps after the middle lookup mirror those before it: they subtract what was added and use the
// inverse of the first table part.
void decode_pst_cyclic(std::span<std::uint8_t> bytes, std::uint32_t key) {
  // Folds the key's upper half into its lower half: 0x00012345 becomes 0x2345 ^ 0x0001 = 0x2344,
  // so the first byte uses 0x44 as the low and 0x23 as the high part.
  std::uint16_t w = static_cast<std::uint16_t>(key ^ (key >> 16));
  for (auto& byte : bytes) {
    std::uint8_t b = byte;
    // The casts keep the sums within a byte, so 0xF0 + 0x20 gives 0x10. Without them an index
    // could run into the next table part or past the end.
    b = static_cast<std::uint8_t>(b + static_cast<std::uint8_t>(w));
    b = kCryptTable[b];
    b = static_cast<std::uint8_t>(b + static_cast<std::uint8_t>(w >> 8));
    b = kCryptTable[256 + b];
    b = static_cast<std::uint8_t>(b - static_cast<std::uint8_t>(w >> 8));
    b = kCryptTable[512 + b];
    b = static_cast<std::uint8_t>(b - static_cast<std::uint8_t>(w));
    byte = b;
    // The counter wraps from 0xFFFF to 0, which the cast makes explicit.
    w = static_cast<std::uint16_t>(w + 1);
  }
}

}  // namespace corvane::pst
