// The typed key commands below the command layer: a row that cannot be saved takes the
// vault entry it was written with, and the recipient check normalises its addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/key_caches.h"
#include "crypto/key_commands.h"
#include "crypto/openpgp_generate.h"
#include "crypto_fixture.h"
#include "mail/outgoing/addresses.h"
#include "support/gpg_home.h"

namespace corvane::crypto {
namespace {

using testing::KeyStoreTest;

TEST_F(KeyStoreTest, AFailedRowSaveLeavesNoPrivateKeyBehind) {
  exec("CREATE TRIGGER no_insert BEFORE INSERT ON crypto_keys BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Result<CryptoKey> generated = generate_pgp_key(*db_, *vault_, "A", "a@example.org", std::nullopt, runtime::system_clock());
  ASSERT_FALSE(generated.ok());
  EXPECT_EQ(generated.error().text(), "disk full");
  Result<GeneratedPgpKey> other = generate_openpgp_key("B", "b@example.org", std::nullopt, runtime::system_clock());
  ASSERT_TRUE(other.ok());
  Result<CryptoKey> imported =
      import_pgp_key(*db_, *vault_, other->secret_armored.view(), std::nullopt, std::nullopt, false, runtime::system_clock());
  ASSERT_FALSE(imported.ok());
  // No entry named crypto_key:* is left in the vault file.
  std::ifstream file(vault_->vault_file_path());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find("crypto_key:"), std::string::npos) << text.str();
}

TEST_F(KeyStoreTest, RecipientCheckNormalisesAndDeduplicates) {
  // A key gpg made: only a key that can encrypt counts.
  corvane::testing::GpgHome gpg;
  CryptoKey row = key("c", kOpenPgp, false, "Ä@x.org", "2024-01-01T00:00:00+00:00");
  row.public_material = gpg.export_public(gpg.make_key("Ä <ä@x.org>"));
  ASSERT_TRUE(save_crypto_key(*db_, row).ok());
  Result<RecipientCheck> check = check_recipient_keys(
      *db_, "nobody@x.org", mail::distinct_addresses({"\"Ä, Person\" <Ä@X.org>, ä@x.org", "ä@x.org;  "}),
      runtime::system_clock());
  ASSERT_TRUE(check.ok()) << check.error().text();
  ASSERT_EQ(check->recipients.size(), 1u);
  EXPECT_EQ(check->recipients[0].email, "ä@x.org");
  EXPECT_TRUE(check->recipients[0].has_pgp);
  EXPECT_FALSE(check->recipients[0].pgp_problem);
  EXPECT_TRUE(check->all_pgp);
  EXPECT_FALSE(check->all_smime);
  EXPECT_FALSE(check->own_pgp);

  // A stored key that does not read is no key to encrypt to, and the check says so.
  row.public_material = "PM";
  ASSERT_TRUE(save_crypto_key(*db_, row).ok());
  clear_crypto_key_caches();
  check = check_recipient_keys(*db_, "nobody@x.org", {"ä@x.org"}, runtime::system_clock());
  ASSERT_TRUE(check.ok());
  EXPECT_FALSE(check->recipients.at(0).has_pgp);
  EXPECT_EQ(check->recipients.at(0).pgp_problem, KeyProblem::kUnreadable);
  EXPECT_FALSE(check->all_pgp);
}

}  // namespace
}  // namespace corvane::crypto
