// PGP/MIME signing and encryption of outgoing entities, read back by gpg: the detached
// signature verifies over part 1 exactly, the encrypted message decrypts, and its packets
// are the ones we ask for (AES-256, one key packet per listed key, no compression, MDC).
#include "crypto/openpgp_outgoing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mime_entity.h"
#include "runtime/clock.h"
#include "support/gpg_home.h"

namespace corvane::crypto {
namespace {

using corvane::testing::GpgHome;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string boundary_of(const std::string& entity) {
  const std::string key = "boundary=\"";
  std::size_t start = entity.find(key) + key.size();
  return entity.substr(start, entity.find('"', start) - start);
}

// Part 1 and the body of part 2 of a two-part entity, exactly as a verifier cuts them.
std::pair<std::string, std::string> two_parts(const std::string& entity) {
  const std::string b = boundary_of(entity);
  const std::string open = "--" + b + "\r\n";
  const std::size_t first = entity.find(open) + open.size();
  const std::size_t second = entity.find("\r\n" + open, first);
  const std::size_t close = entity.find("\r\n--" + b + "--\r\n", second);
  const std::string part2 = entity.substr(second + 2 + open.size(), close - second - 2 - open.size());
  return {entity.substr(first, second - first), std::string(split_mime_entity(part2).body)};
}

// The key ids of the subkeys of a key, in stored order.
std::vector<std::string> subkey_ids(const GpgHome& gpg, const std::string& fpr) {
  std::istringstream lines(gpg.gpg({"--with-colons", "--list-keys", fpr}).out);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("sub:", 0) != 0) continue;
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, ':')) fields.push_back(f);
    if (fields.size() > 4) out.push_back(fields[4]);
  }
  return out;
}

std::string gen_key(const GpgHome& gpg, const std::string& uid, const std::string& faked_time = "") {
  auto made = gpg.gpg({"--quick-gen-key", uid, "ed25519", "cert,sign", "0"}, faked_time);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  std::istringstream lines(gpg.gpg({"--with-colons", "--list-keys", uid}).out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("fpr:", 0) == 0) return line.substr(12, 40);
  }
  return {};
}

class OpenPgpOutgoing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    alice_ = gpg_->make_key("Alice <alice@example.org>");
    bob_ = gpg_->make_key("Bob <bob@example.net>");
  }
  static void TearDownTestSuite() { delete gpg_; }
  static GpgHome* gpg_;
  static std::string alice_;
  static std::string bob_;
};
GpgHome* OpenPgpOutgoing::gpg_ = nullptr;
std::string OpenPgpOutgoing::alice_;
std::string OpenPgpOutgoing::bob_;

const std::string kEntity = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nHallo\nWelt\n";

TEST_F(OpenPgpOutgoing, DetachedSignatureVerifiesOverTheFirstPartExactly) {
  Result<std::string> signed_entity = openpgp_sign_message(kEntity, SecretString(gpg_->export_secret(alice_)), runtime::system_clock());
  ASSERT_TRUE(signed_entity.ok()) << signed_entity.error().text();
  const std::string b = boundary_of(*signed_entity);
  ASSERT_EQ(b.rfind("----=_cv_pgpsig_", 0), 0u);
  EXPECT_EQ(b.size(), std::string("----=_cv_pgpsig_").size() + 32);
  EXPECT_EQ(signed_entity->rfind("Content-Type: multipart/signed; micalg=pgp-sha256; "
                                 "protocol=\"application/pgp-signature\"; boundary=\"" + b + "\"\r\n\r\n--" + b +
                                     "\r\n" + to_crlf(kEntity) + "\r\n--" + b + "\r\n" +
                                     "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                                     "Content-Description: OpenPGP digital signature\r\n"
                                     "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
                                     "-----BEGIN PGP SIGNATURE-----\r\n",
                                 0),
            0u)
      << *signed_entity;
  EXPECT_TRUE(signed_entity->ends_with("\r\n-----END PGP SIGNATURE-----\r\n--" + b + "--\r\n")) << *signed_entity;
  EXPECT_EQ(count(*signed_entity, "\n"), count(*signed_entity, "\r\n")) << "CRLF throughout";

  auto [content, signature] = two_parts(*signed_entity);
  EXPECT_EQ(content, to_crlf(kEntity));
  const std::string sig_path = gpg_->write_file("sig.asc", signature);
  const std::string data_path = gpg_->write_file("data.txt", content);
  auto verified = gpg_->gpg({"--verify", sig_path, data_path});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  const std::string packets = gpg_->list_packets(signature);
  EXPECT_NE(packets.find("sigclass 0x00"), std::string::npos) << packets;
  EXPECT_NE(packets.find("digest algo 8"), std::string::npos) << packets;
  EXPECT_NE(packets.find(alice_.substr(24)), std::string::npos) << "signed by the primary key\n" << packets;

  Result<std::string> again = openpgp_sign_message(kEntity, SecretString(gpg_->export_secret(alice_)), runtime::system_clock());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(boundary_of(*again), b);
}

// The signature's creation time and the literal data's time are the clock's, not the
// machine's: a key made in 2020, signed and encrypted on a clock set to 2025-02-03.
TEST_F(OpenPgpOutgoing, SignatureAndLiteralDataCarryTheClocksTime) {
  GpgHome g;
  const std::string old = g.make_key("Old <old@example.org>", "0", "20200101T000000");
  runtime::ManualClock clock;
  clock.set_wall(runtime::Clock::WallTime(std::chrono::seconds(1738555506)));
  Result<std::string> signed_entity = openpgp_sign_message(kEntity, SecretString(g.export_secret(old)), clock);
  ASSERT_TRUE(signed_entity.ok()) << signed_entity.error().text();
  const std::string sig_packets = g.list_packets(two_parts(*signed_entity).second);
  EXPECT_NE(sig_packets.find("created 1738555506"), std::string::npos) << sig_packets;

  Result<std::string> encrypted = openpgp_encrypt_message(kEntity, {gpg_->export_public(bob_)}, clock);
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().text();
  const std::string packets = gpg_->list_packets(two_parts(*encrypted).second);
  EXPECT_NE(packets.find("mode b (62), created 1738555506"), std::string::npos) << packets;
}

TEST_F(OpenPgpOutgoing, SecretKeysThatCannotSign) {
  GpgHome other;
  const std::string locked = other.make_key("Locked <locked@example.org>", "0", "", "geheim");
  struct Case {
    std::string name;
    std::string key;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"protected by a passphrase", other.export_secret(locked, "geheim"), "OpenPGP-Signatur fehlgeschlagen: "},
      {"public key only", gpg_->export_public(alice_), "OpenPGP Secret Key ungültig: "},
      {"not a key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nAAAA\n-----END PGP PRIVATE KEY BLOCK-----\n",
       "OpenPGP Secret Key ungültig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = openpgp_sign_message(kEntity, SecretString(c.key), runtime::system_clock());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text().rfind(c.prefix, 0), 0u) << out.error().text();
    EXPECT_GT(out.error().text().size(), c.prefix.size());
  }
}

TEST_F(OpenPgpOutgoing, EncryptedMessageDecryptsAndHoldsTheAskedPackets) {
  Result<std::string> encrypted =
      openpgp_encrypt_message(kEntity, {gpg_->export_public(bob_), gpg_->export_public(bob_), gpg_->export_public(alice_)},
                              runtime::system_clock());
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().text();
  const std::string b = boundary_of(*encrypted);
  ASSERT_EQ(b.rfind("----=_cv_pgpenc_", 0), 0u);
  EXPECT_EQ(encrypted->rfind("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
                             "boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n"
                             "Content-Type: application/pgp-encrypted\r\n"
                             "Content-Description: PGP/MIME version identification\r\n\r\n"
                             "Version: 1\r\n\r\n--" + b + "\r\n"
                             "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                             "Content-Description: OpenPGP encrypted message\r\n"
                             "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n"
                             "-----BEGIN PGP MESSAGE-----\r\n",
                             0),
            0u)
      << *encrypted;
  EXPECT_TRUE(encrypted->ends_with("\r\n-----END PGP MESSAGE-----\r\n--" + b + "--\r\n")) << *encrypted;
  EXPECT_EQ(count(*encrypted, "\n"), count(*encrypted, "\r\n")) << "CRLF throughout";

  const std::string armored = two_parts(*encrypted).second;
  const std::string path = gpg_->write_file("msg.asc", armored);
  auto decrypted = gpg_->gpg({"--show-session-key", "--decrypt", path});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, kEntity);  // literal data: the entity's bytes unconverted
  EXPECT_NE(decrypted.err.find("session key: '9:"), std::string::npos) << decrypted.err;  // AES-256

  const std::string packets = gpg_->list_packets(armored);
  const std::string bob_sub = subkey_ids(*gpg_, bob_).at(0);
  const std::string alice_sub = subkey_ids(*gpg_, alice_).at(0);
  EXPECT_EQ(count(packets, ":pubkey enc packet: version 3"), 3u) << packets;
  EXPECT_EQ(count(packets, "keyid " + bob_sub), 2u) << "one packet per listed key, duplicates included\n" << packets;
  EXPECT_EQ(count(packets, "keyid " + alice_sub), 1u) << packets;
  EXPECT_NE(packets.find("mdc_method: 2"), std::string::npos) << packets;
  EXPECT_EQ(packets.find(":compressed packet:"), std::string::npos) << packets;
  EXPECT_NE(packets.find("mode b "), std::string::npos) << packets;
  EXPECT_NE(packets.find("name=\"\""), std::string::npos) << packets;
}

TEST_F(OpenPgpOutgoing, EncryptingASignedEntityEnclosesItWhole) {
  Result<std::string> signed_entity = openpgp_sign_message(kEntity, SecretString(gpg_->export_secret(alice_)), runtime::system_clock());
  ASSERT_TRUE(signed_entity.ok());
  Result<std::string> encrypted = openpgp_encrypt_message(*signed_entity, {gpg_->export_public(bob_)}, runtime::system_clock());
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().text();
  auto decrypted = gpg_->gpg({"--decrypt", gpg_->write_file("signed.asc", two_parts(*encrypted).second)});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.out, *signed_entity);
}

TEST_F(OpenPgpOutgoing, RecipientKeyChoice) {
  GpgHome g;
  // Encryption subkey second, after a signing subkey.
  const std::string second = gen_key(g, "Second <second@example.net>");
  ASSERT_EQ(g.gpg({"--quick-add-key", second, "ed25519", "sign", "0"}).exit_code, 0);
  ASSERT_EQ(g.gpg({"--quick-add-key", second, "cv25519", "encr", "0"}).exit_code, 0);
  // No encryption-capable subkey at all.
  const std::string sign_only = gen_key(g, "Signer <signer@example.net>");
  // The only encryption subkey expired long ago.
  const std::string expired = gen_key(g, "Old <old@example.net>", "20200101T000000");
  ASSERT_EQ(g.gpg({"--quick-add-key", expired, "cv25519", "encr", "1d"}, "20200101T000000").exit_code, 0);

  Result<std::string> ok = openpgp_encrypt_message(kEntity, {g.export_public(second)}, runtime::system_clock());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  const std::string packets = g.list_packets(two_parts(*ok).second);
  EXPECT_EQ(count(packets, "keyid " + subkey_ids(g, second).at(1)), 1u) << packets;

  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no encryption subkey", {g.export_public(second), g.export_public(sign_only)},
       "OpenPGP-Verschlüsselung fehlgeschlagen: "},
      {"expired encryption subkey", {g.export_public(expired)}, "OpenPGP-Verschlüsselung fehlgeschlagen: "},
      {"unreadable key", {g.export_public(second), "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxx\n"},
       "Ungültiger Empfänger-OpenPGP-Schlüssel: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = openpgp_encrypt_message(kEntity, c.keys, runtime::system_clock());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text().rfind(c.prefix, 0), 0u) << out.error().text();
  }
}

}  // namespace
}  // namespace corvane::crypto
