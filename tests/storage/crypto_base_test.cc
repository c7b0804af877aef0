/*
 * Pins key derivation and GCM sealing to fixed byte values, then checks how the cipher behaves
 * around them. Inputs are simple counting or repeating bytes, so each result can be reproduced.
 * Sealed output is ciphertext followed by the tag, and the tests alter one part at a time to see
 * that opening fails. The later tests hold a reused cipher against a fresh one, and a message
 * given in two pieces against the same message given in one.
 */
#include "storage/crypto_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::storage {
namespace {

// Writes the high half of each byte first, so 0x2f becomes "2f". Comparing text instead of vectors
// keeps a failed comparison readable.
std::string hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Gives the bytes 0, 1, 2 and so on, the fixed key behind the expected values in these tests.
std::array<std::uint8_t, kKeySize> counting_key() {
  std::array<std::uint8_t, kKeySize> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The labels are part of every stored format; these vectors were computed with an
// independent SHA-256 implementation and must never change.
TEST(CryptoBaseTest, LabelsAndDerivedKeysMatchGoldenVectors) {
  // The labels are spelled out again as literals, so an edit to a constant fails here. The derived
  // keys below would change with it, and data stored under the old keys could no longer be opened.
  EXPECT_EQ(labels::kPageKey, "corvane-desktop/cvvfs-page/1");
  EXPECT_EQ(labels::kBlobKey, "corvane-desktop/blob-key/cvblb1");
  EXPECT_EQ(labels::kVaultEntry, "corvane-vault-v1:");
  EXPECT_EQ(labels::kLegacyKeyFile, "corvane-legacy-vault-key:");
  EXPECT_EQ(labels::kVaultSubkey, "corvane-desktop/vault-subkey/v1:");

  const auto key = counting_key();
  std::array<std::uint8_t, 16> file_id;
  // Runs from 0xa0 upwards to 0xaf, which keeps the file id clearly different from the key bytes.
  for (std::size_t i = 0; i < file_id.size(); ++i) file_id[i] = static_cast<std::uint8_t>(0xa0 + i);

  // The page key depends on the file id as well as on the key, so both inputs are fixed here.
  EXPECT_EQ(hex(derive_page_key(KeyView(key), file_id).view()),
            "c3f8f5fd015f16b7052a191caf72aace7fb39d01138aecbc787206de6c4383a5");
  EXPECT_EQ(hex(derive_labelled_key(labels::kBlobKey, {key}).view()),
            "a4812904db9ef11615ac8e3a30ba860af2f0a6565804437e878608a8878ea746");
  EXPECT_EQ(hex(derive_labelled_key(labels::kVaultSubkey, {key}).view()),
            "1cccc6a203fb1b333f4a0bda3e8460ec47c8d20bb0c45248d1d24d1ba75144e5");
  // The material here is a text of 33 bytes and not a key array, which shows that derivation
  // accepts input of another length.
  EXPECT_EQ(hex(derive_labelled_key(labels::kLegacyKeyFile,
                                    {as_bytes("old key file of 33 bytes.........")})
                    .view()),
            "3be86dad3181ae7818dbc25867760455277e1a26918cc23c051e3ef9f3438874");
}

TEST(CryptoBaseTest, GcmSealMatchesReferenceAndOpens) {
  const auto key = counting_key();
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  // The label joined with an entry name gives "corvane-vault-v1:acct-1". It is authenticated but
  // not stored in the output, so the same text must be supplied again for opening.
  std::string aad = std::string(labels::kVaultEntry) + "acct-1";
  std::string plain = "hello vault";

  GcmCipher cipher{KeyView(key)};
  // The output holds the ciphertext and the tag but not the nonce: 11 + 16 = 27 bytes, or 54 hex
  // digits below.
  std::vector<std::uint8_t> sealed(plain.size() + kGcmTagSize);
  ASSERT_TRUE(cipher.seal(nonce, as_bytes(aad), as_bytes(plain), sealed));
  EXPECT_EQ(hex(sealed), "2f67ba77aac5b47af82de3b3efd682a510e2f66b09326aa99bdd5c");

  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(cipher.open(nonce, as_bytes(aad), sealed, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
}

TEST(CryptoBaseTest, GcmOpenRefusesEveryAlteration) {
  const auto key = counting_key();
  auto other_key = counting_key();
  // One flipped bit is enough to make a different key.
  other_key[0] ^= 1;
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  const std::string aad = "aad";
  const std::string plain = "some secret text";
  GcmCipher cipher{KeyView(key)};
  std::vector<std::uint8_t> sealed(plain.size() + kGcmTagSize);
  ASSERT_TRUE(cipher.seal(nonce, as_bytes(aad), as_bytes(plain), sealed));

  struct Case {
    const char* name;
    std::size_t flip_byte;  // index into sealed, or npos for none
    std::string aad;
    bool other_nonce;
    bool wrong_key;
  };
  const std::size_t none = std::string::npos;
  // Each row changes a single input and leaves the rest valid, so a refusal can be traced to that
  // input. The first byte belongs to the ciphertext and the last one to the tag.
  const std::vector<Case> cases = {
      {"ciphertext bit", 0, aad, false, false},
      {"tag bit", sealed.size() - 1, aad, false, false},
      {"other aad", none, "aae", false, false},
      {"empty aad", none, "", false, false},
      {"other nonce", none, aad, true, false},
      {"wrong key", none, aad, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> input = sealed;
    if (c.flip_byte != none) input[c.flip_byte] ^= 0x01;
    // Works on a copy, so the original nonce stays valid for the following cases.
    auto n = nonce;
    if (c.other_nonce) n[11] = 1;
    GcmCipher decryptor{KeyView(c.wrong_key ? other_key : key)};
    // Has the correct size for the plaintext, which rules out a size mismatch as the reason for
    // refusal.
    std::vector<std::uint8_t> out(plain.size());
    EXPECT_FALSE(decryptor.open(n, as_bytes(c.aad), input, out));
  }
  // Too short to hold a tag: refused, never read out of bounds.
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(cipher.open(nonce, as_bytes(aad), ByteView(sealed.data(), kGcmTagSize - 1), out));
}

// One cipher serves every page of a container: after many messages, refused ones among
// them, each call must still give exactly what a new cipher gives for that nonce.
TEST(CryptoBaseTest, AReusedCipherMatchesAFreshOneAfterRefusals) {
  const auto key = counting_key();
  GcmCipher reused{KeyView(key)};
  for (std::uint8_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    std::array<std::uint8_t, kGcmNonceSize> nonce{};
    // Every round gets its own nonce, as GCM requires for different messages under one key. The
    // fresh cipher repeats it only for the identical message.
    nonce[0] = round;
    const std::string aad = "page " + std::to_string(round);
    // The length grows from 100 bytes in round 0 to 3600 in round 5, so state left from a message
    // of another length would show.
    const std::string plain(100 + round * 700, static_cast<char>('a' + round));
    std::vector<std::uint8_t> sealed(plain.size() + kGcmTagSize);
    ASSERT_TRUE(reused.seal(nonce, as_bytes(aad), as_bytes(plain), sealed));

    GcmCipher fresh{KeyView(key)};
    std::vector<std::uint8_t> expected(sealed.size());
    ASSERT_TRUE(fresh.seal(nonce, as_bytes(aad), as_bytes(plain), expected));
    EXPECT_EQ(hex(sealed), hex(expected));

    std::vector<std::uint8_t> out(plain.size());
    // Rounds 1, 3 and 5 put a refused open directly before the valid one on the same cipher.
    if (round % 2 == 1) {  // a refused open leaves nothing behind for the next call
      std::vector<std::uint8_t> bad = sealed;
      bad.back() ^= 0x01;
      EXPECT_FALSE(reused.open(nonce, as_bytes(aad), bad, out));
    }
    ASSERT_TRUE(reused.open(nonce, as_bytes(aad), sealed, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  }
}

TEST(CryptoBaseTest, EmptyPlaintextSealsToTagOnly) {
  const auto key = counting_key();
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  GcmCipher cipher{KeyView(key)};
  std::vector<std::uint8_t> sealed(kGcmTagSize);
  // With no plaintext and no additional data the output is the tag alone, so the buffer must be
  // exactly the tag size.
  ASSERT_TRUE(cipher.seal(nonce, {}, {}, sealed));
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(cipher.open(nonce, {}, sealed, out));
  // No ciphertext exists to alter, so the tag is the only part that can be damaged.
  sealed[3] ^= 0x80;
  EXPECT_FALSE(cipher.open(nonce, {}, sealed, out));
}

// A page and its length field are sealed as one message from two buffers: the frame must
// be byte for byte the one-buffer frame of the joined plaintext, and it must open into two
// buffers again, for every split including the empty pieces; a wrong size is refused.
TEST(CryptoBaseTest, TwoPieceSealAndOpenMatchTheJoinedMessage) {
  const auto key = counting_key();
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  nonce[11] = 7;
  const std::string aad = "page 3";
  // 4098 bytes split at 4096 leave a tail of two bytes, the case of a page with its length field.
  std::string plain(4098, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + 1);
  GcmCipher joined{KeyView(key)};
  std::vector<std::uint8_t> expected(plain.size() + kGcmTagSize);
  ASSERT_TRUE(joined.seal(nonce, as_bytes(aad), as_bytes(plain), expected));

  GcmCipher cipher{KeyView(key)};
  // Splits 0 and 4098 leave one piece empty. Splits 1 and 15 fall inside a 16-byte cipher block,
  // so that block must be assembled from both buffers.
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{4096},
                                  plain.size()}) {
    SCOPED_TRACE(split);
    const ByteView all = as_bytes(plain);
    std::vector<std::uint8_t> sealed(plain.size() + kGcmTagSize);
    ASSERT_TRUE(cipher.seal(nonce, as_bytes(aad), all.first(split), all.subspan(split), sealed));
    EXPECT_EQ(hex(sealed), hex(expected));

    std::vector<std::uint8_t> head(split);
    std::vector<std::uint8_t> tail(plain.size() - split);
    ASSERT_TRUE(cipher.open(nonce, as_bytes(aad), sealed, head, tail));
    EXPECT_EQ(std::string(head.begin(), head.end()) + std::string(tail.begin(), tail.end()), plain);

    std::vector<std::uint8_t> bad = sealed;
    // Hits the last byte of the first piece, or byte 0 when that piece is empty, so the index
    // never goes below zero.
    bad[split == 0 ? 0 : split - 1] ^= 0x20;
    EXPECT_FALSE(cipher.open(nonce, as_bytes(aad), bad, head, tail));
    // One byte longer than the remaining plaintext: the two buffers add up to 4099 instead of
    // 4098, and the open must be refused although the frame itself is valid.
    std::vector<std::uint8_t> short_tail(tail.size() + 1);
    EXPECT_FALSE(cipher.open(nonce, as_bytes(aad), sealed, head, short_tail));
    // Sealing needs exactly 4098 + 16 = 4114 bytes, so a buffer with one byte to spare is refused
    // too.
    std::vector<std::uint8_t> long_out(sealed.size() + 1);
    EXPECT_FALSE(cipher.seal(nonce, as_bytes(aad), all.first(split), all.subspan(split), long_out));
  }
}

}  // namespace
}  // namespace corvane::storage
