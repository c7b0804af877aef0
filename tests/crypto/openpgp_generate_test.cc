// Generated OpenPGP keys as gpg reads them: algorithms, key flags, preferences, no expiry,
// no protection, one user id; and the row built for them.
#include <gtest/gtest.h>

#include "crypto/openpgp_generate.h"
#include "crypto/openpgp_keys.h"
#include "runtime/clock.h"
#include "support/gpg_home.h"

namespace corvane::crypto {
namespace {

using testing::GpgHome;

TEST(OpenPgpGenerate, GpgSeesTheKeyWeAskedFor) {
  runtime::ManualClock clock;  // the row's creation time is the clock's: 2024-01-01
  Result<GeneratedPgpKey> made =
      generate_openpgp_key("  Erika Muster ", "  Erika@Example.ORG ", "acc-1", clock);
  ASSERT_TRUE(made.ok()) << made.error().text();
  const CryptoKey& k = made->key;
  EXPECT_EQ(k.created_at_utc, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(k.email, "erika@example.org");
  EXPECT_EQ(k.display_name, "Erika Muster");
  EXPECT_EQ(k.issuer, "Ed25519 / Curve25519 (lokal erzeugt)");
  EXPECT_TRUE(k.is_own);
  EXPECT_TRUE(k.is_default);
  EXPECT_EQ(k.account_id, std::optional<std::string>("acc-1"));
  EXPECT_FALSE(k.not_after_utc.has_value());
  ASSERT_EQ(k.fingerprint.size(), 40u);
  EXPECT_EQ(k.fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(k.public_material.find("PRIVATE"), std::string::npos);

  GpgHome gpg;
  const std::string pub = gpg.list_packets(k.public_material);
  // Primary: EdDSA (22), version 4; subkey: ECDH (18) over Curve25519.
  EXPECT_NE(pub.find(":public key packet:\n\tversion 4, algo 22"), std::string::npos) << pub;
  EXPECT_NE(pub.find(":public sub key packet:\n\tversion 4, algo 18"), std::string::npos) << pub;
  EXPECT_NE(pub.find(":user ID packet: \"Erika Muster <erika@example.org>\""), std::string::npos) << pub;
  // Key flags: 0x03 (certify, sign) on the user id's self-signature, 0x0C (encrypt) on the binding.
  EXPECT_NE(pub.find("key flags: 03"), std::string::npos) << pub;
  EXPECT_NE(pub.find("key flags: 0C"), std::string::npos) << pub;
  EXPECT_NE(pub.find("pref-sym-algos: 9 7)"), std::string::npos) << pub;
  EXPECT_NE(pub.find("pref-hash-algos: 8 10)"), std::string::npos) << pub;
  // RNP writes its default compression preferences whenever none are given.
  EXPECT_EQ(pub.find("pref-aead-algos"), std::string::npos) << pub;
  EXPECT_EQ(pub.find("key expires after"), std::string::npos) << pub;
  EXPECT_EQ(pub.find(":user ID packet:"), pub.rfind(":user ID packet:"));

  // The secret reads back unprotected with one user id and one encryption subkey.
  const std::string sec = gpg.list_packets(std::string(made->secret_armored.view()));
  EXPECT_NE(sec.find(":secret key packet:"), std::string::npos);
  EXPECT_NE(sec.find(":secret sub key packet:"), std::string::npos);
  EXPECT_NE(sec.find("checksum:"), std::string::npos) << sec;  // plain secret material
  EXPECT_EQ(sec.find("protect"), std::string::npos) << sec;
  std::string path = gpg.write_file("sec.asc", std::string(made->secret_armored.view()));
  ASSERT_EQ(gpg.gpg({"--import", path}).exit_code, 0);
  const std::string listed = gpg.gpg({"--with-colons", "--list-secret-keys", k.fingerprint}).out;
  EXPECT_NE(listed.find("fpr:::::::::" + k.fingerprint + ":"), std::string::npos) << listed;

  // The stored public key is the key we fingerprinted.
  Result<OpenPgpKey> parsed = read_armored_public_key(k.public_material);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->fingerprint, k.fingerprint);
  EXPECT_FALSE(key_is_expired(*parsed, static_cast<std::int64_t>(runtime::wall_seconds(clock))));
  EXPECT_TRUE(key_fully_self_verifies(*parsed));
}

TEST(OpenPgpGenerate, AddressAndNameRules) {
  struct Case {
    std::string name, display, email;
    bool ok;
    std::string want_name;
  };
  const std::vector<Case> cases = {
      {"blank name takes the address", "   ", " Max@Example.org ", true, "max@example.org"},
      {"name case kept", " Max MUSTER ", "max@example.org", true, "Max MUSTER"},
      {"no at sign", "Max", "max.example.org", false, ""},
      {"blank address", "Max", "   ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<GeneratedPgpKey> made = generate_openpgp_key(c.display, c.email, std::nullopt, runtime::system_clock());
    ASSERT_EQ(made.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.error().text(), "Bitte eine gültige E-Mail-Adresse für den OpenPGP-Schlüssel angeben.");
      continue;
    }
    EXPECT_EQ(made->key.display_name, c.want_name);
    Result<OpenPgpKey> parsed = read_armored_public_key(made->key.public_material);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->user_ids.size(), 1u);
    EXPECT_EQ(parsed->user_ids[0], c.want_name + " <" + made->key.email + ">");
  }
}

}  // namespace
}  // namespace corvane::crypto
