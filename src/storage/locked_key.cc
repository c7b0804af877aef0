#include "storage/locked_key.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace corvane::storage {

std::size_t LockedKey::page_size() {
  long reported = sysconf(_SC_PAGESIZE);
  return reported < 4096 ? 16384 : static_cast<std::size_t>(reported);
}

LockedKey::LockedKey(std::span<std::uint8_t, kKeySize> source) {
  const std::size_t size = page_size();
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) {
    mapping_size_ = size;
    data_ = static_cast<std::uint8_t*>(page);
    // Both are best effort: a low RLIMIT_MEMLOCK must not stop the program from working,
    // and the key is then only as safe as the rest of the heap.
    locked_ = mlock(page, size) == 0;
#ifdef MADV_DONTDUMP
    (void)madvise(page, size, MADV_DONTDUMP);
#endif
  } else {
    data_ = new std::uint8_t[kKeySize];
  }
  std::memcpy(data_, source.data(), kKeySize);
  wipe_memory(source.data(), source.size());
}

LockedKey::~LockedKey() {
  wipe_memory(data_, kKeySize);
  if (mapping_size_ > 0) {
    // The key is wiped already; a failed unmap only leaks one page.
    if (locked_) (void)munlock(data_, mapping_size_);
    (void)munmap(data_, mapping_size_);
  } else {
    delete[] data_;
  }
}

SharedKey make_locked_key(std::span<std::uint8_t, kKeySize> source) {
  return std::make_shared<LockedKey>(source);
}

}  // namespace corvane::storage
