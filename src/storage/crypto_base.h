// The primitives every encrypted format of the store shares: AES-256-GCM, SHA-256 key
// derivation under fixed domain-separation labels. Random bytes come from core/random.h.
//
// The labels are part of the stored formats: changing a single byte makes every
// container page, blob file and vault entry written before unreadable. They live here,
// in one place, and a golden test pins their bytes and the keys derived from them.
//
// Thread-safety: the free functions are thread-safe. A GcmCipher is used by one thread
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"

struct evp_cipher_ctx_st;

namespace corvane::storage {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

using KeyView = std::span<const std::uint8_t, kKeySize>;
using ByteView = std::span<const std::uint8_t>;

// The fixed domain-separation labels. Never change a byte once data exists.
namespace labels {
// Page keys of the encrypted database container: SHA-256(label || file key || file id).
inline constexpr std::string_view kPageKey = "corvane-desktop/cvvfs-page/1";
// Blob key of attachment files: SHA-256(label || data key).
inline constexpr std::string_view kBlobKey = "corvane-desktop/blob-key/cvblb1";
// Prefix of the associated data of a vault entry; the entry name follows it.
inline constexpr std::string_view kVaultEntry = "corvane-vault-v1:";
// Key from an old ".vault.key" of another length: SHA-256(label || file content).
inline constexpr std::string_view kLegacyKeyFile = "corvane-legacy-vault-key:";
// Vault key while a master password is set: SHA-256(label || data key).
inline constexpr std::string_view kVaultSubkey = "corvane-desktop/vault-subkey/v1:";

static_assert(kPageKey.size() == 28);
static_assert(kBlobKey.size() == 31);
static_assert(kVaultEntry.size() == 17);
static_assert(kLegacyKeyFile.size() == 25);
static_assert(kVaultSubkey.size() == 32);
}  // namespace labels

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A 32-byte key value that wipes itself when it goes; for short-lived derived keys.
// Long-lived keys belong in a LockedKey.
class KeyBytes {
 public:
  KeyBytes() { bytes_.fill(0); }
  ~KeyBytes() { wipe_memory(bytes_.data(), bytes_.size()); }
  KeyBytes(const KeyBytes& other) : bytes_(other.bytes_) {}
  KeyBytes& operator=(const KeyBytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }

  KeyView view() const { return KeyView(bytes_); }
  std::span<std::uint8_t, kKeySize> mutable_view() { return std::span<std::uint8_t, kKeySize>(bytes_); }

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// SHA-256 over the concatenation of `parts`.
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts);

// SHA-256(label || parts...) as a key.
KeyBytes derive_labelled_key(std::string_view label, std::initializer_list<ByteView> parts);

// The page key of one container file: SHA-256(page label || file key || 16-byte file id).
KeyBytes derive_page_key(KeyView file_key, std::span<const std::uint8_t, 16> file_id);

// AES-256-GCM with one key for many messages. Holds a view of the key: the key's owner
// must outlive the cipher. Both calls return false on any failure (for open: also when
// the tag does not verify); `out` may then hold garbage and the caller wipes it.
// The key schedule is set up once per direction and later calls change only the nonce:
// the container opens every page it reads through one cipher, and fetching the
// algorithm and expanding the key again for each 4 KiB page costs more than the page.
class GcmCipher {
 public:
  explicit GcmCipher(KeyView key);
  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  // out.size() must be plaintext.size() + kGcmTagSize: ciphertext followed by the tag.
  [[nodiscard]] bool seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteView aad,
                          ByteView plaintext, std::span<std::uint8_t> out) {
    return seal(nonce, aad, plaintext, {}, out);
  }
  // sealed is ciphertext followed by the tag; out.size() must be sealed.size() - tag.
  [[nodiscard]] bool open(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteView aad,
                          ByteView sealed, std::span<std::uint8_t> out) {
    return open(nonce, aad, sealed, out, {});
  }

  // The same for a plaintext in two pieces (a container page and its length field): one
  // message, head then tail, sealed from and opened into the callers' buffers directly,
  // so no joined copy of the plaintext is ever made. out.size() must be head.size() +
  // tail.size() + kGcmTagSize; for open, head_out and tail_out together take
  // sealed.size() - kGcmTagSize bytes.
  [[nodiscard]] bool seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteView aad,
                          ByteView head, ByteView tail, std::span<std::uint8_t> out);
  [[nodiscard]] bool open(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteView aad,
                          ByteView sealed, std::span<std::uint8_t> head_out,
                          std::span<std::uint8_t> tail_out);

 private:
  KeyView key_;
  evp_cipher_ctx_st* seal_ctx_;
  evp_cipher_ctx_st* open_ctx_;
  bool seal_keyed_ = false;
  bool open_keyed_ = false;
};

}  // namespace corvane::storage
