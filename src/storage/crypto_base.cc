#include "storage/crypto_base.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::storage {

namespace {

// SHA-256 over label || parts into out (32 bytes). Streams the parts, so key material
// is never copied into a joined buffer.
void digest_into(std::string_view label, std::initializer_list<ByteView> parts,
                 std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int length = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, label.data(), label.size()) == 1;
  for (ByteView part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, out, &length) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-256 only fails when the library cannot allocate its context; nothing sane can
  // continue with an unset key.
  if (!ok || length != 32) OPENSSL_die("SHA-256 failed", __FILE__, __LINE__);
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts) {
  std::array<std::uint8_t, 32> digest;
  digest_into({}, parts, digest.data());
  return digest;
}

KeyBytes derive_labelled_key(std::string_view label, std::initializer_list<ByteView> parts) {
  KeyBytes key;
  digest_into(label, parts, key.mutable_view().data());
  return key;
}

KeyBytes derive_page_key(KeyView file_key, std::span<const std::uint8_t, 16> file_id) {
  return derive_labelled_key(labels::kPageKey, {file_key, file_id});
}

GcmCipher::GcmCipher(KeyView key)
    : key_(key), seal_ctx_(EVP_CIPHER_CTX_new()), open_ctx_(EVP_CIPHER_CTX_new()) {}

// Freeing a context cleanses its key schedule.
GcmCipher::~GcmCipher() {
  EVP_CIPHER_CTX_free(seal_ctx_);
  EVP_CIPHER_CTX_free(open_ctx_);
}

bool GcmCipher::seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteView aad,
                     ByteView head, ByteView tail, std::span<std::uint8_t> out) {
  const std::size_t body = head.size() + tail.size();
  if (seal_ctx_ == nullptr || out.size() != body + kGcmTagSize ||
      body > static_cast<std::size_t>(INT_MAX) || aad.size() > INT_MAX) {
    return false;
  }
  evp_cipher_ctx_st* ctx = seal_ctx_;
  int length = 0;
  const bool started =
      seal_keyed_
          ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1
          : EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1;
  if (!started) return false;
  seal_keyed_ = true;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // GCM is a stream mode: every byte given comes out at once, so each piece's ciphertext
  // lands right behind the previous one.
  std::size_t done = 0;
  for (ByteView piece : {head, tail}) {
    if (piece.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out.data() + done, &length, piece.data(),
                          static_cast<int>(piece.size())) != 1 ||
        static_cast<std::size_t>(length) != piece.size()) {
      return false;
    }
    done += piece.size();
  }
  int tail_length = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + body, &tail_length) != 1 || tail_length != 0) {
    return false;
  }
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             out.data() + body) == 1;
}

bool GcmCipher::open(std::span<const std::uint8_t, kGcmNonceSize> nonce, ByteView aad,
                     ByteView sealed, std::span<std::uint8_t> head_out,
                     std::span<std::uint8_t> tail_out) {
  if (open_ctx_ == nullptr || sealed.size() < kGcmTagSize ||
      head_out.size() + tail_out.size() != sealed.size() - kGcmTagSize ||
      sealed.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > INT_MAX) {
    return false;
  }
  evp_cipher_ctx_st* ctx = open_ctx_;
  const std::size_t body = sealed.size() - kGcmTagSize;
  int length = 0;
  const bool started =
      open_keyed_
          ? EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1
          : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1;
  if (!started) return false;
  open_keyed_ = true;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  std::size_t done = 0;
  for (std::span<std::uint8_t> piece : {head_out, tail_out}) {
    if (piece.empty()) continue;
    if (EVP_DecryptUpdate(ctx, piece.data(), &length, sealed.data() + done,
                          static_cast<int>(piece.size())) != 1 ||
        static_cast<std::size_t>(length) != piece.size()) {
      return false;
    }
    done += piece.size();
  }
  // The tag buffer is not modified for a set operation; OpenSSL's signature is not const.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<std::uint8_t*>(sealed.data() + body)) != 1) {
    return false;
  }
  // Nothing is left to come out: the final call only checks the tag.
  std::uint8_t none[1];
  int tail_length = 0;
  return EVP_DecryptFinal_ex(ctx, none, &tail_length) == 1 && tail_length == 0;
}

}  // namespace corvane::storage
