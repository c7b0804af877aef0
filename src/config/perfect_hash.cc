/*
 * Maps keys to slots in tables fixed in advance, and searches the parameters that keep such a
 * table free of collisions. generate_perfect_hash draws one hash key after another, hashes the
 * full key list with it and lets try_generate look for displacements; the first success is the
 * result. Lookups go through find_slot, which shares hash_key_bytes and slot_of with the search.
 * The two sides must stay in step: after a change to the hash or the slot formula, tables
 * generated earlier no longer fit.
 */
#include "config/perfect_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>

namespace corvane::config {
namespace {

// The last byte is shifted in first, so p[0] ends up lowest whatever the host's byte order.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

EVP_MAC* siphash_mac() {
  // Fetched once for the life of the process; the method is immutable and shared.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) std::abort();
  return mac;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Places the largest buckets first, because a bucket with several keys needs several free slots at
// once and is hardest to fit in a nearly full table. On success order is a permutation of the key
// indexes; on failure it is left partly filled.
std::optional<std::vector<Displacement>> try_generate(const std::vector<KeyHash>& hashes,
                                                      std::vector<std::size_t>& order) {
  const std::size_t n = hashes.size();
  // Rounded up: 4 keys give (4 + 2) / 3 = 2 buckets.
  const std::size_t buckets_len = (n + kKeysPerDisplacement - 1) / kKeysPerDisplacement;
  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::size_t> by_size(buckets_len);
  std::iota(by_size.begin(), by_size.end(), 0);
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<Displacement> displacements(buckets_len);
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  order.assign(n, kFree);
  std::vector<std::size_t> taken;
  for (std::size_t b : by_size) {
    const auto& keys = buckets[b];
    if (keys.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        taken.clear();
        Displacement d{d1, d2};
        bool fits = true;
        for (std::size_t k : keys) {
          std::size_t slot = slot_of(hashes[k], std::span(&d, 1), n);
          // taken catches clashes within this bucket, as order is written only after all of the
          // bucket's keys have found a slot.
          if (order[slot] != kFree || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
            fits = false;
            break;
          }
          taken.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t i = 0; i < keys.size(); ++i) order[taken[i]] = keys[i];
        displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return displacements;
}

}  // namespace

KeyHash hash_key_bytes(std::string_view bytes, std::uint64_t hash_key) {
  std::array<unsigned char, 16> key{};
  // The hash key fills bytes 8 to 15, low byte first; bytes 0 to 7 stay zero.
  for (int i = 0; i < 8; ++i) key[8 + i] = static_cast<unsigned char>(hash_key >> (8 * i));
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 16;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 16> out{};
  std::size_t out_len = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash_mac());
  // The size goes in before the key: the key sets up the state for the chosen width.
  bool ok = ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) == 1 &&
            EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == 16;
  EVP_MAC_CTX_free(ctx);
  // Fixed, valid parameters: a failure here means the crypto library itself is broken.
  if (!ok) std::abort();
  // The high half of h1 becomes g and its low half f1; of h2 only the low half is used, as f2.
  std::uint64_t h1 = load_le64(out.data());
  std::uint64_t h2 = load_le64(out.data() + 8);
  return KeyHash{static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1),
                 static_cast<std::uint32_t>(h2)};
}

std::size_t slot_of(const KeyHash& h, std::span<const Displacement> displacements,
                    std::size_t slots) {
  const Displacement& d = displacements[h.g % displacements.size()];
  // With d1 = 1, d2 = 2, f1 = 5, f2 = 4 and 7 slots, mixed is 2 + 5 * 1 + 4 = 11, which gives slot
  // 4.
  std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps, as the generator's does
  return mixed % slots;
}

std::optional<std::size_t> find_slot(std::string_view key, std::uint64_t hash_key,
                                     std::span<const Displacement> displacements,
                                     std::size_t slots) {
  if (slots == 0 || displacements.empty()) return std::nullopt;
  return slot_of(hash_key_bytes(key, hash_key), displacements, slots);
}

std::optional<PerfectHash> generate_perfect_hash(std::span<const std::string_view> keys) {
  // Equal keys hash alike under every hash key, so no attempt could separate them.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::nullopt;
  }
  PerfectHash out;
  if (keys.empty()) return out;
  std::uint64_t seed = 0x636f7276616e6521ULL;  // fixed: the same keys give the same table
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // splitmix64 advances seed, so each attempt tries another hash key.
    std::uint64_t hash_key = splitmix64(seed);
    std::vector<KeyHash> hashes;
    hashes.reserve(keys.size());
    for (std::string_view k : keys) hashes.push_back(hash_key_bytes(k, hash_key));
    std::vector<std::size_t> order;
    if (auto displacements = try_generate(hashes, order)) {
      out.hash_key = hash_key;
      out.displacements = std::move(*displacements);
      out.order = std::move(order);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::config
