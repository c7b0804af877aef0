/*
 * Looks up parsed keys and certificates by row and parses only on a miss. Both lookup functions
 * follow the same path: find, parse without the lock, insert, return the shared value. Clearing
 * raises an epoch counter and then empties each cache in turn.
 */
#include "crypto/key_caches.h"

#include <atomic>

#include <openssl/pem.h>

#include <map>
#include <mutex>
#include <string>

#include "core/mutex.h"
#include "core/unicode.h"

namespace corvane::crypto {
namespace {

template <class V>
class KeyCache {
 public:
  // Returns a copy of the shared pointer, so a value in use outlives a later clear or replacement
  // of its entry.
  std::shared_ptr<V> find(const std::string& key) {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void insert(const std::string& key, std::shared_ptr<V> value) {
    MutexLock lock(mu_);
    // The size is tested before the key is looked up, so replacing an entry in a full cache
    // empties it as well.
    if (entries_.size() >= kKeyCacheLimit) entries_.clear();
    entries_[key] = std::move(value);
  }
  void clear() {
    MutexLock lock(mu_);
    entries_.clear();
  }
  std::size_t size() {
    MutexLock lock(mu_);
    return entries_.size();
  }

 private:
  Mutex mu_;
  std::map<std::string, std::shared_ptr<V>> entries_ GUARDED_BY(mu_);
};

// Created on first use and kept for the process (also through the exit's clearing).
KeyCache<const OpenPgpKey>& openpgp_cache() {
  static auto* cache = new KeyCache<const OpenPgpKey>();
  return *cache;
}
KeyCache<X509>& smime_cache() {
  static auto* cache = new KeyCache<X509>();
  return *cache;
}

std::string cache_key(const CryptoKey& row) { return row.id + ":" + row.fingerprint; }

}  // namespace

std::shared_ptr<const OpenPgpKey> cached_openpgp_key(const CryptoKey& row) {
  const std::string key = cache_key(row);
  if (auto hit = openpgp_cache().find(key)) return hit;
  Result<OpenPgpKey> parsed = read_armored_public_key(row.public_material);
  if (!parsed.ok()) return nullptr;
  auto value = std::make_shared<const OpenPgpKey>(std::move(*parsed));
  openpgp_cache().insert(key, value);
  return value;
}

std::shared_ptr<X509> cached_smime_certificate(const CryptoKey& row) {
  const std::string key = cache_key(row);
  if (auto hit = smime_cache().find(key)) return hit;
  const std::string_view pem = unicode::trim_whitespace(row.public_material);
  // The BIO reads straight from `pem`, a view into row.public_material, so the row must stay
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return nullptr;
  // From here the shared pointer owns the certificate; X509_free runs when the cache and the last
  // user have let go.
  std::shared_ptr<X509> value(cert, X509_free);
  smime_cache().insert(key, value);
  return value;
}

namespace {
std::atomic<std::uint64_t> g_cache_epoch{1};
}  // namespace

void clear_crypto_key_caches() {
  g_cache_epoch.fetch_add(1);
  openpgp_cache().clear();
  smime_cache().clear();
}

std::uint64_t crypto_key_cache_epoch() { return g_cache_epoch.load(); }

std::size_t openpgp_key_cache_size() { return openpgp_cache().size(); }
std::size_t smime_certificate_cache_size() { return smime_cache().size(); }

}  // namespace corvane::crypto
