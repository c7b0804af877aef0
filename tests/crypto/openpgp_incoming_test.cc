// Incoming OpenPGP over messages made by gpg: PGP/MIME and inline encryption to own keys,
// sign-then-encrypt, detached PGP/MIME signatures (CRLF and LF transport, extra parts,
// revoked, expired and subkey signers), cleartext signatures with dash-escaping, and the
// refusals (no integrity protection, not encrypted, unreadable, compression bomb).
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "core/encoding.h"
#include "crypto/key_caches.h"
#include "crypto/openpgp_incoming.h"
#include "crypto/openpgp_keys.h"
#include "crypto_fixture.h"
#include "mail/crypto_analysis.h"
#include "support/gpg_home.h"

namespace corvane::crypto {
namespace {

using corvane::testing::GpgHome;

const std::string kEntity = "Content-Type: text/plain; charset=utf-8\r\n\r\nTreffen um 10 Uhr.\r\n";

struct Keys {
  GpgHome gpg;
  std::string alice, bob, carol, subsigner, revoked, expired, locked;
  std::string revoked_public;  // exported after its revocation
  std::string sub_fpr;         // the signing subkey of `subsigner`
};

class OpenPgpIncomingTest : public testing::KeyStoreTest {
 protected:
  static void SetUpTestSuite() {
    k_ = new Keys();
    GpgHome& g = k_->gpg;
    k_->alice = g.make_key("Alice <alice@example.org>");
    k_->bob = g.make_key("Bob <bob@example.org>");
    k_->carol = g.make_key("Carol <carol@example.org>");
    k_->locked = g.make_key("Locked <locked@example.org>", "0", "", "geheim");
    k_->expired = g.make_key("Old <old@example.org>", "2d", "20200101T000000");
    // Made (and its revocation certificate dated) long before it signs: a signature in
    // the same second as the revocation would still count as made before it.
    k_->revoked = g.make_key("Gone <gone@example.org>", "0", "20240101T000000");
    k_->subsigner = g.make_key("Sub <sub@example.org>");
    auto added = g.gpg({"--quick-add-key", k_->subsigner, "ed25519", "sign", "0"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    auto listed = g.gpg({"--with-colons", "--list-keys", k_->subsigner});
    std::string last_fpr;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fpr:", 0) == 0) last_fpr = line.substr(12, line.size() - 13);
    }
    k_->sub_fpr = last_fpr;
  }
  static void TearDownTestSuite() {
    delete k_;
    k_ = nullptr;
  }
  void SetUp() override {
    KeyStoreTest::SetUp();
    clear_crypto_key_caches();
  }

  std::string store_public(const std::string& armored, const std::string& id) {
    Result<ImportedPgpKey> key = import_armored_key(armored, std::nullopt, std::nullopt, runtime::system_clock());
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().text());
    key->key.id = id;
    EXPECT_TRUE(save_crypto_key(*db_, key->key).ok());
    return key->key.fingerprint;
  }
  void store_contact(const std::string& fpr) { store_public(k_->gpg.export_public(fpr), fpr + "-row"); }
  // An own row whose vault entry holds the armored secret key.
  void store_own(const std::string& fpr, const std::string& created = "2026-01-01T00:00:00+00:00",
                 bool with_secret = true, const std::string& passphrase = "") {
    Result<ImportedPgpKey> key = import_armored_key(k_->gpg.export_public(fpr), std::nullopt, std::nullopt, runtime::system_clock());
    ASSERT_TRUE(key.ok());
    key->key.id = fpr + "-own";
    key->key.is_own = true;
    key->key.is_default = true;
    key->key.created_at_utc = created;
    ASSERT_TRUE(save_crypto_key(*db_, key->key).ok());
    if (with_secret) {
      ASSERT_TRUE(storage::vault_set_secret(*vault_, key_vault_entry(key->key.id),
                                            k_->gpg.export_secret(fpr, passphrase)).ok());
    }
  }

  std::string gpg_out(const std::vector<std::string>& args, const std::string& input,
                      const std::string& faked_time = "") {
    const std::string in = k_->gpg.write_file("input", input);
    std::vector<std::string> a = {"--trust-model", "always", "--armor", "--output", "-"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(in);
    auto out = k_->gpg.gpg(a, faked_time);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }
  std::string encrypt_to(const std::vector<std::string>& fprs, const std::string& input,
                         std::vector<std::string> extra = {}) {
    for (const std::string& f : fprs) extra.insert(extra.end(), {"--recipient", f});
    extra.push_back("--encrypt");
    return gpg_out(extra, input);
  }
  static std::string pgp_mime(const std::string& armored) {
    return "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
           "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--e\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + armored + "\r\n--e--\r\n";
  }
  std::string signed_mime(const std::string& part1, const std::string& signer) {
    const std::string sig = gpg_out({"--local-user", signer, "--detach-sign"}, part1);
    return "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
           "boundary=\"s\"\r\n\r\n--s\r\n" + part1 + "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" +
           sig + "\r\n--s--\r\n";
  }
  std::optional<mail::CryptoAnalysis> analyze(const std::string& from, const std::string& message) {
    return mail::analyze_message_crypto("From: " + from + "\r\n" + message, *db_, *vault_, runtime::system_clock());
  }
  static Keys* k_;
};
Keys* OpenPgpIncomingTest::k_ = nullptr;

constexpr const char* kDecrypted = "Lokal mit OpenPGP (MDC-geschützt) entschlüsselt";
constexpr const char* kNoKey = "OpenPGP-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";

TEST_F(OpenPgpIncomingTest, DecryptionKeysAndOrder) {
  store_own(k_->bob);
  std::optional<mail::CryptoAnalysis> a = analyze("alice@example.org", pgp_mime(encrypt_to({k_->bob}, kEntity)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.protocol, "openpgp");
  EXPECT_EQ(a->info.signature_status, "none");
  EXPECT_EQ(a->info.detail, kDecrypted);
  EXPECT_TRUE(a->info.encrypted);
  EXPECT_TRUE(a->info.decrypted);
  EXPECT_FALSE(a->info.is_signed);
  EXPECT_FALSE(a->info.block_remote_images);
  EXPECT_EQ(a->inner_mime, kEntity);

  // Only a contact key is a recipient: no own key decrypts.
  store_contact(k_->alice);
  a = analyze("x@example.org", pgp_mime(encrypt_to({k_->alice}, kEntity)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, kNoKey);
  EXPECT_EQ(a->info.signature_status, "none");
  EXPECT_FALSE(a->info.decrypted);

  // Two own recipients; the first in key order has no vault entry, the second decrypts.
  store_own(k_->carol, "2026-06-01T00:00:00+00:00", /*with_secret=*/false);
  a = analyze("x@example.org", pgp_mime(encrypt_to({k_->carol, k_->bob}, kEntity)));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->info.decrypted);

  // A passphrase-protected secret cannot be used.
  store_own(k_->locked, "2026-01-01T00:00:00+00:00", true, "geheim");
  a = analyze("x@example.org", pgp_mime(encrypt_to({k_->locked}, kEntity)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, kNoKey);
}

TEST_F(OpenPgpIncomingTest, SignedThenEncrypted) {
  store_own(k_->bob);
  store_contact(k_->alice);
  const std::string msg = encrypt_to({k_->bob}, kEntity, {"--local-user", k_->alice, "--sign"});
  std::optional<mail::CryptoAnalysis> a = analyze("Alice <alice@example.org>", pgp_mime(msg));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "valid");
  EXPECT_EQ(a->info.detail, "Lokal mit OpenPGP entschlüsselt und Signatur verifiziert");
  EXPECT_TRUE(a->info.is_signed);
  EXPECT_EQ(a->info.signer_email, "alice@example.org");
  EXPECT_EQ(a->info.signer_name, "Alice");
  a = analyze("mallory@example.org", pgp_mime(msg));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "untrusted");
  EXPECT_EQ(a->info.detail,
            "OpenPGP entschlüsselt, aber Signatur-Absender (alice@example.org) stimmt nicht mit From-Header "
            "überein.");
  // The signer's key is not stored.
  exec("DELETE FROM crypto_keys WHERE is_own = 0");
  clear_crypto_key_caches();
  a = analyze("alice@example.org", pgp_mime(msg));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "unknown_key");
  EXPECT_EQ(a->info.detail, kDecrypted);
  EXPECT_TRUE(a->info.decrypted);

  // PGP/MIME signed inside the encryption: the signed part is the inner content.
  store_contact(k_->alice);
  const std::string inner = signed_mime(kEntity, k_->alice);
  a = analyze("alice@example.org", pgp_mime(encrypt_to({k_->bob}, inner)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "valid");
  EXPECT_EQ(a->info.detail, "Gültige OpenPGP-Signatur lokal verifiziert");
  EXPECT_TRUE(a->info.encrypted);
  EXPECT_TRUE(a->info.decrypted);
  EXPECT_EQ(a->inner_mime, kEntity);
}

TEST_F(OpenPgpIncomingTest, InlineEncryptedPlainText) {
  store_own(k_->bob);
  // Plain text whose first line looks like a header stays text.
  const std::string text = "Betreff: Angebot\nHallo Bob,\ndas Angebot steht.\n";
  std::optional<mail::CryptoAnalysis> a =
      analyze("x@example.org", "Content-Type: text/plain\r\n\r\n" + encrypt_to({k_->bob}, text));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->info.decrypted);
  EXPECT_EQ(a->inner_mime, "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text);
  // A decrypted MIME entity is handed on as it is.
  a = analyze("x@example.org", "\r\n" + encrypt_to({k_->bob}, kEntity));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->inner_mime, kEntity);
  // Under text/html the body is not examined.
  EXPECT_FALSE(analyze("x@example.org", "Content-Type: text/html\r\n\r\n" + encrypt_to({k_->bob}, text)));
}

std::string armor(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xB704CE;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  const std::uint8_t c[3] = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                             static_cast<std::uint8_t>(crc)};
  return "-----BEGIN PGP MESSAGE-----\n\n" + base64_encode(data) + "\n=" +
         base64_encode(std::span<const std::uint8_t>(c, 3)) + "\n-----END PGP MESSAGE-----";
}

TEST_F(OpenPgpIncomingTest, RefusalsBeforeAndAfterDecryption) {
  store_own(k_->bob);
  // A session key followed by data without integrity protection (packet tag 9).
  std::vector<std::uint8_t> tag9 = {0xC3, 0x04, 0x04, 0x09, 0x00, 0x00};  // SKESK v4, AES-256, simple S2K
  tag9.insert(tag9.end(), {0xC9, 0x20});
  for (int i = 0; i < 32; ++i) tag9.push_back(static_cast<std::uint8_t>(i * 7));
  std::string bad_crc = armor({0xC9, 0x01, 0x00});
  bad_crc.replace(bad_crc.find("\n=") + 2, 4, "AAAA");
  struct Case {
    const char* name;
    std::string armored;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"tag 9", armor(tag9), "Unsichere OpenPGP-Nachricht ohne MDC-Integritätsschutz abgelehnt (EFAIL-Schutz)."},
      {"signed only", gpg_out({"--local-user", k_->bob, "--sign"}, "x"),
       "OpenPGP-Block enthält kein verschlüsseltes Paket."},
      {"bad checksum", bad_crc, "OpenPGP-Nachricht konnte nicht geparst werden."},
      {"truncated packet", armor({0xC1, 0x40, 0x03}), "OpenPGP-Nachricht konnte nicht geparst werden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<mail::CryptoAnalysis> a = analyze("x@example.org", pgp_mime(c.armored));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->info.signature_status, "invalid");
    EXPECT_EQ(a->info.detail, c.detail);
    EXPECT_TRUE(a->info.encrypted);
    EXPECT_FALSE(a->info.decrypted);
    EXPECT_FALSE(a->info.block_remote_images);
  }

  // 30 MiB of zeros compress to a few kilobytes; the output stops at 25 MiB.
  const std::string bomb = encrypt_to({k_->bob}, std::string(30 * 1024 * 1024, '\0'), {"--compress-level", "9"});
  std::optional<mail::CryptoAnalysis> a = analyze("x@example.org", pgp_mime(bomb));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, "OpenPGP-Nachricht überschreitet das Dekomprimierungslimit (25 MiB).");
  EXPECT_TRUE(a->info.block_remote_images);
  EXPECT_FALSE(a->info.decrypted);
  EXPECT_FALSE(a->inner_mime);
}

TEST_F(OpenPgpIncomingTest, PgpMimeStructure) {
  std::optional<mail::CryptoAnalysis> a = analyze(
      "x@example.org",
      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e\r\n\r\n"
      "--e\r\nVersion: 1\r\n--e\r\nA\r\n--e\r\nB\r\n--e--\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, "Ungültige PGP/MIME-Struktur (EFAIL-Schutz: exakt 2 MIME-Teile erforderlich).");
  a = analyze("x@example.org",
              "Content-Type: MULTIPART/ENCRYPTED;\r\n PROTOCOL=\"APPLICATION/PGP-ENCRYPTED\"; boundary=e\r\n\r\n"
              "--e\r\nVersion: 1\r\n--e\r\nContent-Transfer-Encoding: base64\r\n\r\nLS0tLS1CRUdJTg==\r\n--e--\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, "OpenPGP-Nachrichtenteil ist fehlerhaft formatiert.");
  EXPECT_FALSE(analyze("x@example.org",
                       "Content-Type: multipart/encrypted; boundary=e\r\n\r\n--e\r\nA\r\n--e\r\nB\r\n--e--\r\n"));
}

TEST_F(OpenPgpIncomingTest, DetachedSignatureVerdicts) {
  GpgHome& g = k_->gpg;
  const std::string good = signed_mime(kEntity, k_->alice);
  std::string tampered = good;
  tampered.replace(tampered.find("10 Uhr"), 6, "11 Uhr");
  std::string lf;
  for (char c : good) {
    if (c != '\r') lf += c;
  }
  std::string third = good;
  third.insert(third.find("--s--"), "--s\r\nContent-Type: text/plain\r\n\r\nangehängt\r\n");
  // A "boundary=" inside the quoted protocol value is no boundary.
  std::string inner_boundary = good;
  const std::string protocol = "protocol=\"application/pgp-signature\"";
  inner_boundary.replace(inner_boundary.find(protocol), protocol.size(),
                         "protocol=\"application/pgp-signature; boundary=AAA\"");
  const std::string by_sub = signed_mime(kEntity, k_->sub_fpr + "!");
  const std::string by_revoked = signed_mime(kEntity, k_->revoked);
  const std::string encrypted_by_revoked =
      gpg_out({"--local-user", k_->revoked, "--recipient", k_->alice, "--sign", "--encrypt"}, kEntity);
  const std::string by_expired = [&] {
    const std::string sig = gpg_out({"--local-user", k_->expired, "--detach-sign"}, kEntity, "20200101T120000");
    return "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\n" +
           kEntity + "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" + sig + "\r\n--s--\r\n";
  }();
  // The revocation certificate gpg wrote when it made the key, imported afterwards.
  std::string rev = g.gpg({"--armor", "--export", k_->revoked}).out;
  {
    std::ifstream in(g.home() + "/openpgp-revocs.d/" + k_->revoked + ".rev");
    std::stringstream s;
    s << in.rdbuf();
    std::string cert = s.str();
    cert = cert.substr(cert.find(":-----BEGIN") + 1);
    const std::string file = g.write_file("rev.asc", cert);
    ASSERT_EQ(g.gpg({"--import", file}).exit_code, 0);
    k_->revoked_public = g.export_public(k_->revoked);
  }

  struct Case {
    const char* name;
    std::string from;
    std::string message;
    std::string status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"valid", "alice@example.org", good, "valid", "Gültige OpenPGP-Signatur lokal verifiziert"},
      {"LF transport", "alice@example.org", lf, "valid", "Gültige OpenPGP-Signatur lokal verifiziert"},
      {"other sender", "bob@example.org", good, "untrusted",
       "OpenPGP-Signatur kryptografisch gültig, aber Absender stimmt nicht mit From-Header überein."},
      {"no single sender", "alice@example.org, bob@example.org", good, "untrusted",
       "OpenPGP-Signatur kryptografisch gültig, aber Absender stimmt nicht mit From-Header überein."},
      {"group of one", "Team: Alice <ALICE@example.org>;", good, "valid", "Gültige OpenPGP-Signatur lokal verifiziert"},
      {"empty group", "Team:;", good, "untrusted",
       "OpenPGP-Signatur kryptografisch gültig, aber Absender stimmt nicht mit From-Header überein."},
      {"tampered", "alice@example.org", tampered, "invalid",
       "WARNUNG: OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!)."},
      {"signing subkey", "sub@example.org", by_sub, "valid", "Gültige OpenPGP-Signatur lokal verifiziert"},
      {"boundary= in the protocol value", "alice@example.org", inner_boundary, "valid",
       "Gültige OpenPGP-Signatur lokal verifiziert"},
      {"expired key", "old@example.org", by_expired, "untrusted",
       "OpenPGP-Signatur kryptografisch gültig, aber Schlüssel abgelaufen."},
      {"unknown key", "carol@example.org", signed_mime(kEntity, k_->carol), "unknown_key",
       "OpenPGP-signiert (öffentlicher Schlüssel des Absenders noch nicht im Schlüsselbund)."},
      {"third part", "alice@example.org", third, "invalid",
       "Ungültige multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt)."},
  };
  store_contact(k_->alice);
  store_contact(k_->subsigner);
  store_contact(k_->expired);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<mail::CryptoAnalysis> a = analyze(c.from, c.message);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->info.signature_status, c.status);
    EXPECT_EQ(a->info.detail, c.detail);
    EXPECT_TRUE(a->info.is_signed);
    EXPECT_FALSE(a->info.encrypted);
    EXPECT_EQ(a->info.signer_email.has_value(), c.status == "valid" || c.status == "untrusted");
    EXPECT_EQ(a->inner_mime.has_value(), std::string(c.name) != "third part");
  }

  // A signer whose key was revoked before it signed: a good signature gets the revoked
  // verdict with the signer named; a changed one stays a changed message.
  store_public(k_->revoked_public, "revoked-row");
  store_own(k_->alice);
  std::string revoked_tampered = by_revoked;
  revoked_tampered.replace(revoked_tampered.find("10 Uhr"), 6, "11 Uhr");
  const std::vector<Case> revoked_cases = {
      {"revoked signer", "gone@example.org", by_revoked, "untrusted",
       "OpenPGP-Signatur kryptografisch gültig, aber Schlüssel wurde widerrufen!"},
      {"revoked signer, changed text", "gone@example.org", revoked_tampered, "invalid",
       "WARNUNG: OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!)."},
      {"revoked signer inside encryption", "gone@example.org", pgp_mime(encrypted_by_revoked), "untrusted",
       "OpenPGP entschlüsselt, aber Signaturschlüssel wurde widerrufen!"},
  };
  for (const Case& c : revoked_cases) {
    SCOPED_TRACE(c.name);
    std::optional<mail::CryptoAnalysis> a = analyze(c.from, c.message);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->info.signature_status, c.status);
    EXPECT_EQ(a->info.detail, c.detail);
    EXPECT_EQ(a->info.signer_email.value_or(""), c.status == "untrusted" ? "gone@example.org" : "");
  }
}

// The stored keys are read and indexed once per key-list generation; each signer, a
// primary key or a signing subkey, is found by the key id its signature names.
TEST_F(OpenPgpIncomingTest, StoredKeysAreIndexedOncePerKeyListGeneration) {
  for (const std::string& fpr : {k_->alice, k_->bob, k_->carol, k_->subsigner, k_->expired}) store_contact(fpr);
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"alice@example.org", signed_mime(kEntity, k_->alice)},
      {"carol@example.org", signed_mime(kEntity, k_->carol)},
      {"sub@example.org", signed_mime(kEntity, k_->sub_fpr + "!")}};
  const std::size_t before = openpgp_key_index_builds();
  for (int round = 0; round < 3; ++round) {
    for (const auto& [from, message] : messages) {
      SCOPED_TRACE(from);
      std::optional<mail::CryptoAnalysis> a = analyze(from, message);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->info.signature_status, "valid");
      EXPECT_EQ(a->info.signer_email, from);
    }
  }
  EXPECT_EQ(openpgp_key_index_builds(), before + 1);
  // Removing a key is a new generation, seen by the next message.
  ASSERT_TRUE(remove_crypto_key(*db_, *vault_, k_->carol + "-row").ok());
  std::optional<mail::CryptoAnalysis> a = analyze("carol@example.org", messages[1].second);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "unknown_key");
  EXPECT_EQ(openpgp_key_index_builds(), before + 2);
}

TEST_F(OpenPgpIncomingTest, CleartextSignatures) {
  store_contact(k_->alice);
  const std::string text = "Hallo,\n- Punkt eins\n-----\nGruß   \n";
  const std::string signed_text = gpg_out({"--local-user", k_->alice, "--clearsign"}, text);
  ASSERT_NE(signed_text.find("- - Punkt eins"), std::string::npos);
  std::optional<mail::CryptoAnalysis> a = analyze("alice@example.org", "Content-Type: text/plain\r\n\r\n" + signed_text);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "valid");
  EXPECT_EQ(a->info.detail, "Gültige Inline-OpenPGP-Signatur verifiziert");
  ASSERT_TRUE(a->inner_mime);
  // The cleartext exactly as carried: dash-escapes kept, no signature block.
  EXPECT_TRUE(a->inner_mime->starts_with("Content-Type: text/plain; charset=utf-8\r\n\r\nHallo,\n- - Punkt eins\n- -----\nGru"));
  EXPECT_EQ(a->inner_mime->find("BEGIN PGP SIGNATURE"), std::string::npos);

  a = analyze("bob@example.org", "\r\n" + signed_text);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, "Inline-OpenPGP-Signatur gültig, aber Absender stimmt nicht mit From-Header überein.");

  std::string changed = signed_text;
  changed.replace(changed.find("Hallo"), 5, "Hello");
  a = analyze("alice@example.org", "\r\n" + changed);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "invalid");
  EXPECT_EQ(a->info.detail, "WARNUNG: Inline-OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!).");

  exec("DELETE FROM crypto_keys");
  clear_crypto_key_caches();
  a = analyze("alice@example.org", "\r\n" + signed_text);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "unknown_key");
  EXPECT_EQ(a->info.detail, "Inline-OpenPGP-signiert (Absender-Schlüssel noch nicht im Schlüsselbund).");

  // An unknown "Hash:" value: not a cleartext-signed message at all.
  std::string odd = signed_text;
  const std::size_t h = odd.find("Hash: ");
  odd.replace(h, odd.find('\n', h) - h, "Hash: WHIRLPOOL9");
  EXPECT_FALSE(analyze("alice@example.org", "\r\n" + odd));
}

}  // namespace
}  // namespace corvane::crypto
