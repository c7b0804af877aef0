// Incoming S/MIME over messages made by the openssl CLI: detached and opaque signatures
// (DER and streamed BER, with and without signed attributes, SHA-1, EC, wrong EKU, past
// validity), EnvelopedData with PKCS#1 v1.5 and OAEP key transport, AES-128/256, 3DES
// and AES-192, signed-then-encrypted and five nested layers, through analyze_message_crypto.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <chrono>

#include "core/encoding.h"
#include "crypto/key_caches.h"
#include "crypto/key_commands.h"
#include "crypto/smime_incoming.h"
#include "crypto_fixture.h"
#include "mail/crypto_analysis.h"
#include "runtime/clock.h"
#include "smime_fixtures.h"

namespace corvane::crypto {
namespace {

using testing::OpensslMaker;

// An entity with its own header block and CRLF line ends, so it can be signed or encrypted as it
// stands. The tests look for pieces of it afterwards: "bis morgen" is what the tampered case
// edits, and "Hallo Bob" shows that a decryption gave back the text.
const std::string kBody = "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo Bob,\r\nbis morgen.\r\n";

// Certificates and keys are made once for the suite and only read afterwards, while the database
// and vault come from the base fixture. A test therefore starts with no stored key of its own and
// names the ones it needs through store().
class SmimeIncomingTest : public testing::KeyStoreTest {
 protected:
  static void SetUpTestSuite() {
    maker_ = new OpensslMaker();
    const std::string eku = "extendedKeyUsage=emailProtection";
    maker_->cert("alice", "alice@example.org", {eku, "subjectAltName=email:alice@example.org"});
    maker_->cert("server", "srv@example.org", {"extendedKeyUsage=serverAuth"});
    // The curve parameters must be on disk before the next call, because its "ec:" argument names
    // this file.
    maker_->run({"ecparam", "-name", "prime256v1", "-out", maker_->path("ecparam")});
    maker_->cert("ec", "ec@example.org", {eku}, "ec:" + maker_->path("ecparam"));
    maker_->expired_cert("old", "old@example.org");
    maker_->cert("bob", "bob@example.org", {eku});
    maker_->cert("dave", "dave@example.org", {eku});
  }
  static void TearDownTestSuite() {
    delete maker_;
    maker_ = nullptr;
  }
  // The base class goes first, since it sets up the store. The caches are cleared through a call
  // without arguments, so they belong to the process and not to one database; an entry left by an
  // earlier test could otherwise answer for a key this test never stored.
  void SetUp() override {
    KeyStoreTest::SetUp();
    clear_crypto_key_caches();
  }
  // Saves the key row and, for an own key, also the private key in the vault under the entry for
  // name + "-row", for example "bob-row". Without own, pkcs1 has no effect. A failed assertion
  // here leaves only this helper; the calling test records the failure and runs on.
  void store(const std::string& name, bool own, bool pkcs1 = false) {
    ASSERT_TRUE(save_crypto_key(*db_, maker_->row(name, own)).ok());
    if (own) {
      ASSERT_TRUE(storage::vault_set_secret(*vault_, key_vault_entry(name + "-row"),
                                            maker_->vault_value(name, pkcs1)).ok());
    }
  }
  // Puts the From line directly in front of the message's own headers, so both form one header
  // block and the sender can vary without making a new signature. The system clock is used; a test
  // that needs another time has to call analyze_message_crypto itself.
  std::optional<mail::CryptoAnalysis> analyze(const std::string& from, const std::string& message) {
    return mail::analyze_message_crypto("From: " + from + "\r\n" + message, *db_, *vault_, runtime::system_clock());
  }
  static OpensslMaker* maker_;
};
OpensslMaker* SmimeIncomingTest::maker_ = nullptr;

// The expected verdict for one row. has_signer checks only that a signer address is present, not
// which one, and block stands for block_remote_images.
struct Want {
  std::string status;
  std::string detail;
  bool block = false;
  bool has_signer = false;
};

// Drops each CR, also one without an LF after it. The signature was made over text with CRLF line
// ends, so a message treated this way verifies only if the line ends are restored before hashing.
std::string lf_only(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

// The detail texts are compared whole, so a changed word in the analysis fails the rows that use
// them.
constexpr const char* kValid = "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)";
// The signature holds and the sender matches, but without a stored row the status stays
// "untrusted".
constexpr const char* kNotStored =
    "Kryptografisch gültige S/MIME-Signatur (Zertifikat noch nicht im lokalen Schlüsselbund bestätigt)";
// This verdict wins over a stored certificate: the rows that expect it have alice's row in the key
// store.
constexpr const char* kMismatch =
    "S/MIME-Signatur kryptografisch gültig, aber Zertifikats-Adresse stimmt nicht mit dem From-Header "
    "überein.";
constexpr const char* kForged =
    "WARNUNG: S/MIME-Signatur ist kryptografisch ungültig (Nachricht wurde verändert oder Signatur "
    "gefälscht!).";

// Each row pairs a From value and a signed message with the verdict it must get. One detached
// signature serves several rows, so between those only the sender, the stored row or the line ends
// differ.
TEST_F(SmimeIncomingTest, SignatureVerdicts) {
  OpensslMaker& m = *maker_;
  const std::string detached = m.sign(kBody, "alice");
  std::string tampered = detached;
  // Ten characters give way to eleven. The new text still contains "bis ", which the check at the
  // end of the loop looks for. The search works because the detached form carries the text
  // unencoded; if it were not found, replace would throw.
  tampered.replace(tampered.find("bis morgen"), 10, "bis gestern");
  struct Case {
    const char* name;
    std::string from;
    std::string message;
    bool store_alice;
    Want want;
  };
  // The rows follow a pattern. Where the signature is wrong or cannot be checked (tampered, SHA-1,
  // EC), images are blocked and no signer is named. Where it holds but the certificate falls short
  // (not stored, other sender, server EKU, expired), the signer is named and images stay allowed.
  // With no certificate anywhere there is neither a signer nor a block.
  const std::vector<Case> cases = {
      {"detached, stored, sender", "alice@example.org", detached, true, {"valid", kValid, false, true}},
      {"sender in capitals", "Alice <ALICE@Example.ORG>", detached, true, {"valid", kValid, false, true}},
      {"not stored", "alice@example.org", detached, false, {"untrusted", kNotStored, false, true}},
      {"other sender", "mallory@example.org", detached, true, {"untrusted", kMismatch, false, true}},
      {"two senders", "alice@example.org, bob@example.org", detached, true, {"untrusted", kMismatch, false, true}},
      {"tampered", "alice@example.org", tampered, true, {"invalid", kForged, true, false}},
      {"line ends turned to LF", "alice@example.org", lf_only(detached), true, {"valid", kValid, false, true}},
      {"no signed attributes", "alice@example.org", m.sign(kBody, "alice", {"-noattr"}), true,
       {"valid", kValid, false, true}},
      {"no signed attributes, LF", "alice@example.org", lf_only(m.sign(kBody, "alice", {"-noattr"})), true,
       {"valid", kValid, false, true}},
      {"streamed BER", "alice@example.org", m.sign(kBody, "alice", {"-stream"}), true,
       {"valid", kValid, false, true}},
      {"opaque", "alice@example.org", m.sign(kBody, "alice", {"-nodetach"}), true, {"valid", kValid, false, true}},
      {"opaque streamed BER", "alice@example.org", m.sign(kBody, "alice", {"-nodetach", "-stream"}), true,
       {"valid", kValid, false, true}},
      {"no certificate in message, stored", "alice@example.org", m.sign(kBody, "alice", {"-nocerts"}), true,
       {"valid", kValid, false, true}},
      {"no certificate anywhere", "alice@example.org", m.sign(kBody, "alice", {"-nocerts"}), false,
       {"unknown_key", "Passendes S/MIME-Signaturzertifikat nicht gefunden.", false, false}},
      {"SHA-1", "alice@example.org", m.sign(kBody, "alice", {"-md", "sha1"}), true,
       {"invalid",
        "S/MIME-Signatur verwendet ein nicht unterstütztes Hash-Verfahren (SHA-1); ihre Echtheit kann "
        "nicht geprüft werden.",
        true, false}},
      {"server certificate", "srv@example.org", m.sign(kBody, "server"), false,
       {"invalid", "S/MIME-Zertifikat besitzt keine E-Mail-Schutz-Berechtigung (EKU emailProtection fehlt).",
        false, true}},
      {"EC signer", "ec@example.org", m.sign(kBody, "ec"), false,
       {"invalid",
        "S/MIME-Signatur verwendet ein nicht unterstütztes Schlüsselverfahren (ECDSA); ihre Echtheit kann "
        "nicht geprüft werden.",
        true, false}},
      {"expired, stored", "old@example.org", m.sign(kBody, "old"), false,
       {"untrusted",
        "S/MIME-Signatur kryptografisch gültig, aber Zertifikat ist abgelaufen oder noch nicht gültig.", false,
        true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per row, so the loop resets the key store itself. The rows are
    // deleted by plain SQL, hence the cache clear that follows; otherwise "not stored" could still
    // see alice from the row before.
    exec("DELETE FROM crypto_keys");
    clear_crypto_key_caches();
    if (c.store_alice) store("alice", false);
    // The row's name selects this extra key. Renaming the row without changing this line would run
    // it with an empty key store.
    if (std::string(c.name) == "expired, stored") store("old", false);
    std::optional<mail::CryptoAnalysis> a = analyze(c.from, c.message);
    // Reading through an empty optional is undefined, so this has to stop the test; the remaining
    // rows are then not run.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->info.protocol, "smime");
    EXPECT_TRUE(a->info.is_signed);
    EXPECT_FALSE(a->info.encrypted);
    EXPECT_EQ(a->info.signature_status, c.want.status);
    EXPECT_EQ(a->info.detail, c.want.detail);
    EXPECT_EQ(a->info.block_remote_images, c.want.block);
    EXPECT_EQ(a->info.signer_email.has_value(), c.want.has_signer);
    // A fingerprint needs a certificate, and the unknown_key row is the one that has none, neither
    // in the message nor in the store.
    EXPECT_TRUE(a->info.fingerprint.has_value() || c.want.status == "unknown_key");
    ASSERT_TRUE(a->inner_mime);
    // The content is handed back even for the tampered and unverifiable rows; the verdict sits
    // beside it and does not replace it. "bis " is common to the original and the tampered text.
    EXPECT_NE(a->inner_mime->find("bis "), std::string::npos);
  }
}

// The certificate's validity is judged at the wall time of the clock the analysis is
// handed: a signature that is valid today is out of date on a clock before the
// certificate began or after it ended.
TEST_F(SmimeIncomingTest, CertificateValidityIsJudgedOnTheClock) {
  const std::string detached = maker_->sign(kBody, "alice");
  // With the certificate stored and the sender matching, the clock is the only thing that differs
  // between the three verdicts below.
  store("alice", false);
  runtime::ManualClock clock;  // 2024-01-01, before the certificate was made
  // Built by hand because analyze() passes the system clock.
  const std::string message = "From: alice@example.org\r\n" + detached;
  std::optional<mail::CryptoAnalysis> early = mail::analyze_message_crypto(message, *db_, *vault_, clock);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->info.signature_status, "untrusted");
  EXPECT_EQ(early->info.detail,
            "S/MIME-Signatur kryptografisch gültig, aber Zertifikat ist abgelaufen oder noch nicht gültig.");

  clock.set_wall(runtime::Clock::WallTime(std::chrono::seconds(7258118400)));  // 2200-01-01
  std::optional<mail::CryptoAnalysis> late = mail::analyze_message_crypto(message, *db_, *vault_, clock);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->info.signature_status, "untrusted");
  // Too early and too late share one text, so the detail does not tell which end of the validity
  // period was missed.
  EXPECT_EQ(late->info.detail, early->info.detail);

  // The counter-check on the real clock. The caches are not cleared between the three calls, so a
  // verdict remembered from another clock would show here.
  std::optional<mail::CryptoAnalysis> today = analyze("alice@example.org", detached);
  ASSERT_TRUE(today);
  EXPECT_EQ(today->info.signature_status, "valid");
}

TEST_F(SmimeIncomingTest, StructureRefusals) {
  const std::string signed_msg = maker_->sign(kBody, "alice");
  const std::size_t b = signed_msg.find("boundary=\"");
  ASSERT_NE(b, std::string::npos);
  // The search string is 10 characters long, so b + 10 is the first character of the value and the
  // length runs up to the closing quote.
  const std::string boundary = signed_msg.substr(b + 10, signed_msg.find('"', b + 10) - b - 10);
  std::string third = signed_msg;
  // The extra part goes in front of the closing delimiter, which is the only one ending in "--".
  // Content and signature keep their bytes, so the refusal comes from the number of parts and not
  // from a failed digest.
  third.insert(third.find("--" + boundary + "--"), "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nextra\r\n");
  std::optional<mail::CryptoAnalysis> a = analyze("alice@example.org", third);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail,
            "Ungültige S/MIME multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt).");
  // The content is withheld here, unlike after a failed signature, since signed and unsigned parts
  // are mixed.
  EXPECT_FALSE(a->inner_mime);

  // Ends just after the blank line of the signature part's headers, so each case below appends its
  // own signature body and the closing delimiter.
  const std::string head = "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
                           "boundary=\"b\"\r\n\r\n--b\r\n" + kBody + "\r\n--b\r\nContent-Type: application/pkcs7-signature\r\n\r\n";
  a = analyze("alice@example.org", head + "\r\n--b--\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, "S/MIME-Signaturteil (smime.p7s) konnte nicht dekodiert werden.");
  // The Base64 decodes to the five bytes 00 01 02 03 04. Decoding therefore succeeds and the
  // failure moves on to the ASN.1 step.
  a = analyze("alice@example.org", head + "AAECAwQ=\r\n--b--\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.detail, "S/MIME-Signatur (ASN.1 ContentInfo) ungültig.");
  // The CRLF in front of a delimiter belongs to the delimiter. head adds one after kBody, so the
  // body comes back with its own last line end intact.
  EXPECT_EQ(a->inner_mime, kBody);

  // An EnvelopedData in the signature part is no signature: the message is unprotected.
  std::string enveloped = maker_->encrypt(kBody, {"bob"});
  // The encrypted message has LF line ends, so its first empty line is "\n\n"; the two skipped
  // characters leave just the Base64 body.
  std::string b64 = enveloped.substr(enveloped.find("\n\n") + 2);
  EXPECT_FALSE(analyze("alice@example.org", head + b64 + "\r\n--b--\r\n"));
}

TEST_F(SmimeIncomingTest, DecryptionWithOwnKeys) {
  OpensslMaker& m = *maker_;
  constexpr const char* kUnsigned =
      "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder "
      "dauerhaft gesperrt).";
  constexpr const char* kNoKey = "S/MIME-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";
  // In the openssl command a -keyopt applies to the -recip before it, so the recipient must come
  // first. The digest for OAEP and the one for MGF1 are separate settings.
  const std::vector<std::string> oaep = {"-encrypt", "-aes256", "-recip", m.path("bob.pem"), "-keyopt",
                                         "rsa_padding_mode:oaep", "-keyopt", "rsa_oaep_md:sha256", "-keyopt",
                                         "rsa_mgf1_md:sha256"};
  constexpr const char* kGcm = "Lokal mit S/MIME entschlüsselt (AES-GCM, integritätsgeschützt).";
  // Adds one -keyopt for each entry. An empty list leaves only the padding mode and so tests the
  // digests openssl picks by itself.
  auto with_oaep = [&](std::vector<std::string> keyopts) {
    std::vector<std::string> args = {"-encrypt", "-aes256", "-recip", m.path("bob.pem"), "-keyopt",
                                     "rsa_padding_mode:oaep"};
    for (const std::string& k : keyopts) args.insert(args.end(), {"-keyopt", k});
    return m.cms(kBody, args);
  };
  struct Case {
    const char* name;
    std::string message;
    std::string detail;
  };
  // An empty message marks the row whose input is made inside the loop. The two Camellia rows fix
  // an order: for bob the unsupported cipher is named, for dave the missing key is reported, so
  // the recipient is looked up before the cipher is judged. In the "second recipient" row bob's
  // entry is not the first.
  const std::vector<Case> cases = {
      {"AES-256, PKCS#1 v1.5", m.encrypt(kBody, {"bob"}), kUnsigned},
      {"AES-128", m.encrypt(kBody, {"bob"}, {"-aes128"}), kUnsigned},
      {"OAEP SHA-256", m.cms(kBody, oaep), kUnsigned},
      {"OAEP with OpenSSL's default SHA-1", with_oaep({}), kUnsigned},
      {"OAEP SHA-384, MGF1 SHA-1", with_oaep({"rsa_oaep_md:sha384", "rsa_mgf1_md:sha1"}), kUnsigned},
      {"streamed BER", m.encrypt(kBody, {"bob"}, {"-aes256", "-stream"}), kUnsigned},
      {"binary body", "", kUnsigned},
      {"second recipient", m.encrypt(kBody, {"dave", "bob"}), kUnsigned},
      {"3DES", m.encrypt(kBody, {"bob"}, {"-des3"}), kUnsigned},
      {"AES-192", m.encrypt(kBody, {"bob"}, {"-aes192"}), kUnsigned},
      {"AES-256-GCM AuthEnvelopedData", m.encrypt(kBody, {"bob"}, {"-aes-256-gcm"}), kGcm},
      {"AES-128-GCM AuthEnvelopedData", m.encrypt(kBody, {"bob"}, {"-aes-128-gcm"}), kGcm},
      {"Camellia", m.encrypt(kBody, {"bob"}, {"-camellia256"}),
       "S/MIME-verschlüsselt (Verfahren nicht unterstützt: CAMELLIA-256-CBC)."},
      {"Camellia to someone else", m.encrypt(kBody, {"dave"}, {"-camellia256"}), kNoKey},
      {"not a recipient", m.encrypt(kBody, {"dave"}), kNoKey},
  };
  // Only bob's key is stored; a message for dave alone has to end in the missing-key text.
  store("bob", true);
  const std::string bob_fpr = maker_->row("bob", true).fingerprint;
  // Taken by value because the binary row fills in its message here.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      // The same EnvelopedData sent as raw DER instead of Base64.
      m.write("in.txt", kBody);
      m.run({"cms", "-encrypt", "-aes256", "-in", m.path("in.txt"), "-outform", "DER", "-out", m.path("der"),
             m.path("bob.pem")});
      // DER may contain zero bytes, so the message is joined as std::string, which keeps its
      // length, and never passes through a C string.
      c.message = "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"
                  "Content-Transfer-Encoding: binary\r\n\r\n" + m.read("der");
    }
    std::optional<mail::CryptoAnalysis> a = analyze("alice@example.org", c.message);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->info.protocol, "smime");
    EXPECT_TRUE(a->info.encrypted);
    EXPECT_FALSE(a->info.is_signed);
    EXPECT_EQ(a->info.detail, c.detail);
    if (c.detail == kUnsigned || c.detail == kGcm) {
      EXPECT_EQ(a->info.signature_status, "none");
      EXPECT_TRUE(a->info.decrypted);
      // CBC has no integrity check of its own, so an unsigned CBC message keeps remote images
      // blocked. GCM authenticates its content and needs no block.
      EXPECT_EQ(a->info.block_remote_images, c.detail == kUnsigned);
      // With no signer, the fingerprint names the key that decrypted the message.
      EXPECT_EQ(a->info.fingerprint, bob_fpr);
      EXPECT_FALSE(a->info.signer_email);
      ASSERT_TRUE(a->inner_mime);
      EXPECT_NE(a->inner_mime->find("Hallo Bob"), std::string::npos);
    } else {
      EXPECT_EQ(a->info.signature_status, "none");
      EXPECT_FALSE(a->info.decrypted);
      // Nothing was opened, so there is no content whose images could load.
      EXPECT_FALSE(a->info.block_remote_images);
      EXPECT_FALSE(a->inner_mime);
    }
  }
}

// A certificates-only message (RFC 8551 3.7, as "openssl crl2pkcs7 -nocrl" makes the .p7c)
// signs nothing: no signature record, and its certificate imports from the part's Base64
// or PEM form.
TEST_F(SmimeIncomingTest, CertificatesOnlyMessageHasNoSignatureAndItsCertificateImports) {
  OpensslMaker& m = *maker_;
  // Two certificates go into one bundle, alice first. The import below has to return one key from
  // it, and alice's is the one expected.
  m.run({"crl2pkcs7", "-nocrl", "-certfile", m.path("alice.pem"), "-certfile", m.path("bob.pem"), "-outform",
         "DER", "-out", m.path("certs.p7c")});
  m.run({"crl2pkcs7", "-nocrl", "-certfile", m.path("bob.pem"), "-out", m.path("bob.p7c.pem")});
  const std::string p7c = base64_encode(m.read("certs.p7c"));
  std::string wrapped;
  // substr stops at the end of the text, so the last line is simply shorter: 100 characters would
  // give lines of 76 and 24.
  for (std::size_t i = 0; i < p7c.size(); i += 76) wrapped += p7c.substr(i, 76) + "\r\n";
  const std::string message = "Content-Type: application/pkcs7-mime; smime-type=certs-only; name=smime.p7c\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" + wrapped;
  EXPECT_FALSE(analyze("alice@example.org", message));

  // Takes the same wrapped Base64 that the message carried, line breaks included, without its MIME
  // headers.
  Result<CryptoKey> from_part = import_smime_certificate(*db_, wrapped, std::nullopt, runtime::system_clock());
  ASSERT_TRUE(from_part.ok()) << from_part.error().text();
  EXPECT_EQ(from_part->email, "alice@example.org");
  Result<CryptoKey> from_pem = import_smime_certificate(*db_, m.read("bob.p7c.pem"), std::nullopt, runtime::system_clock());
  ASSERT_TRUE(from_pem.ok()) << from_pem.error().text();
  EXPECT_EQ(from_pem->email, "bob@example.org");
  EXPECT_EQ(from_pem->fingerprint, maker_->row("bob", false).fingerprint);
}

TEST_F(SmimeIncomingTest, KeyFormsAndRowsThatAreTriedAnyway) {
  const std::string msg = maker_->encrypt(kBody, {"bob"});
  // A PKCS#1 key in the vault entry still decrypts.
  store("bob", true, /*pkcs1=*/true);
  std::optional<mail::CryptoAnalysis> a = analyze("x@example.org", msg);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->info.decrypted);
  // A row whose stored certificate does not parse is tried with every recipient.
  exec("UPDATE crypto_keys SET public_material = 'broken'");
  // The UPDATE above goes around the key-store functions, so a certificate parsed during the first
  // decryption could still be cached and hide the broken row.
  clear_crypto_key_caches();
  a = analyze("x@example.org", msg);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->info.decrypted);
  // Without a vault entry the key is missing.
  ASSERT_TRUE(storage::vault_remove_secret(*vault_, key_vault_entry("bob-row")).ok());
  // The caches are deliberately warm from two successful decryptions; the removed vault entry must
  // count all the same.
  a = analyze("x@example.org", msg);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->info.decrypted);
}

TEST_F(SmimeIncomingTest, SignedThenEncryptedAndNesting) {
  OpensslMaker& m = *maker_;
  store("bob", true);
  store("alice", false);
  // The signed entity becomes the content of the encryption, so the analysis has to decrypt first
  // and then judge what it finds inside.
  std::optional<mail::CryptoAnalysis> a =
      analyze("alice@example.org", m.encrypt(m.sign(kBody, "alice"), {"bob"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "valid");
  EXPECT_TRUE(a->info.is_signed);
  EXPECT_TRUE(a->info.encrypted);
  EXPECT_TRUE(a->info.decrypted);
  // The inner signature makes the difference: the same CBC encryption around an unsigned body
  // keeps images blocked.
  EXPECT_FALSE(a->info.block_remote_images);
  EXPECT_EQ(a->info.signer_email, "alice@example.org");
  ASSERT_TRUE(a->inner_mime);
  // Both layers are gone, and the signed content comes back byte for byte.
  EXPECT_EQ(*a->inner_mime, kBody);

  // An invalid inner signature keeps remote images blocked.
  a = analyze("alice@example.org", m.encrypt(m.sign(kBody, "alice", {"-md", "sha1"}), {"bob"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "invalid");
  EXPECT_TRUE(a->info.block_remote_images);

  // Four layers open; the fifth is refused, and the refusal comes back through each layer.
  std::string nested = kBody;
  // Each round encrypts the whole result of the one before, headers included, so every layer is
  // again a complete S/MIME entity.
  for (int i = 0; i < 4; ++i) nested = m.encrypt(nested, {"bob"});
  a = analyze("x@example.org", nested);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->info.decrypted);
  // One more layer than the limit of 4. The result must look unopened, with no content and
  // decrypted false, although the outer layers could be decrypted with bob's key.
  nested = m.encrypt(nested, {"bob"});
  a = analyze("x@example.org", nested);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info.signature_status, "invalid");
  EXPECT_EQ(a->info.detail, "S/MIME-Verschachtelungstiefe überschreitet das Sicherheitslimit (4).");
  EXPECT_TRUE(a->info.encrypted);
  EXPECT_FALSE(a->info.decrypted);
  EXPECT_TRUE(a->info.block_remote_images);
  EXPECT_FALSE(a->inner_mime);
}

}  // namespace
}  // namespace corvane::crypto
