// The parsed-key caches: keyed by id and fingerprint, bounded by emptying, never holding a
// row that does not parse.
#include <gtest/gtest.h>

#include "crypto/key_caches.h"
#include "crypto/openpgp_generate.h"

namespace corvane::crypto {
namespace {

// The caches are shared by the whole process, so they are emptied on both sides of each test; the
// size checks below count from zero.
class KeyCaches : public ::testing::Test {
 protected:
  void SetUp() override { clear_crypto_key_caches(); }
  void TearDown() override { clear_crypto_key_caches(); }
};

TEST_F(KeyCaches, OpenPgpKeysAreParsedOncePerRowAndFingerprint) {
  Result<GeneratedPgpKey> made = generate_openpgp_key("A", "a@example.org", std::nullopt, runtime::system_clock());
  ASSERT_TRUE(made.ok());
  CryptoKey row = made->key;
  std::shared_ptr<const OpenPgpKey> first = cached_openpgp_key(row);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->fingerprint, row.fingerprint);
  // The same address shows that the second call returned the stored object and did not parse
  // again.
  EXPECT_EQ(cached_openpgp_key(row).get(), first.get());
  // Another fingerprint for the same id is another entry.
  CryptoKey changed = row;
  changed.fingerprint = "00";
  // The key text is unchanged and still parses; only the fingerprint differs, and the old entry
  // stays beside the new one.
  EXPECT_NE(cached_openpgp_key(changed).get(), first.get());
  EXPECT_EQ(openpgp_key_cache_size(), 2u);
  clear_crypto_key_caches();
  EXPECT_EQ(openpgp_key_cache_size(), 0u);
  // first still owns the old object after the clear, so the new one cannot reuse its address and
  // the comparison is meaningful.
  EXPECT_NE(cached_openpgp_key(row).get(), first.get());
}

TEST_F(KeyCaches, UnparsableRowsAreNeverCached) {
  CryptoKey row;
  row.id = "x";
  row.fingerprint = "F";
  row.public_material = "not a key";
  // Null reports the failed parse.
  EXPECT_EQ(cached_openpgp_key(row), nullptr);
  EXPECT_EQ(cached_smime_certificate(row), nullptr);
  EXPECT_EQ(openpgp_key_cache_size(), 0u);
  EXPECT_EQ(smime_certificate_cache_size(), 0u);
}

TEST_F(KeyCaches, TheInsertAfterTheLimitEmptiesTheCache) {
  Result<GeneratedPgpKey> made = generate_openpgp_key("A", "a@example.org", std::nullopt, runtime::system_clock());
  ASSERT_TRUE(made.ok());
  CryptoKey row = made->key;
  // The id is part of the cache key, so one generated key under many ids fills the cache.
  for (std::size_t i = 0; i < kKeyCacheLimit; ++i) {
    row.id = "row-" + std::to_string(i);
    ASSERT_NE(cached_openpgp_key(row), nullptr);
  }
  EXPECT_EQ(openpgp_key_cache_size(), kKeyCacheLimit);
  // The id must be new, since a hit would leave the size at the limit. The full cache is dropped
  // first and then holds just this entry.
  row.id = "row-513";
  ASSERT_NE(cached_openpgp_key(row), nullptr);
  EXPECT_EQ(openpgp_key_cache_size(), 1u);
}

}  // namespace
}  // namespace corvane::crypto
