// The key store: the default-key rule, the one write path with its default-flag
// invariant, the list order and row types, default switching and deletion.
#include <gtest/gtest.h>

#include "core/json.h"
#include "crypto/key_store.h"
#include "crypto_fixture.h"

namespace corvane::crypto {
namespace {

using testing::KeyStoreTest;

// Reduces a lookup to one comparable string. A failed read gives the same text as an empty result,
// but it also records a test failure, so the two cannot be confused.
std::string found_id(const Result<std::optional<CryptoKey>>& r) {
  EXPECT_TRUE(r.ok());
  if (!r.ok() || !r->has_value()) return "<none>";
  return (*r)->id;
}

// Rows are added step by step so that each lookup is decided by one more part of the rule.
// Address, protocol and the own-only question filter first; the preference order applies to what
// remains.
TEST_F(KeyStoreTest, DefaultKeyRulePicksDefaultThenOwnThenNewest) {
  ASSERT_TRUE(save_crypto_key(*db_, key("contact-old", kOpenPgp, false, "a@x.org", "2024-01-01T00:00:00+00:00")).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("contact-new", kOpenPgp, false, "a@x.org", "2024-03-01T00:00:00+00:00")).ok());
  // The query address is trimmed and lower-cased before matching. Both contact rows fit, neither
  // is a default or own key, so the creation time decides: March beats January.
  EXPECT_EQ(found_id(find_crypto_key(*db_, "  A@X.org \t", kOpenPgp, false)), "contact-new");
  // With own-only set, the two contact rows do not count, even though nothing else is there to
  // return.
  EXPECT_EQ(found_id(find_crypto_key(*db_, "a@x.org", kOpenPgp, true)), "<none>");
  ASSERT_TRUE(save_crypto_key(*db_, key("own-old", kOpenPgp, true, "a@x.org", "2023-01-01T00:00:00+00:00", true)).ok());
  // The 2023 row is the oldest of the three and still wins, so creation time only breaks ties
  // among otherwise equal rows.
  EXPECT_EQ(found_id(find_crypto_key(*db_, "a@x.org", kOpenPgp, false)), "own-old");
  // Protocol is a filter, not a preference: there is no fallback to the OpenPGP rows of the same
  // address.
  EXPECT_EQ(found_id(find_crypto_key(*db_, "a@x.org", kSmime, false)), "<none>");
  // An address that is blank after trimming is an ordinary miss, not an error.
  EXPECT_EQ(found_id(find_crypto_key(*db_, "   ", kOpenPgp, false)), "<none>");
  // A contact key is never default for the own-only question, whatever its flag says.
  exec("UPDATE crypto_keys SET is_default = 1 WHERE id = 'contact-new'");
  EXPECT_EQ(found_id(find_crypto_key(*db_, "a@x.org", kOpenPgp, true)), "own-old");
}

TEST_F(KeyStoreTest, SavingAnOwnDefaultClearsOnlyTheOtherOwnDefaultsOfItsAddressAndProtocol) {
  // These four defaults can coexist: address, protocol or ownership sets each one apart from the
  // others, so none of these saves clears an earlier flag.
  ASSERT_TRUE(save_crypto_key(*db_, key("pgp-ascii", kOpenPgp, true, "Me@X.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("pgp-umlaut", kOpenPgp, true, "Ä@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("smime", kSmime, true, "me@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("contact", kOpenPgp, false, "me@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  // Stored lower-cased in full Unicode, so the two umlaut spellings meet.
  ASSERT_TRUE(save_crypto_key(*db_, key("pgp-new", kOpenPgp, true, "ME@x.ORG", "2024-02-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("umlaut-new", kOpenPgp, true, "ä@X.org", "2024-02-01T00:00:00+00:00", true)).ok());
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'pgp-ascii'"), "0");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'pgp-new'"), "1");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'smime'"), "1");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'contact'"), "1");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'pgp-umlaut'"), "0");
  EXPECT_EQ(value("SELECT email FROM crypto_keys WHERE id = 'pgp-umlaut'"), "ä@x.org");
  // Also a row written by an older version with the address as typed.
  exec("UPDATE crypto_keys SET email = 'Ä@X.ORG', is_default = 1 WHERE id = 'pgp-umlaut'");
  ASSERT_TRUE(save_crypto_key(*db_, key("umlaut-3", kOpenPgp, true, "ä@x.org", "2024-03-01T00:00:00+00:00", true)).ok());
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'pgp-umlaut'"), "0");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'umlaut-new'"), "0");
}

TEST_F(KeyStoreTest, SavingAContactKeyClearsNothing) {
  ASSERT_TRUE(save_crypto_key(*db_, key("own", kOpenPgp, true, "a@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("contact", kOpenPgp, false, "a@x.org", "2024-01-02T00:00:00+00:00", true)).ok());
  // The contact row has the same address and protocol and its own default flag, so ownership alone
  // is what keeps this flag set.
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'own'"), "1");
}

// Saving under a known id is an update that splits the row: account, protocol, ownership and
// creation time stay from the first save, while address, names, expiry, fingerprint and key
// material come from the second.
TEST_F(KeyStoreTest, SavingAnExistingIdUpdatesItsContentAndKeepsItsOrigin) {
  CryptoKey k = key("k1", kOpenPgp, false, "a@x.org", "2024-01-01T00:00:00+00:00");
  k.account_id = "acc-1";
  ASSERT_TRUE(save_crypto_key(*db_, k).ok());
  const std::uint64_t before = db_->change_counter.load();
  // This row differs from the first in the fields that must be kept as well, so a save that
  // overwrote them would show up below.
  CryptoKey changed = key("k1", kSmime, true, "New@X.org", "2030-01-01T00:00:00+00:00");
  changed.fingerprint = "deadbeef";
  changed.display_name = "New";
  changed.issuer = "New CA";
  changed.not_after_utc = "2031-01-01T00:00:00+00:00";
  changed.public_material = "PM2";
  ASSERT_TRUE(save_crypto_key(*db_, changed).ok());
  // The update counts as exactly one change.
  EXPECT_EQ(db_->change_counter.load(), before + 1);
  Result<std::optional<CryptoKey>> stored = find_crypto_key_by_id(*db_, "k1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const CryptoKey& s = **stored;
  // The second save carried no account id, and that absence does not erase the stored one.
  EXPECT_EQ(s.account_id, std::optional<std::string>("acc-1"));
  EXPECT_EQ(s.protocol, kOpenPgp);
  EXPECT_FALSE(s.is_own);
  EXPECT_EQ(s.created_at_utc, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(s.email, "new@x.org");
  // Fingerprints are put in upper case on saving, just as addresses are put in lower case, so
  // later lookups can rely on one spelling.
  EXPECT_EQ(s.fingerprint, "DEADBEEF");
  EXPECT_EQ(s.display_name, "New");
  EXPECT_EQ(s.issuer, "New CA");
  EXPECT_EQ(s.not_after_utc, std::optional<std::string>("2031-01-01T00:00:00+00:00"));
  EXPECT_EQ(s.public_material, "PM2");
}

TEST_F(KeyStoreTest, ListOrderAndJsonForm) {
  Result<std::vector<CryptoKey>> empty = list_crypto_keys(*db_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The contact key is saved first and has the newest date, yet must come last, so neither
  // insertion order nor age alone explains the list.
  ASSERT_TRUE(save_crypto_key(*db_, key("contact-new", kSmime, false, "c@x.org", "2025-01-01T00:00:00+00:00")).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("own-plain", kOpenPgp, true, "a@x.org", "2024-06-01T00:00:00+00:00", true)).ok());
  // Same address and protocol as own-plain, so this save takes over its default flag. The older
  // row then leads the list because of the flag, despite its earlier date.
  ASSERT_TRUE(save_crypto_key(*db_, key("own-default", kOpenPgp, true, "a@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  Result<std::vector<CryptoKey>> keys = list_crypto_keys(*db_);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].id, "own-default");
  EXPECT_EQ((*keys)[1].id, "own-plain");
  EXPECT_EQ((*keys)[2].id, "contact-new");
  // Comparing the compact text fixes the field names, their order, real booleans and null for
  // absent values.
  EXPECT_EQ(json::write_compact(crypto_key_to_json((*keys)[2])),
            R"({"id":"contact-new","accountId":null,"protocol":"smime","isOwn":false,"email":"c@x.org",)"
            R"("displayName":"N","fingerprint":"AB01","issuer":"I","notAfterUtc":null,"isDefault":false,)"
            R"("publicMaterial":"PM","createdAtUtc":"2025-01-01T00:00:00+00:00"})");
  // A row whose columns have the wrong type fails the whole list.
  exec("UPDATE crypto_keys SET is_own = 'yes' WHERE id = 'contact-new'");
  // SQLite accepted the text 'yes' in this column, so the type has to be checked when reading. The
  // error names the row index and the column.
  Result<std::vector<CryptoKey>> broken = list_crypto_keys(*db_);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "crypto_keys row 0: is_own has the wrong type");
}

TEST_F(KeyStoreTest, SetDefaultSwitchesWithinProtocolAndAddressOnly) {
  ASSERT_TRUE(save_crypto_key(*db_, key("a", kOpenPgp, true, "me@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("b", kOpenPgp, true, "ME@x.org", "2024-01-02T00:00:00+00:00", false)).ok());
  // Puts back an address in capitals behind the save path, so the switch below must fold stored
  // addresses to find the old default.
  exec("UPDATE crypto_keys SET email = 'ME@X.ORG' WHERE id = 'a'");
  ASSERT_TRUE(save_crypto_key(*db_, key("s", kSmime, true, "me@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(save_crypto_key(*db_, key("c", kOpenPgp, false, "me@x.org", "2024-01-01T00:00:00+00:00")).ok());
  const std::uint64_t before = db_->change_counter.load();
  ASSERT_TRUE(set_default_crypto_key(*db_, "b").ok());
  // Two rows change their flag, a to 0 and b to 1, but the switch counts as a single change.
  EXPECT_EQ(db_->change_counter.load(), before + 1);
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'a'"), "0");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'b'"), "1");
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 's'"), "1");
  // A contact key and an unknown id are refused with the same message; this call makes only own
  // keys the default, although a contact row can be saved with the flag set.
  for (const char* id : {"c", "missing"}) {
    SCOPED_TRACE(id);
    Status refused = set_default_crypto_key(*db_, id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Schlüssel nicht gefunden.");
  }
  EXPECT_EQ(value("SELECT is_default FROM crypto_keys WHERE id = 'c'"), "0");
}

TEST_F(KeyStoreTest, DeleteRemovesRowAndVaultEntry) {
  ASSERT_TRUE(save_crypto_key(*db_, key("own", kOpenPgp, true, "a@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  // The vault name is derived from the row id, so deletion can find the secret from the id alone.
  ASSERT_TRUE(storage::vault_set_secret(*vault_, key_vault_entry("own"), "SECRET").ok());
  ASSERT_TRUE(storage::vault_set_secret(*vault_, "unrelated", "keep").ok());
  ASSERT_TRUE(remove_crypto_key(*db_, *vault_, "own").ok());
  EXPECT_EQ(value("SELECT count(*) FROM crypto_keys"), "0");
  EXPECT_FALSE(secret("own").has_value());
  // Removing an id that does not exist succeeds, so a repeated delete is harmless.
  EXPECT_TRUE(remove_crypto_key(*db_, *vault_, "no-such-key").ok());
  auto kept = storage::vault_get_secret(*vault_, "unrelated");
  ASSERT_TRUE(kept.ok() && kept->has_value());
}

TEST_F(KeyStoreTest, AFailedRowDeleteKeepsTheVaultEntry) {
  ASSERT_TRUE(save_crypto_key(*db_, key("own", kOpenPgp, true, "a@x.org", "2024-01-01T00:00:00+00:00", true)).ok());
  ASSERT_TRUE(storage::vault_set_secret(*vault_, key_vault_entry("own"), "SECRET").ok());
  // The trigger aborts the DELETE inside SQLite, so the row is certain to survive. The secret must
  // survive with it: an own key still listed without its private half could no longer sign or
  // decrypt.
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON crypto_keys BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Status failed = remove_crypto_key(*db_, *vault_, "own");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(secret("own"), std::optional<std::string>("SECRET"));
  EXPECT_EQ(value("SELECT count(*) FROM crypto_keys"), "1");
}

TEST_F(KeyStoreTest, LookupsByFingerprintAndOwnVaultEntries) {
  CryptoKey a = key("a", kOpenPgp, true, "a@x.org", "2024-01-01T00:00:00+00:00", true);
  a.fingerprint = "abcdef";
  ASSERT_TRUE(save_crypto_key(*db_, a).ok());
  CryptoKey b = key("b", kOpenPgp, false, "b@x.org", "2024-01-01T00:00:00+00:00");
  b.fingerprint = "ABCDEF";
  ASSERT_TRUE(save_crypto_key(*db_, b).ok());
  // Neither row was given this spelling. Both were stored as ABCDEF and the query is folded the
  // same way, so own and contact rows are both found.
  Result<std::vector<CryptoKey>> found = find_crypto_keys_by_fingerprint(*db_, kOpenPgp, "AbCdEf");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "a");
  // The contact row b is left out. No secret was stored in this test, so the names are built from
  // the own rows and do not prove that a vault entry exists.
  EXPECT_EQ(own_key_vault_entries(*db_), std::vector<std::string>{"crypto_key:a"});
}

}  // namespace
}  // namespace corvane::crypto
