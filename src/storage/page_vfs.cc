// The "cvenc" VFS: page frames, the four-page plaintext cache and the key registry.
#include "storage/page_vfs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <sys/stat.h>

#include "core/files.h"
#include "core/random.h"
#include "core/secret.h"
#include "storage/vfs_format.h"
#include "storage/vfs_forwarding.h"

namespace corvane::storage {

namespace {

namespace fs = std::filesystem;
using vfs_format::kMagic;

constexpr std::size_t kSlotCount = 4;
constexpr std::uint64_t kPage = kVfsPageSize;
constexpr std::size_t kSealedPageSize = kVfsPageSize + 2;

using KeyAlive = std::shared_ptr<std::atomic<bool>>;

struct KeyRegistryEntry {
  SharedKey key;
  KeyAlive key_alive;
  std::optional<FileId> file_id;
};

struct KeyRegistry {
  std::shared_mutex mutex;
  std::map<std::string, KeyRegistryEntry> entries;  // GUARDED_BY(mutex)
};

KeyRegistry& registry() {
  static KeyRegistry* instance = new KeyRegistry;  // never destroyed: files may outlive main
  return *instance;
}

// The main-database files this process has open through the VFS.
//
// The retained lock: under a rollback journal every read transaction of SQLite takes
// SHARED, probes for a hot journal and a WAL file, and reads the change counter at offset
// 24 (here a page decrypt), then gives the lock back. While a main file is the only one
// of this process on its file, the VFS keeps the underlying SHARED lock when SQLite
// unlocks. As long as it is kept nobody else can write the file (a writer needs
// EXCLUSIVE), so the next transaction that takes the kept lock skips all of that: the
// companion probes answer "absent" and the change counter comes from memory. The lock is
// kept only after a transaction that leaves no journal behind, and never after a failed
// write. It ends when a second connection of this process opens the same file, when
// the key of its directory is removed or replaced, and when the file is closed. A writer
// of another process gets SQLITE_BUSY meanwhile, as under exclusive locking mode; readers
// of other processes still read.
struct VfsFile;

struct MainFiles {
  std::mutex mutex;
  std::vector<VfsFile*> files;  // GUARDED_BY(mutex)
};

MainFiles& main_files() {
  static MainFiles* instance = new MainFiles;  // never destroyed: files may outlive main
  return *instance;
}

struct CacheSlot {
  std::array<std::uint8_t, kVfsPageSize> data{};
  std::uint64_t page = 0;
  std::uint32_t valid = 0;
  std::uint64_t stamp = 0;
  bool in_use = false;
  bool dirty = false;

  void clear() {
    wipe_memory(data.data(), data.size());
    page = 0;
    valid = 0;
    stamp = 0;
    in_use = false;
    dirty = false;
  }
};

struct VfsFile {
  sqlite3_vfs* base = nullptr;    // the default VFS
  sqlite3_file* under = nullptr;  // the default VFS's file object, sqlite3_malloc'ed
  bool under_open = false;
  KeyBytes key;  // the data key or the throw-away key
  KeyAlive key_alive;  // absent for temporary files
  std::optional<FileId> expected_file_id;
  bool is_main = false;
  FileId file_id{};
  KeyBytes page_key;
  std::optional<GcmCipher> cipher;  // views page_key
  bool page_key_ready = false;
  std::uint64_t logical_size = 0;
  // The underlying file held bytes that count as no content (a torn journal header):
  // the first write starts the file afresh.
  bool stale_bytes = false;
  std::array<CacheSlot, kSlotCount> cache;
  std::uint64_t counter = 0;

  // Main databases: the retained lock (see MainFiles). `path` is the name SQLite opened,
  // to which it appends "-journal" and "-wal"; dev and ino tell which connections of this
  // process share the file.
  std::string path;
  std::string journal_path;
  bool identity_known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int held = SQLITE_LOCK_NONE;  // the underlying file's lock level
  bool retained = false;  // GUARDED_BY(main_files().mutex): held SHARED while SQLite has none
  // This transaction's SHARED lock was the retained one: no other connection can have
  // written since our last transaction. Set under the mutex, cleared by peers under it.
  std::atomic<bool> continuous{false};
  bool escalated = false;  // this transaction asked for more than SHARED
  bool trouble = false;    // a write, sync, truncate or flush failed: never retain again
  // Bytes 24..39 of page 0 (change counter and the header fields after it) as our own
  // reads and writes last saw them; served to SQLite's per-transaction check while the
  // transaction is continuous.
  std::array<std::uint8_t, 16> version{};
  bool version_valid = false;

  bool alive() const { return !key_alive || key_alive->load(); }
  const sqlite3_io_methods* under_methods() const {
    return under_open && under != nullptr ? under->pMethods : nullptr;
  }
};

struct CvFile {
  sqlite3_file base;
  VfsFile* state;
};

// Keeps bytes 24..39 when page 0 of a main database passes by (`data`: its 4096 bytes).
void note_version(VfsFile& f, std::uint64_t page, const std::uint8_t* data) {
  if (!f.is_main || page != 0) return;
  std::memcpy(f.version.data(), data + 24, f.version.size());
  f.version_valid = true;
}

void note_version(VfsFile& f, const CacheSlot& slot) { note_version(f, slot.page, slot.data.data()); }

VfsFile* state_of(sqlite3_file* file) {
  return file == nullptr ? nullptr : reinterpret_cast<CvFile*>(file)->state;
}

sqlite3_vfs* default_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

std::uint64_t frame_offset(std::uint64_t page) { return kVfsHeaderSize + page * kVfsFrameSize; }

std::array<std::uint8_t, 24> page_aad(const VfsFile& f, std::uint64_t page) {
  std::array<std::uint8_t, 24> aad;
  std::memcpy(aad.data(), f.file_id.data(), 16);
  vfs_format::put_u64(aad.data() + 16, page);
  return aad;
}

void derive_file_page_key(VfsFile& f, const FileId& file_id) {
  f.cipher.reset();
  f.file_id = file_id;
  f.page_key = derive_page_key(f.key.view(), file_id);
  f.cipher.emplace(f.page_key.view());
  f.page_key_ready = true;
}

// A slot out of use holds only zeros (every way out of use clears it), so only the slots
// in use need wiping.
void clear_cache(VfsFile& f) {
  for (CacheSlot& slot : f.cache) {
    if (slot.in_use) slot.clear();
  }
}

void free_vfs_file(VfsFile* f) {
  if (f == nullptr) return;
  clear_cache(*f);
  f->cipher.reset();
  sqlite3_free(f->under);
  delete f;  // KeyBytes members wipe themselves
}

// Seals the page straight from `data` into the frame: the plaintext is never copied.
int encrypt_page(VfsFile& f, std::uint64_t page, const std::uint8_t* data, std::uint32_t valid) {
  const sqlite3_io_methods* m = f.under_methods();
  if (!f.page_key_ready || m == nullptr || m->xWrite == nullptr) return SQLITE_IOERR_WRITE;
  const std::uint32_t length = std::min<std::uint32_t>(valid, kVfsPageSize);
  const std::array<std::uint8_t, 2> length_field = {static_cast<std::uint8_t>(length),
                                                    static_cast<std::uint8_t>(length >> 8)};
  std::array<std::uint8_t, kVfsFrameSize> frame;
  random_bytes(std::span<std::uint8_t>(frame.data(), kGcmNonceSize));
  const auto aad = page_aad(f, page);
  const bool sealed = f.cipher->seal(
      std::span<const std::uint8_t, kGcmNonceSize>(frame.data(), kGcmNonceSize), aad,
      ByteView(data, kVfsPageSize), length_field,
      std::span<std::uint8_t>(frame.data() + kGcmNonceSize, kSealedPageSize + kGcmTagSize));
  if (!sealed) {
    wipe_memory(frame.data(), frame.size());
    return SQLITE_IOERR_WRITE;
  }
  return m->xWrite(f.under, frame.data(), static_cast<int>(frame.size()),
                   static_cast<sqlite3_int64>(frame_offset(page)));
}

// Reads and authenticates frame `page`, decrypting straight into out (4096 bytes).
// SQLITE_CORRUPT when the frame does not authenticate or names a length above a page
// (out then holds unauthenticated bytes, which the caller wipes); read errors pass
// through.
int decrypt_frame(VfsFile& f, std::uint64_t page, std::uint8_t* out, std::uint32_t* valid) {
  const sqlite3_io_methods* m = f.under_methods();
  if (m == nullptr || m->xRead == nullptr) return SQLITE_IOERR_READ;
  std::array<std::uint8_t, kVfsFrameSize> frame;
  int rc = m->xRead(f.under, frame.data(), static_cast<int>(frame.size()),
                    static_cast<sqlite3_int64>(frame_offset(page)));
  if (rc != SQLITE_OK) return rc;
  if (!f.page_key_ready) return SQLITE_IOERR_READ;
  std::array<std::uint8_t, 2> length_field{};
  const auto aad = page_aad(f, page);
  const bool opened = f.cipher->open(
      std::span<const std::uint8_t, kGcmNonceSize>(frame.data(), kGcmNonceSize), aad,
      ByteView(frame.data() + kGcmNonceSize, kSealedPageSize + kGcmTagSize),
      std::span<std::uint8_t>(out, kVfsPageSize), length_field);
  const std::uint32_t length =
      std::uint32_t{length_field[0]} | std::uint32_t{length_field[1]} << 8;
  if (!opened || length > kVfsPageSize) return SQLITE_CORRUPT;
  *valid = length;
  return SQLITE_OK;
}

int flush_cache_slot(VfsFile& f, std::size_t index) {
  CacheSlot& slot = f.cache[index];
  if (!slot.in_use || !slot.dirty) return SQLITE_OK;
  const int rc = encrypt_page(f, slot.page, slot.data.data(), slot.valid);
  if (rc == SQLITE_OK) slot.dirty = false;
  return rc;
}

int flush_dirty_pages(VfsFile& f) {
  std::vector<std::size_t> dirty;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (f.cache[i].in_use && f.cache[i].dirty) dirty.push_back(i);
  }
  if (dirty.empty()) return SQLITE_OK;
  if (!f.alive()) {
    clear_cache(f);
    return SQLITE_IOERR_WRITE;
  }
  // Ascending page order, so a growing file is extended frame by frame.
  std::sort(dirty.begin(), dirty.end(),
            [&](std::size_t a, std::size_t b) { return f.cache[a].page < f.cache[b].page; });
  for (std::size_t i : dirty) {
    const int rc = flush_cache_slot(f, i);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// A free slot: the first unused one, else the least recently used (written first when
// dirty). The slot comes back cleared.
int evict_page(VfsFile& f, std::size_t* index) {
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (!f.cache[i].in_use) {
      *index = i;
      return SQLITE_OK;
    }
  }
  std::size_t victim = 0;
  for (std::size_t i = 1; i < kSlotCount; ++i) {
    if (f.cache[i].stamp < f.cache[victim].stamp) victim = i;
  }
  if (f.cache[victim].dirty) {
    bool lower_dirty = false;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      if (i != victim && f.cache[i].in_use && f.cache[i].dirty &&
          f.cache[i].page < f.cache[victim].page) {
        lower_dirty = true;
      }
    }
    const int rc = lower_dirty ? flush_dirty_pages(f) : flush_cache_slot(f, victim);
    if (rc != SQLITE_OK) return rc;
  }
  f.cache[victim].clear();
  *index = victim;
  return SQLITE_OK;
}

bool cached(const VfsFile& f, std::uint64_t page) {
  return std::any_of(f.cache.begin(), f.cache.end(),
                     [&](const CacheSlot& slot) { return slot.in_use && slot.page == page; });
}

int load_page(VfsFile& f, std::uint64_t page, std::size_t* index) {
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (f.cache[i].in_use && f.cache[i].page == page) {
      f.cache[i].stamp = ++f.counter;
      *index = i;
      return SQLITE_OK;
    }
  }
  int rc = evict_page(f, index);
  if (rc != SQLITE_OK) return rc;
  CacheSlot& slot = f.cache[*index];
  std::uint32_t valid = 0;
  rc = decrypt_frame(f, page, slot.data.data(), &valid);
  if (rc != SQLITE_OK) {
    slot.clear();
    return rc;
  }
  slot.page = page;
  slot.valid = valid;
  slot.in_use = true;
  slot.dirty = false;
  slot.stamp = ++f.counter;
  note_version(f, slot);
  return SQLITE_OK;
}

// Takes a cleared slot for `page` without reading its frame.
int fresh_slot(VfsFile& f, std::uint64_t page, std::size_t* index) {
  const int rc = evict_page(f, index);
  if (rc != SQLITE_OK) return rc;
  CacheSlot& slot = f.cache[*index];
  slot.page = page;
  slot.in_use = true;
  return SQLITE_OK;
}

bool same_file(const VfsFile& a, const VfsFile& b) {
  return a.identity_known && b.identity_known && a.dev == b.dev && a.ino == b.ino;
}

// Gives up the retained lock of `f`, which its own connection does not use at the moment
// (SQLite holds no lock on it). Caller holds main_files().mutex.
void release_retained(VfsFile& f) {
  f.continuous = false;
  if (!f.retained) return;
  f.retained = false;
  const sqlite3_io_methods* m = f.under_methods();
  if (m != nullptr && m->xUnlock != nullptr && m->xUnlock(f.under, SQLITE_LOCK_NONE) == SQLITE_OK) {
    f.held = SQLITE_LOCK_NONE;
  }
}

// A new main file on the same file as others: they stop retaining, so that each sees the
// other's writes and none blocks the other's writer.
void join_main_files(VfsFile& f) {
  MainFiles& all = main_files();
  std::lock_guard lock(all.mutex);
  for (VfsFile* other : all.files) {
    if (same_file(*other, f)) release_retained(*other);
  }
  all.files.push_back(&f);
}

void leave_main_files(VfsFile& f) {
  MainFiles& all = main_files();
  std::lock_guard lock(all.mutex);
  std::erase(all.files, &f);
  f.retained = false;
  f.continuous = false;
}

// The key these files read with is gone: their retained locks go with it.
void end_retention_for_key(const KeyAlive& key_alive) {
  MainFiles& all = main_files();
  std::lock_guard lock(all.mutex);
  for (VfsFile* f : all.files) {
    if (f->key_alive == key_alive) release_retained(*f);
  }
}

// At SQLite's unlock to NONE: keeps the underlying SHARED lock when that is safe (see
// MainFiles); true when it is kept.
bool try_retain(VfsFile& f) {
  const sqlite3_io_methods* m = f.under_methods();
  if (!f.identity_known || f.trouble || !f.alive() || f.held < SQLITE_LOCK_SHARED || m == nullptr ||
      m->xUnlock == nullptr || f.base->xAccess == nullptr) {
    f.continuous = false;
    return false;
  }
  MainFiles& all = main_files();
  std::lock_guard lock(all.mutex);
  const bool was_continuous = f.continuous.exchange(false);
  for (const VfsFile* other : all.files) {
    if (other != &f && same_file(*other, f)) return false;
  }
  if (f.escalated || !was_continuous) {
    // A journal left behind now would be hot at the next transaction, which must then
    // find it: keep the lock only when there is none. A continuous reader cannot have
    // made one, and no other connection can have made a hot one meanwhile.
    int exists = 1;
    if (f.base->xAccess(f.base, f.journal_path.c_str(), SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK ||
        exists != 0) {
      return false;
    }
  }
  if (f.held > SQLITE_LOCK_SHARED) {
    if (m->xUnlock(f.under, SQLITE_LOCK_SHARED) != SQLITE_OK) return false;
    f.held = SQLITE_LOCK_SHARED;
  }
  f.retained = true;
  return true;
}

// Whether `name` is the journal or WAL file of a main file inside a continuous
// transaction: then it cannot be there (see MainFiles).
bool companion_of_continuous_file(std::string_view name) {
  for (std::string_view suffix : {std::string_view("-journal"), std::string_view("-wal")}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view main_name = name.substr(0, name.size() - suffix.size());
    MainFiles& all = main_files();
    std::lock_guard lock(all.mutex);
    for (const VfsFile* f : all.files) {
      if (f->continuous && f->path == main_name) return true;
    }
  }
  return false;
}

// Writes the auxiliary header of a journal or temporary file on its first write.
int write_aux_header(VfsFile& f) {
  const sqlite3_io_methods* m = f.under_methods();
  if (m == nullptr || m->xWrite == nullptr) return SQLITE_IOERR_WRITE;
  if (f.stale_bytes) {
    if (m->xTruncate == nullptr) return SQLITE_IOERR_WRITE;
    const int rc = m->xTruncate(f.under, 0);
    if (rc != SQLITE_OK) return rc;
    f.stale_bytes = false;
  }
  std::array<std::uint8_t, kVfsHeaderSize> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  FileId file_id;
  random_bytes(file_id);
  std::memcpy(header.data() + 20, file_id.data(), 16);
  std::memcpy(header.data() + 112, file_id.data(), 16);
  random_bytes(std::span<std::uint8_t>(header.data() + 52, kGcmNonceSize));
  KeyBytes proof = new_random_key();
  const auto aad = vfs_format::header_aad(header.data());
  GcmCipher cipher(f.key.view());
  if (!cipher.seal(std::span<const std::uint8_t, kGcmNonceSize>(header.data() + 52, kGcmNonceSize),
                   aad, proof.view(), std::span<std::uint8_t>(header.data() + 64, 48))) {
    return SQLITE_IOERR_WRITE;  // "aux header encrypt failed"
  }
  const int rc = m->xWrite(f.under, header.data(), static_cast<int>(header.size()), 0);
  if (rc != SQLITE_OK) return rc;
  derive_file_page_key(f, file_id);
  return SQLITE_OK;
}

// Checks a header read at open; returns its file id, or nullopt when it is not accepted.
std::optional<FileId> parse_vfs_header(VfsFile& f, const std::uint8_t* header) {
  if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  FileId file_id;
  std::memcpy(file_id.data(), header + 112, 16);
  if (f.is_main) {
    if (!parse_container_header(ByteView(header, kVfsHeaderSize)).ok()) return std::nullopt;
    if (f.expected_file_id && *f.expected_file_id != file_id) return std::nullopt;
    return file_id;
  }
  if (vfs_format::get_u32(header + 8) != 0) return std::nullopt;
  if (std::memcmp(header + 20, header + 112, 16) != 0) return std::nullopt;
  GcmCipher cipher(f.key.view());
  KeyBytes proof;
  const std::span<const std::uint8_t, kGcmNonceSize> nonce(header + 52, kGcmNonceSize);
  const ByteView sealed(header + 64, 48);
  const auto aad = vfs_format::header_aad(header);
  if (cipher.open(nonce, aad, sealed, proof.mutable_view()) ||
      cipher.open(nonce, ByteView(header, 52), sealed, proof.mutable_view())) {
    return file_id;
  }
  return std::nullopt;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Sets the logical size of a file with a header and `size` physical bytes from its last
// frames. Only complete frames count: a partial last frame is an append cut short.
int find_logical_end(VfsFile& f, std::uint64_t size) {
  const std::uint64_t frames = (size - kVfsHeaderSize) / kVfsFrameSize;
  std::array<std::uint8_t, kVfsPageSize> scratch;
  std::uint32_t valid = 0;
  int rc = SQLITE_OK;
  f.logical_size = 0;
  for (std::uint64_t n = frames; n >= 1; --n) {
    rc = decrypt_frame(f, n - 1, scratch.data(), &valid);
    if (rc == SQLITE_OK) {
      f.logical_size = (n - 1) * kPage + valid;
      break;
    }
    if (rc != SQLITE_CORRUPT) break;
    if (f.is_main) {
      // Database pages are always whole. The torn page stays readable as corrupt until
      // the hot journal rewrites it or truncates the file below it.
      f.logical_size = n * kPage;
      rc = SQLITE_OK;
      break;
    }
    // A journal ends at its last authentic frame.
    rc = SQLITE_OK;
  }
  wipe_memory(scratch.data(), scratch.size());
  return rc;
}

// Another connection may have grown or cut the file while we held no lock: the logical
// size follows the file's frames. SQLITE_OK or the read error.
int refresh_logical_size(VfsFile& f) {
  const sqlite3_io_methods* m = f.under_methods();
  if (!f.page_key_ready || m == nullptr || m->xFileSize == nullptr) return SQLITE_OK;
  sqlite3_int64 size = 0;
  const int rc = m->xFileSize(f.under, &size);
  if (rc != SQLITE_OK) return rc;
  if (static_cast<std::uint64_t>(size) < kVfsHeaderSize) return SQLITE_OK;  // nothing to go by
  const std::uint64_t pages = (f.logical_size + kPage - 1) / kPage;
  if (static_cast<std::uint64_t>(size) == frame_offset(pages)) return SQLITE_OK;
  return find_logical_end(f, static_cast<std::uint64_t>(size));
}

// Reads the header and finds the logical end of an opened file; SQLITE_OK or the code
// that fails the open.
int read_existing_file(VfsFile& f) {
  const sqlite3_io_methods* m = f.under_methods();
  if (m == nullptr || m->xFileSize == nullptr) return SQLITE_IOERR;
  sqlite3_int64 size = 0;
  int rc = m->xFileSize(f.under, &size);
  if (rc != SQLITE_OK) return rc;
  if (size == 0) return SQLITE_OK;
  if (size < static_cast<sqlite3_int64>(kVfsHeaderSize)) {
    if (f.is_main) return SQLITE_NOTADB;
    f.stale_bytes = true;  // a journal torn while its header was written holds nothing
    return SQLITE_OK;
  }
  if (m->xRead == nullptr) return SQLITE_IOERR_READ;
  std::array<std::uint8_t, kVfsHeaderSize> header;
  rc = m->xRead(f.under, header.data(), static_cast<int>(header.size()), 0);
  if (rc != SQLITE_OK) return rc;
  if (!f.is_main && all_zero(header.data(), header.size())) {
    f.stale_bytes = true;  // the header's bytes never reached the disk
    return SQLITE_OK;
  }
  const std::optional<FileId> file_id = parse_vfs_header(f, header.data());
  if (!file_id) return SQLITE_NOTADB;
  derive_file_page_key(f, *file_id);
  return find_logical_end(f, static_cast<std::uint64_t>(size));
}

int vfs_close(sqlite3_file* file) {
  VfsFile* f = state_of(file);
  if (f == nullptr) return SQLITE_OK;
  if (f->is_main) leave_main_files(*f);
  const int flush_rc = flush_dirty_pages(*f);
  int close_rc = SQLITE_OK;
  if (const sqlite3_io_methods* m = f->under_methods(); m != nullptr && m->xClose != nullptr) {
    close_rc = m->xClose(f->under);
  }
  free_vfs_file(f);
  reinterpret_cast<CvFile*>(file)->state = nullptr;
  return flush_rc != SQLITE_OK ? flush_rc : close_rc;
}

int vfs_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  VfsFile* f = state_of(file);
  if (amount < 0 || offset < 0 || f == nullptr || buffer == nullptr || !f->alive()) {
    return SQLITE_IOERR_READ;
  }
  if (amount == 0) return SQLITE_OK;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (offset == 24 && amount == static_cast<int>(f->version.size()) && f->version_valid &&
      f->continuous) {
    std::memcpy(out, f->version.data(), f->version.size());  // SQLite's change-counter check
    return SQLITE_OK;
  }
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  const std::uint64_t want_end = start + static_cast<std::uint64_t>(amount);
  std::uint64_t copied = 0;
  if (f->page_key_ready && start < f->logical_size) {
    const std::uint64_t end = std::min(want_end, f->logical_size);
    for (std::uint64_t pos = start; pos < end;) {
      const std::uint64_t page = pos / kPage;
      const std::uint64_t in_page = pos % kPage;
      const std::uint64_t n = std::min(kPage - in_page, end - pos);
      std::uint8_t* into = out + (pos - start);
      if (n == kPage && !cached(*f, page)) {
        // A whole page that is not cached is decrypted straight into the caller's
        // buffer: SQLite keeps it in its own cache, and the slots stay for partial reads.
        std::uint32_t valid = 0;
        const int rc = decrypt_frame(*f, page, into, &valid);
        if (rc != SQLITE_OK) {
          std::memset(out, 0, static_cast<std::size_t>(amount));
          return rc;
        }
        note_version(*f, page, into);
        pos += n;
        continue;
      }
      std::size_t index = 0;
      const int rc = load_page(*f, page, &index);
      if (rc != SQLITE_OK) {
        std::memset(out, 0, static_cast<std::size_t>(amount));
        return rc;
      }
      std::memcpy(into, f->cache[index].data.data() + in_page, n);
      pos += n;
    }
    copied = end - start;
  }
  if (start + copied == want_end) return SQLITE_OK;
  std::memset(out + copied, 0, static_cast<std::size_t>(amount) - copied);
  return SQLITE_IOERR_SHORT_READ;
}

int write_pages(VfsFile* f, const void* data, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0 || f == nullptr || data == nullptr || !f->alive()) {
    return SQLITE_IOERR_WRITE;
  }
  if (amount == 0) return SQLITE_OK;
  int rc = SQLITE_OK;
  if (!f->page_key_ready) {
    rc = write_aux_header(*f);
    if (rc != SQLITE_OK) return rc;
  }
  const std::uint64_t start = static_cast<std::uint64_t>(offset);
  const std::uint64_t old_size = f->logical_size;
  const std::uint64_t start_page = start / kPage;
  if (start > old_size) {
    // Fill the gap with whole zero pages: the file never has holes.
    rc = flush_dirty_pages(*f);
    if (rc != SQLITE_OK) return rc;
    std::uint64_t next_page = (old_size + kPage - 1) / kPage;
    if (old_size % kPage != 0 && old_size / kPage < start_page) {
      std::size_t index = 0;
      rc = load_page(*f, old_size / kPage, &index);
      if (rc != SQLITE_OK) return rc;
      f->cache[index].valid = kVfsPageSize;
      f->cache[index].dirty = true;
      rc = flush_cache_slot(*f, index);
      if (rc != SQLITE_OK) return rc;
    }
    const std::array<std::uint8_t, kVfsPageSize> zeros{};
    for (; next_page < start_page; ++next_page) {
      rc = encrypt_page(*f, next_page, zeros.data(), kVfsPageSize);
      if (rc != SQLITE_OK) return rc;
    }
  }
  const std::uint64_t new_size = std::max(old_size, start + static_cast<std::uint64_t>(amount));
  const auto* in = static_cast<const std::uint8_t*>(data);
  for (std::uint64_t pos = start; pos < start + static_cast<std::uint64_t>(amount);) {
    const std::uint64_t page = pos / kPage;
    const std::uint64_t in_page = pos % kPage;
    const std::uint64_t n = std::min(kPage - in_page, start + amount - pos);
    std::size_t index = kSlotCount;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      if (f->cache[i].in_use && f->cache[i].page == page) index = i;
    }
    if (index == kSlotCount) {
      if (n == kPage || page * kPage >= old_size) {
        rc = fresh_slot(*f, page, &index);
      } else {
        rc = load_page(*f, page, &index);
      }
      if (rc != SQLITE_OK) return rc;
    }
    CacheSlot& slot = f->cache[index];
    std::memcpy(slot.data.data() + in_page, in + (pos - start), n);
    slot.valid = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(slot.valid, std::min(new_size - page * kPage, kPage)));
    slot.dirty = true;
    slot.stamp = ++f->counter;
    note_version(*f, slot);
    pos += n;
  }
  f->logical_size = new_size;
  return SQLITE_OK;
}

// A failed write, truncate, sync or flush may leave the file in any state: such a file
// never retains its lock again.
int marking_trouble(VfsFile* f, int rc) {
  if (rc != SQLITE_OK && f != nullptr) f->trouble = true;
  return rc;
}

int vfs_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  VfsFile* f = state_of(file);
  return marking_trouble(f, write_pages(f, data, amount, offset));
}

int truncate_pages(VfsFile* f, sqlite3_int64 size) {
  if (size < 0 || f == nullptr || !f->alive()) return SQLITE_IOERR_TRUNCATE;
  const std::uint64_t target = static_cast<std::uint64_t>(size);
  if (target >= f->logical_size) return SQLITE_OK;  // truncation never grows a file
  if (target < kPage) f->version_valid = false;
  if (!f->page_key_ready) {
    clear_cache(*f);
    f->logical_size = 0;
    return SQLITE_OK;
  }
  const std::uint64_t keep = (target + kPage - 1) / kPage;
  for (CacheSlot& slot : f->cache) {
    if (slot.in_use && slot.page >= keep) slot.clear();
  }
  int rc = flush_dirty_pages(*f);
  if (rc != SQLITE_OK) return rc;
  if (target % kPage != 0) {
    std::size_t index = 0;
    rc = load_page(*f, keep - 1, &index);
    if (rc != SQLITE_OK) return rc;
    CacheSlot& slot = f->cache[index];
    const std::size_t cut = target % kPage;
    std::memset(slot.data.data() + cut, 0, kVfsPageSize - cut);
    slot.valid = static_cast<std::uint32_t>(cut);
    slot.dirty = true;
    rc = flush_cache_slot(*f, index);
    if (rc != SQLITE_OK) return rc;
  }
  const sqlite3_io_methods* m = f->under_methods();
  if (m == nullptr || m->xTruncate == nullptr) return SQLITE_IOERR_TRUNCATE;
  rc = m->xTruncate(f->under, static_cast<sqlite3_int64>(frame_offset(keep)));
  if (rc != SQLITE_OK) return rc;
  f->logical_size = target;
  return SQLITE_OK;
}

int vfs_truncate(sqlite3_file* file, sqlite3_int64 size) {
  VfsFile* f = state_of(file);
  return marking_trouble(f, truncate_pages(f, size));
}

int vfs_sync(sqlite3_file* file, int flags) {
  VfsFile* f = state_of(file);
  if (f == nullptr) return SQLITE_IOERR_FSYNC;
  const int rc = flush_dirty_pages(*f);
  if (rc != SQLITE_OK) return marking_trouble(f, rc);
  const sqlite3_io_methods* m = f->under_methods();
  return marking_trouble(f, m != nullptr && m->xSync != nullptr ? m->xSync(f->under, flags)
                                                                 : SQLITE_OK);
}

int vfs_file_size(sqlite3_file* file, sqlite3_int64* size) {
  VfsFile* f = state_of(file);
  if (f == nullptr || size == nullptr) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(f->logical_size);
  return SQLITE_OK;
}

int vfs_lock(sqlite3_file* file, int level) {
  VfsFile* f = state_of(file);
  if (f == nullptr) return SQLITE_IOERR_LOCK;
  const bool new_transaction = f->is_main && level == SQLITE_LOCK_SHARED;
  if (new_transaction) {
    f->escalated = false;
    std::lock_guard lock(main_files().mutex);
    if (f->retained) {
      f->retained = false;
      if (f->alive()) {
        f->continuous = true;
        return SQLITE_OK;
      }
    }
    f->continuous = false;
  }
  if (level > SQLITE_LOCK_SHARED) f->escalated = true;
  const sqlite3_io_methods* m = f->under_methods();
  if (m == nullptr || m->xLock == nullptr) return SQLITE_OK;
  int rc = m->xLock(f->under, level);
  if (rc != SQLITE_OK) return rc;
  f->held = std::max(f->held, level);
  if (new_transaction && !f->continuous) {
    // Others may have written since our last lock: what we cached or counted of the file
    // is stale. (Dirty pages cannot be here between transactions unless a flush failed;
    // those stay for SQLite's next attempt.)
    for (CacheSlot& slot : f->cache) {
      if (slot.in_use && !slot.dirty) slot.clear();
    }
    f->version_valid = false;
    rc = refresh_logical_size(*f);
    if (rc != SQLITE_OK && m->xUnlock != nullptr && m->xUnlock(f->under, SQLITE_LOCK_NONE) == SQLITE_OK) {
      f->held = SQLITE_LOCK_NONE;
    }
  }
  return rc;
}

int vfs_unlock(sqlite3_file* file, int level) {
  VfsFile* f = state_of(file);
  if (f == nullptr) return SQLITE_IOERR_UNLOCK;
  if (level < SQLITE_LOCK_RESERVED) {
    const int rc = flush_dirty_pages(*f);
    if (rc != SQLITE_OK) return marking_trouble(f, rc);
  }
  if (level == SQLITE_LOCK_NONE) {
    // Without any lock another connection may change the file: forget its plaintext.
    // A retained lock keeps others out, but the plaintext goes all the same, so that
    // none stays in memory between transactions.
    clear_cache(*f);
    if (f->is_main && try_retain(*f)) return SQLITE_OK;
  }
  const sqlite3_io_methods* m = f->under_methods();
  if (m == nullptr || m->xUnlock == nullptr) return SQLITE_OK;
  const int rc = m->xUnlock(f->under, level);
  if (rc == SQLITE_OK) f->held = std::min(f->held, level);
  return rc;
}

int vfs_check_reserved_lock(sqlite3_file* file, int* result) {
  VfsFile* f = state_of(file);
  if (f == nullptr) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  const sqlite3_io_methods* m = f->under_methods();
  if (m != nullptr && m->xCheckReservedLock != nullptr) {
    return m->xCheckReservedLock(f->under, result);
  }
  *result = 0;
  return SQLITE_OK;
}

int vfs_file_control(sqlite3_file*, int op, void* arg) {
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    // Memory-mapped reads would bypass decryption.
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

int vfs_sector_size(sqlite3_file*) { return static_cast<int>(kVfsPageSize); }
int vfs_device_characteristics(sqlite3_file*) { return 0; }

// Version 1: no shared-memory methods, so write-ahead logging cannot run on the container.
const sqlite3_io_methods kFileMethods = {
    1,
    vfs_close,
    vfs_read,
    vfs_write,
    vfs_truncate,
    vfs_sync,
    vfs_file_size,
    vfs_lock,
    vfs_unlock,
    vfs_check_reserved_lock,
    vfs_file_control,
    vfs_sector_size,
    vfs_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Finds the key of the directory holding `name`, by the path as given and then resolved.
std::optional<KeyRegistryEntry> lookup_key(const char* name) {
  fs::path parent = fs::path(name).parent_path();
  if (parent.empty()) parent = ".";
  KeyRegistry& reg = registry();
  std::shared_lock lock(reg.mutex);
  if (auto it = reg.entries.find(parent.string()); it != reg.entries.end()) return it->second;
  std::error_code ec;
  const fs::path resolved = fs::canonical(parent, ec);
  if (!ec) {
    if (auto it = reg.entries.find(resolved.string()); it != reg.entries.end()) return it->second;
  }
  return std::nullopt;
}

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if (file != nullptr) file->pMethods = nullptr;
  if (vfs == nullptr || file == nullptr) return SQLITE_CANTOPEN;
  sqlite3_vfs* base = default_vfs(vfs);
  if (base == nullptr || base->xOpen == nullptr) return SQLITE_CANTOPEN;

  auto f = std::make_unique<VfsFile>();
  f->base = base;
  constexpr int kTemporary = SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_TEMP_DB |
                             SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_TEMP_JOURNAL |
                             SQLITE_OPEN_SUBJOURNAL;
  if ((flags & kTemporary) != 0 || name == nullptr) {
    f->key = new_random_key();
  } else {
    std::optional<KeyRegistryEntry> entry = lookup_key(name);
    if (!entry) return SQLITE_CANTOPEN;
    std::memcpy(f->key.mutable_view().data(), entry->key->bytes().data(), kKeySize);
    f->key_alive = entry->key_alive;
    f->expected_file_id = entry->file_id;
    f->is_main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  }

  f->under = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
  if (f->under == nullptr) return SQLITE_NOMEM;
  std::memset(f->under, 0, static_cast<std::size_t>(base->szOsFile));
  int rc = base->xOpen(base, name, f->under, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The default VFS may leave methods set on failure; its contract is to be closed then.
    if (f->under->pMethods != nullptr) f->under->pMethods->xClose(f->under);
    free_vfs_file(f.release());
    return rc;
  }
  f->under_open = f->under->pMethods != nullptr;
  if (name != nullptr) (void)restrict_file_permissions(name);  // errors ignored

  rc = read_existing_file(*f);
  if (rc != SQLITE_OK) {
    if (const sqlite3_io_methods* m = f->under_methods(); m != nullptr && m->xClose != nullptr) {
      m->xClose(f->under);
    }
    free_vfs_file(f.release());
    return rc;
  }
  if (f->is_main) {
    struct stat st{};
    if (::stat(name, &st) == 0) {
      f->identity_known = true;
      f->dev = st.st_dev;
      f->ino = st.st_ino;
    }
    f->path = name;
    f->journal_path = f->path + "-journal";
    join_main_files(*f);
  }
  auto* cv = reinterpret_cast<CvFile*>(file);
  cv->state = f.release();
  cv->base.pMethods = &kFileMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* base = default_vfs(vfs);
  return base->xDelete != nullptr ? base->xDelete(base, name, sync_dir) : SQLITE_IOERR_DELETE;
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  if (flags == SQLITE_ACCESS_EXISTS && name != nullptr && result != nullptr &&
      companion_of_continuous_file(name)) {
    *result = 0;
    return SQLITE_OK;
  }
  sqlite3_vfs* base = default_vfs(vfs);
  return base->xAccess != nullptr ? base->xAccess(base, name, flags, result) : SQLITE_IOERR_ACCESS;
}

int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = default_vfs(vfs);
  return base->xFullPathname != nullptr ? base->xFullPathname(base, name, size, out)
                                        : SQLITE_CANTOPEN_FULLPATH;
}

sqlite3_vfs g_page_vfs{};

Status register_encrypted_vfs() {
  // Before the lookup below initializes SQLite.
  ensure_sqlite_configured();
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return Error::message("SQLite default OS VFS not found");
  g_page_vfs.iVersion = 1;
  g_page_vfs.szOsFile = static_cast<int>(sizeof(CvFile));
  g_page_vfs.mxPathname = base->mxPathname;
  g_page_vfs.zName = kPageVfsName;
  g_page_vfs.pAppData = base;
  g_page_vfs.xOpen = vfs_open;
  g_page_vfs.xDelete = vfs_delete;
  g_page_vfs.xAccess = vfs_access;
  g_page_vfs.xFullPathname = vfs_full_pathname;
  forward_process_methods(g_page_vfs);
  const int rc = sqlite3_vfs_register(&g_page_vfs, 0);
  if (rc != SQLITE_OK) {
    return Error::message("sqlite3_vfs_register failed with code " + std::to_string(rc));
  }
  return ok_status();
}

}  // namespace

const char* const kEncryptedPragmaBatch =
    "PRAGMA page_size = 4096;\n"
    "         PRAGMA journal_mode = DELETE;\n"
    "         PRAGMA synchronous = FULL;\n"
    "         PRAGMA foreign_keys = ON;\n"
    "         PRAGMA cache_size = -32000;\n"
    "         PRAGMA mmap_size = 0;\n"
    "         PRAGMA temp_store = MEMORY;\n"
    "         PRAGMA secure_delete = ON;\n"
    "         PRAGMA busy_timeout = 5000;";

Status ensure_vfs_registered() {
  static const Status* outcome = new Status(register_encrypted_vfs());
  return *outcome;
}

Status register_db_key(const fs::path& directory, KeyView dek, std::optional<FileId> file_id) {
  CV_RETURN_IF_ERROR(ensure_vfs_registered());
  std::error_code ec;
  fs::path resolved = fs::canonical(directory, ec);
  if (ec) resolved = directory;
  KeyBytes copy;
  std::memcpy(copy.mutable_view().data(), dek.data(), kKeySize);
  KeyRegistryEntry entry{make_locked_key(copy.mutable_view()),
                         std::make_shared<std::atomic<bool>>(true), file_id};
  KeyRegistry& reg = registry();
  std::unique_lock lock(reg.mutex);
  auto [it, inserted] = reg.entries.try_emplace(resolved.string(), entry);
  if (!inserted) {
    it->second.key_alive->store(false);
    end_retention_for_key(it->second.key_alive);
    it->second = std::move(entry);
  }
  return ok_status();
}

void unregister_db_key(const fs::path& directory) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(directory, ec);
  KeyRegistry& reg = registry();
  std::unique_lock lock(reg.mutex);
  for (const std::string& key : {directory.string(), ec ? std::string() : resolved.string()}) {
    if (key.empty()) continue;
    if (auto it = reg.entries.find(key); it != reg.entries.end()) {
      it->second.key_alive->store(false);
      end_retention_for_key(it->second.key_alive);
      reg.entries.erase(it);  // the key is wiped with its last holder
    }
  }
}

Result<Connection> open_encrypted_database(const fs::path& path) {
  CV_RETURN_IF_ERROR(ensure_vfs_registered());
  CV_ASSIGN_OR_RETURN(Connection conn,
                      Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                 SQLITE_OPEN_NOMUTEX,
                                       kPageVfsName));
  CV_RETURN_IF_ERROR(conn.exec(kEncryptedPragmaBatch));
  return conn;
}

}  // namespace corvane::storage
