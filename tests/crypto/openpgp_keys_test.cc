// OpenPGP key import and the key checks, against keys that gpg makes in a private home:
// fingerprints as gpg shows them, own and contact rows, the refusal of protected secret
// keys, and the revocation and expiry verdicts of keys gpg revoked, let expire or
// extended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "crypto/openpgp_keys.h"
#include "support/gpg_home.h"

namespace corvane::crypto {
namespace {

using testing::GpgHome;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OpenPgpKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gpg_ = new GpgHome(); }
  static void TearDownTestSuite() {
    delete gpg_;
    gpg_ = nullptr;
  }
  static OpenPgpKey parsed(const std::string& armored) {
    Result<OpenPgpKey> k = read_armored_public_key(armored);
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().text());
    return k.ok() ? *k : OpenPgpKey{};
  }
  static GpgHome* gpg_;
};
GpgHome* OpenPgpKeys::gpg_ = nullptr;

TEST_F(OpenPgpKeys, PublicKeyBecomesAContactKeyWithGpgsFingerprint) {
  const std::string fpr = gpg_->make_key("Erika Muster <Erika@Example.ORG>");
  const std::string armored = gpg_->export_public(fpr);
  Result<ImportedPgpKey> imported = import_armored_key("\n\n" + armored + "\n", std::nullopt, "acc-1", runtime::system_clock());
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  const CryptoKey& k = imported->key;
  EXPECT_EQ(k.fingerprint, fpr);
  EXPECT_EQ(k.email, "erika@example.org");
  EXPECT_EQ(k.display_name, "Erika Muster");
  EXPECT_EQ(k.issuer, "OpenPGP Public Key");
  EXPECT_EQ(k.protocol, "openpgp");
  EXPECT_FALSE(k.is_own);
  EXPECT_FALSE(k.is_default);
  EXPECT_EQ(k.account_id, std::optional<std::string>("acc-1"));
  EXPECT_FALSE(k.not_after_utc.has_value());
  EXPECT_FALSE(imported->secret_armored.has_value());
  EXPECT_EQ(k.id.size(), 36u);
  EXPECT_TRUE(k.public_material.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
  // What we store reads back in gpg as the same key.
  GpgHome other;
  std::string path = other.write_file("k.asc", k.public_material);
  ASSERT_EQ(other.gpg({"--import", path}).exit_code, 0);
  EXPECT_NE(other.gpg({"--with-colons", "--list-keys", fpr}).out.find(fpr), std::string::npos);
}

TEST_F(OpenPgpKeys, UnprotectedSecretKeyBecomesAnOwnDefaultKey) {
  const std::string fpr = gpg_->make_key("Own <own@example.org>");
  const std::string secret = gpg_->export_secret(fpr);
  ASSERT_NE(secret.find("BEGIN PGP PRIVATE KEY BLOCK"), std::string::npos);
  Result<ImportedPgpKey> imported = import_armored_key("  \n" + secret + "\n\n", "  ", std::nullopt, runtime::system_clock());
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_TRUE(imported->key.is_own);
  EXPECT_TRUE(imported->key.is_default);
  EXPECT_EQ(imported->key.issuer, "OpenPGP (importiert)");
  EXPECT_EQ(imported->key.email, "own@example.org");
  EXPECT_EQ(imported->key.fingerprint, fpr);
  ASSERT_TRUE(imported->secret_armored.has_value());
  std::string trimmed = secret;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  EXPECT_EQ(imported->secret_armored->view(), trimmed);
  EXPECT_EQ(imported->key.public_material.find("PRIVATE"), std::string::npos);
}

TEST_F(OpenPgpKeys, PassphraseProtectedSecretKeyIsRefused) {
  const std::string fpr = gpg_->make_key("Locked <locked@example.org>", "0", "", "geheim123");
  const std::string secret = gpg_->export_secret(fpr, "geheim123");
  ASSERT_NE(secret.find("BEGIN PGP PRIVATE KEY BLOCK"), std::string::npos);
  Result<ImportedPgpKey> imported = import_armored_key(secret, std::nullopt, std::nullopt, runtime::system_clock());
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().text(),
            "OpenPGP Private Key ungültig: Der Schlüssel ist mit einer Passphrase geschützt. Bitte "
            "ohne Passphrase exportieren (z. B. gpg --export-secret-keys nach dem Entfernen der "
            "Passphrase).");
  EXPECT_EQ(imported.error().text().find("geheim123"), std::string::npos);
}

TEST_F(OpenPgpKeys, UnreadableTextsFailWithTheirBlockKind) {
  struct Case {
    std::string name, input, prefix;
  };
  const std::vector<Case> cases = {
      {"no armor", "just some text", "OpenPGP Public Key ungültig: "},
      {"empty", "", "OpenPGP Public Key ungültig: "},
      {"broken public block",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----",
       "OpenPGP Public Key ungültig: "},
      {"broken private block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nAAAA\n-----END PGP PRIVATE KEY BLOCK-----",
       "OpenPGP Private Key ungültig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImportedPgpKey> imported = import_armored_key(c.input, std::nullopt, std::nullopt, runtime::system_clock());
    ASSERT_FALSE(imported.ok());
    EXPECT_TRUE(imported.error().text().starts_with(c.prefix)) << imported.error().text();
  }
}

// gpg's armor carries a CRC-24 line; a key whose line does not match its data is refused.
TEST_F(OpenPgpKeys, ArmorChecksumIsCheckedWhenPresent) {
  const std::string fpr = gpg_->make_key("Sum <sum@example.org>");
  auto with_checksum = [](std::string armored, const std::string& replacement) {
    const std::size_t end = armored.find("\n-----END ");
    const std::size_t line = armored.rfind("\n=", end - 1);
    EXPECT_NE(line, std::string::npos) << armored;
    EXPECT_EQ(end - line, 6u) << armored;
    armored.replace(line + 1, end - line - 1, replacement);
    return armored;
  };
  const std::string pub = gpg_->export_public(fpr);
  const std::string sec = gpg_->export_secret(fpr);
  const std::string good_sum = pub.substr(pub.rfind("\n=", pub.find("\n-----END ") - 1) + 1, 5);
  const std::string bad_sum = good_sum == "=AAAA" ? "=BBBB" : "=AAAA";
  struct Case {
    std::string name, input, error;
  };
  const std::vector<Case> cases = {
      {"public, checksum as written", pub, ""},
      {"public, wrong checksum", with_checksum(pub, bad_sum),
       "OpenPGP Public Key ungültig: Prüfsumme der ASCII-Armierung stimmt nicht"},
      {"secret, wrong checksum", with_checksum(sec, bad_sum),
       "OpenPGP Private Key ungültig: Prüfsumme der ASCII-Armierung stimmt nicht"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImportedPgpKey> imported = import_armored_key(c.input, std::nullopt, std::nullopt, runtime::system_clock());
    ASSERT_EQ(imported.ok(), c.error.empty()) << (imported.ok() ? "" : imported.error().text());
    if (!imported.ok()) {
      EXPECT_EQ(imported.error().text(), c.error);
    }
  }
}

TEST_F(OpenPgpKeys, AddressAndNameComeFromTheFirstUserIdOrTheOverride) {
  struct Case {
    std::string name, user_id;
    std::optional<std::string> override_text;
    std::string want_email, want_name;
  };
  const std::vector<Case> cases = {
      {"name and address", "Max Mustermann <Max@Example.org>", std::nullopt, "max@example.org", "Max Mustermann"},
      {"only bracketed address", "<solo@example.org>", std::nullopt, "solo@example.org", "OpenPGP Kontakt"},
      {"bare address", "Bare@Example.org", std::nullopt, "bare@example.org", "OpenPGP Kontakt"},
      {"only a name", "Nur Ein Name", std::nullopt, "", "Nur Ein Name"},
      {"override replaces", "Max <max@example.org>", "  Other@Example.ORG ", "other@example.org", "Max"},
      {"blank override is ignored", "Max <max2@example.org>", "   ", "max2@example.org", "Max"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fpr = gpg_->make_key(c.user_id);
    std::optional<std::string_view> ov;
    if (c.override_text) ov = *c.override_text;
    Result<ImportedPgpKey> imported = import_armored_key(gpg_->export_public(fpr), ov, std::nullopt, runtime::system_clock());
    ASSERT_TRUE(imported.ok()) << imported.error().text();
    EXPECT_EQ(imported->key.email, c.want_email);
    EXPECT_EQ(imported->key.display_name, c.want_name);
  }
}

TEST(SplitUserId, TakesTheFirstUserId) {
  struct Case {
    std::string name;
    std::vector<std::string> uids;
    std::optional<std::string> want_name, want_addr;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt},
      {"both", {"  Jörg Ä <JÖRG@Ä.de> ", "x <y@z>"}, "Jörg Ä", "jörg@ä.de"},
      {"empty brackets", {"Name <>"}, "Name", std::nullopt},
      {"reversed brackets with at", {"a>b<c@d"}, std::nullopt, "a>b<c@d"},
      {"blank", {"   "}, "", std::nullopt},
      {"invalid utf-8 replaced", {"N\xff <a@b>"}, "N\xEF\xBF\xBD", "a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [name, addr] = split_user_id(c.uids);
    EXPECT_EQ(name, c.want_name);
    EXPECT_EQ(addr, c.want_addr);
  }
}

TEST(KeyHasEmail, ComparesTheBracketedOrWholeUserId) {
  struct Case {
    std::string name;
    std::vector<std::string> uids;
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"bracketed, case and blanks", {"A < A@Example.org >"}, " a@example.ORG ", true},
      {"bare address", {"a@example.org"}, "a@example.org", true},
      {"second user id", {"X <x@example.org>", "A <a@example.org>"}, "a@example.org", true},
      {"reversed brackets", {"a@example.org> <"}, "a@example.org", false},
      {"empty address", {"a@example.org"}, "  ", false},
      {"no user ids", {}, "a@example.org", false},
      {"non-ASCII case is not folded", {"<Ä@example.org>"}, "ä@example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_has_email(c.uids, c.address), c.want);
  }
}

// Keys gpg made, revoked, let expire and extended, with the verdicts they must get.
TEST_F(OpenPgpKeys, RevocationAndExpiryVerdicts) {
  // One of two user ids revoked.
  const std::string one = gpg_->make_key("One <one@example.org>");
  ASSERT_EQ(gpg_->gpg({"--quick-add-uid", one, "Second <second@example.org>"}).exit_code, 0);
  const std::string secret_base = gpg_->export_secret(one);
  ASSERT_EQ(gpg_->gpg({"--quick-revoke-uid", one, "Second <second@example.org>"}).exit_code, 0);
  const std::string one_revoked = gpg_->export_public(one);
  // Both user ids revoked: gpg keeps the last valid one, so the other revocation is made
  // in another home and the two exports are merged there.
  GpgHome other;
  ASSERT_EQ(other.gpg({"--import", other.write_file("sec.asc", secret_base)}).exit_code, 0);
  ASSERT_EQ(other.gpg({"--quick-revoke-uid", one, "One <one@example.org>"}).exit_code, 0);
  ASSERT_EQ(other.gpg({"--import", other.write_file("rev.asc", one_revoked)}).exit_code, 0);
  const std::string both_revoked = other.export_public(one);

  // The whole key revoked with the certificate gpg stored at generation.
  const std::string revoked = gpg_->make_key("Revoked <revoked@example.org>");
  std::string cert = read_text(gpg_->home() + "/openpgp-revocs.d/" + revoked + ".rev");
  std::size_t colon = cert.find(":-----BEGIN");
  ASSERT_NE(colon, std::string::npos);
  cert.erase(colon, 1);
  ASSERT_EQ(gpg_->gpg({"--import", gpg_->write_file("r.rev", cert)}).exit_code, 0);

  const std::string forever = gpg_->make_key("Forever <forever@example.org>", "0");
  const std::string expired = gpg_->make_key("Expired <expired@example.org>", "1y", "20241001T000000");
  const std::string extended = gpg_->make_key("Extended <extended@example.org>", "1y", "20241001T000000");
  ASSERT_EQ(gpg_->gpg({"--quick-set-expire", extended, "0"}).exit_code, 0);
  ASSERT_EQ(gpg_->gpg({"--quick-set-expire", extended, "0", "*"}).exit_code, 0);
  const std::string extended_text = gpg_->export_public(extended);
  // The extended key still carries its older self-signature with the one-year expiry.
  ASSERT_NE(gpg_->list_packets(extended_text).find("key expires after"), std::string::npos);

  struct Case {
    std::string name, armored;
    bool want_revoked, want_expired;
  };
  const std::vector<Case> cases = {
      {"one of two user ids revoked", one_revoked, false, false},
      {"both user ids revoked", both_revoked, true, false},
      {"key revoked", gpg_->export_public(revoked), true, false},
      {"no expiry", gpg_->export_public(forever), false, false},
      {"expired", gpg_->export_public(expired), false, true},
      {"expiry extended", extended_text, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenPgpKey k = parsed(c.armored);
    EXPECT_EQ(key_is_revoked(k), c.want_revoked);
    EXPECT_EQ(key_is_expired(k, static_cast<std::int64_t>(runtime::wall_seconds(runtime::system_clock()))),
              c.want_expired);
    EXPECT_TRUE(key_fully_self_verifies(k));
    // Import makes no such check.
    EXPECT_TRUE(import_armored_key(c.armored, std::nullopt, std::nullopt, runtime::system_clock()).ok());
  }
  // Before its end the expired key was not expired yet.
  EXPECT_FALSE(key_is_expired(parsed(gpg_->export_public(expired)), 1727740800 + 86400));
}

TEST_F(OpenPgpKeys, CertificationsByOtherKeysFailTheSelfVerification) {
  const std::string signer = gpg_->make_key("Signer <signer@example.org>");
  const std::string signee = gpg_->make_key("Signee <signee@example.org>");
  EXPECT_TRUE(key_fully_self_verifies(parsed(gpg_->export_public(signee))));
  ASSERT_EQ(gpg_->gpg({"--default-key", signer, "--quick-sign-key", signee}).exit_code, 0);
  OpenPgpKey signed_key = parsed(gpg_->export_public(signee));
  EXPECT_FALSE(key_fully_self_verifies(signed_key));
  EXPECT_FALSE(key_is_revoked(signed_key));
}

}  // namespace
}  // namespace corvane::crypto

namespace corvane::crypto {
namespace {

// RNP's parsers print their diagnostics to the C stream stderr; they must reach our
// logger, not the terminal.
TEST(OpenPgpLibraryLog, DiagnosticsStayOffStandardError) {
  route_openpgp_library_log();
  corvane::testing::TempDir dir;
  const std::string path = (dir / "stderr.txt").string();
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  Result<ImportedPgpKey> bad = import_armored_key(
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----", std::nullopt,
      std::nullopt, runtime::system_clock());
  std::fprintf(stderr, "other line\n");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(read_text(path), "other line\n");
}

}  // namespace
}  // namespace corvane::crypto
