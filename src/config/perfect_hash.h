// Perfect-hash tables over constant keys: each key is hashed once with keyed SipHash-1-3
// (128-bit output); parts of the hash pick a displacement pair and, with it, the one slot
// where the key may sit. A lookup is one hash and one comparison. The generator (run by the
// build over the web interface) searches a hash key and displacements under which every
// key lands in a slot of its own.
//
// All functions are thread-safe and allocate nothing except where they return vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::config {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The three 32-bit parts of a key's hash: g chooses the displacement, f1 and f2 the slot.
struct KeyHash {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// SipHash-1-3 with the 128-bit output over `bytes`, keyed with (0, hash_key).
KeyHash hash_key_bytes(std::string_view bytes, std::uint64_t hash_key);

// The slot a key's hash maps to; REQUIRES: displacements and slots are non-empty.
std::size_t slot_of(const KeyHash& h, std::span<const Displacement> displacements,
                    std::size_t slots);

// The slot of `key` in a table of `slots` entries, or nothing for an empty table. The
// caller still compares the entry in that slot with the key.
std::optional<std::size_t> find_slot(std::string_view key, std::uint64_t hash_key,
                                     std::span<const Displacement> displacements,
                                     std::size_t slots);

// Keys per displacement pair: 60 keys get 20 pairs, 3 keys one.
inline constexpr std::size_t kKeysPerDisplacement = 3;

struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // order[slot] = index into the keys given to generate_perfect_hash.
  std::vector<std::size_t> order;
};

// Searches, deterministically, a hash key and displacements for distinct `keys` (the same
// keys give the same table on every run). Nothing when the keys repeat or no table was
// found within the search limit; an empty key list gives an empty table.
std::optional<PerfectHash> generate_perfect_hash(std::span<const std::string_view> keys);

}  // namespace corvane::config
