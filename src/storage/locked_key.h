// LockedKey: a 32-byte key in memory of its own, kept out of swap and core dumps where
// the system allows, and zeroed when it goes.
//
// The key sits in one anonymous private page that is mlock'ed (best effort: the key is
// still usable when the lock limit refuses it) and marked MADV_DONTDUMP. When no page
// can be mapped, 32 bytes of heap memory serve instead. Release zeroes the bytes,
// munlocks a locked page and unmaps it (or frees the heap copy).
//
// Long-lived keys are shared as SharedKey; the memory is released with the last holder.
// Thread-safety: immutable after construction, so any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "storage/crypto_base.h"

namespace corvane::storage {

class LockedKey {
 public:
  // Copies the key into its own memory and wipes `source`.
  explicit LockedKey(std::span<std::uint8_t, kKeySize> source);
  ~LockedKey();
  LockedKey(const LockedKey&) = delete;
  LockedKey& operator=(const LockedKey&) = delete;

  KeyView bytes() const { return KeyView(data_, kKeySize); }

  // Whether the key lives in a mapped page, and whether that page is locked in memory.
  bool mapped() const { return mapping_size_ > 0; }
  bool locked() const { return locked_; }

  // The size of the page a key occupies: the system page size, or 16384 when the
  // reported size is below 4096 (a bogus report).
  static std::size_t page_size();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t mapping_size_ = 0;
  bool locked_ = false;
};

// LockedKey has no mutators; the pointer is to non-const so that DbSlot can hold it.
using SharedKey = std::shared_ptr<LockedKey>;

// A shared LockedKey from `source`, which is wiped.
SharedKey make_locked_key(std::span<std::uint8_t, kKeySize> source);

}  // namespace corvane::storage
