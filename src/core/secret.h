// Owned buffers for passwords, tokens and key material.
//
// SecretBytes and SecretString keep their bytes in a heap buffer of their own (never in a
// std::string's inline storage, which would leave copies behind when moved) and overwrite
// the whole buffer with OPENSSL_cleanse when they are destroyed, reassigned or cleared.
// They are movable (the source is left empty) but not copyable; clone() makes an explicit
// copy. Constructing from a std::string&& or std::vector&& copies the bytes and wipes the
// source's whole capacity, so the caller's temporary holds nothing afterwards.
//
// Thread-safety: like a std::string; one writer or many readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Constant-time comparison of equal-length inputs; different lengths compare unequal
// (the length itself is not hidden).
bool secret_equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool secret_equals(std::string_view a, std::string_view b);

// Overwrites memory in a way the compiler does not drop.
void wipe_memory(void* data, std::size_t size);
// Wipes a string's or vector's whole capacity and empties it.
void wipe_string(std::string& s);
void wipe_vector(std::vector<std::uint8_t>& v);

namespace detail {

// The storage of both types: `size` bytes plus a NUL byte, in a buffer of `capacity`.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Copies `size` bytes from `data`, or zero-fills when `data` is null.
  SecretBuffer(const void* data, std::size_t size);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  void clear();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace detail

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through data().
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : buf_(bytes.data(), bytes.size()) {}
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes);

  SecretBytes clone() const { return SecretBytes(view()); }

  std::span<const std::uint8_t> view() const { return {buf_.data(), buf_.size()}; }
  std::uint8_t* data() { return buf_.data(); }
  const std::uint8_t* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.size() == 0; }
  // Wipes and empties.
  void clear() { buf_.clear(); }

  bool equals(const SecretBytes& other) const { return secret_equals(view(), other.view()); }

 private:
  detail::SecretBuffer buf_;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : buf_(text.data(), text.size()) {}
  explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
  explicit SecretString(std::string&& text);

  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }
  // NUL-terminated, for C interfaces; "" when empty.
  const char* c_str() const {
    return buf_.data() ? reinterpret_cast<const char*>(buf_.data()) : "";
  }
  const char* data() const { return c_str(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.size() == 0; }
  void clear() { buf_.clear(); }

  bool equals(const SecretString& other) const { return secret_equals(view(), other.view()); }
  bool equals(std::string_view other) const { return secret_equals(view(), other); }

 private:
  detail::SecretBuffer buf_;
};

}  // namespace corvane
