// Perfect-hash generation: every key gets a slot of its own, lookups land on it, and the
// same keys give the same table.
#include "config/perfect_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::config {
namespace {

// The names differ only in their number, which gives distinct but very similar keys.
std::vector<std::string> numbered_paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/assets/file-" + std::to_string(i) + ".js");
  return out;
}

TEST(PerfectHash, EveryKeyLandsInItsOwnSlot) {
  for (std::size_t n : {1u, 2u, 3u, 4u, 60u, 500u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys = numbered_paths(n);
    // The views point into the strings of keys, so that vector must stay unchanged while they are
    // in use.
    std::vector<std::string_view> views(keys.begin(), keys.end());
    std::optional<PerfectHash> h = generate_perfect_hash(views);
    ASSERT_TRUE(h.has_value());
    // The division rounds up, so a last group that is not full still gets a displacement entry:
    // one key gives one entry, whatever the group size.
    EXPECT_EQ(h->displacements.size(), (n + kKeysPerDisplacement - 1) / kKeysPerDisplacement);
    ASSERT_EQ(h->order.size(), n);
    // n distinct entries mean that no key is placed twice.
    EXPECT_EQ(std::set<std::size_t>(h->order.begin(), h->order.end()).size(), n);
    for (std::size_t slot = 0; slot < n; ++slot) {
      // order leads from a slot to the index of its key, and find_slot goes the other way, so each
      // slot must come back to itself.
      const std::string& key = keys[h->order[slot]];
      EXPECT_EQ(find_slot(key, h->hash_key, h->displacements, n), slot) << key;
    }
  }
}

TEST(PerfectHash, TheSameKeysGiveTheSameTable) {
  std::vector<std::string> keys = numbered_paths(60);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::optional<PerfectHash> a = generate_perfect_hash(views);
  std::optional<PerfectHash> b = generate_perfect_hash(views);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hash_key, b->hash_key);
  EXPECT_EQ(a->order, b->order);
  ASSERT_EQ(a->displacements.size(), b->displacements.size());
  for (std::size_t i = 0; i < a->displacements.size(); ++i) {
    EXPECT_EQ(a->displacements[i].d1, b->displacements[i].d1);
    EXPECT_EQ(a->displacements[i].d2, b->displacements[i].d2);
  }
}

// Equal keys hash alike under every hash key, so no table can separate them and generation reports
// failure. An empty key set succeeds, and a lookup in a table of size zero finds nothing.
TEST(PerfectHash, RepeatedKeysAndEmptyTables) {
  std::vector<std::string_view> twice = {"/a", "/b", "/a"};
  EXPECT_FALSE(generate_perfect_hash(twice).has_value());
  std::optional<PerfectHash> empty = generate_perfect_hash({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->order.empty());
  EXPECT_FALSE(find_slot("/a", 1, {}, 0).has_value());
}

TEST(PerfectHash, TheHashDependsOnTheKeyAndEveryByte) {
  KeyHash a = hash_key_bytes("/index.html", 1);
  KeyHash b = hash_key_bytes("/index.html", 2);
  KeyHash c = hash_key_bytes("/index.htmL", 1);
  KeyHash again = hash_key_bytes("/index.html", 1);
  EXPECT_EQ(a.g, again.g);
  EXPECT_EQ(a.f1, again.f1);
  EXPECT_EQ(a.f2, again.f2);
  // All three parts are compared together, since a single part may coincide by chance.
  EXPECT_FALSE(a.g == b.g && a.f1 == b.f1 && a.f2 == b.f2);
  EXPECT_FALSE(a.g == c.g && a.f1 == c.f1 && a.f2 == c.f2);
}

}  // namespace
}  // namespace corvane::config
