/*
 * Compares and erases secret bytes, and manages the heap buffer behind both secret types.
 * Destruction, move assignment and clearing all go through SecretBuffer::clear(), which wipes
 * before it frees. Moves hand over the pointer, not the bytes, so no second copy arises. A buffer
 * is either unallocated with null and zero fields, or holds size_ + 1 bytes ending in NUL.
 */
#include "core/secret.h"

#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace corvane {

bool secret_equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secret_equals(std::string_view a, std::string_view b) {
  return secret_equals(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                       std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& s) {
  // capacity() excludes the terminator, which is already zero.
  wipe_memory(s.data(), s.capacity());
  s.clear();
}

void wipe_vector(std::vector<std::uint8_t>& v) {
  // Capacity rather than size, because bytes of earlier, longer contents can remain past the end.
  wipe_memory(v.data(), v.capacity());
  v.clear();
}

namespace detail {

SecretBuffer::SecretBuffer(const void* data, std::size_t size) {
  // Nothing is allocated for zero bytes, so data() stays null.
  if (size == 0) return;
  capacity_ = size + 1;
  data_ = new std::uint8_t[capacity_];
  if (data != nullptr) {
    std::memcpy(data_, data, size);
  } else {
    std::memset(data_, 0, size);
  }
  data_[size] = 0;
  size_ = size;
}

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test a self-move would wipe its own contents.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::clear() {
  if (data_ != nullptr) {
    // Must come before delete[], after which the memory is no longer ours to write.
    wipe_memory(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace detail

SecretBytes::SecretBytes(std::size_t size) : buf_(nullptr, size) {}

// The buffer copies the bytes before the body runs, so wiping the source here loses nothing.
SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes) : buf_(bytes.data(), bytes.size()) {
  wipe_vector(bytes);
}

SecretString::SecretString(std::string&& text) : buf_(text.data(), text.size()) {
  wipe_string(text);
}

}  // namespace corvane
