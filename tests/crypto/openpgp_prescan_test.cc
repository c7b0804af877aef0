// The OpenPGP pre-scan: armor with and without checksum, old and new packet formats with
// partial lengths, the structure verdicts and recipient key ids, checked against gpg's own
// packet listing of messages it made.
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "crypto/openpgp_keys.h"
#include "crypto/openpgp_prescan.h"
#include "support/gpg_home.h"

namespace corvane::crypto::pgp {
namespace {

std::vector<std::uint8_t> b(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(OpenPgpPrescan, PacketFormats) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::vector<int> tags;  // empty: must fail
  };
  std::vector<std::uint8_t> partial = {0xD2, 0xE0};  // SEIPD, partial chunk of 1 byte
  partial.push_back(0x01);
  partial.push_back(0x03);  // final chunk of 3
  partial.insert(partial.end(), {'a', 'b', 'c'});
  const std::vector<Case> cases = {
      {"old format, one-octet length", b({0x8C, 0x01, 0x00, 0xAC, 0x02, 'b', 'x'}), {3, 11}},
      {"old format, two-octet length", b({0xA5, 0x00, 0x01, 'x'}), {9}},
      {"old format, indeterminate", b({0xA3, 0x01, 'z', 'z'}), {8}},
      {"new format, two-octet length", [] {
         std::vector<std::uint8_t> v(3 + 192, 'x');
         v[0] = 0xCB;
         v[1] = 0xC0;
         v[2] = 0x00;
         return v;
       }(), {11}},
      {"new format, partial lengths", partial, {18}},
      {"not a packet", b({0x00, 0x01}), {}},
      {"body truncated", b({0xCB, 0x05, 'a'}), {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Packet>> packets = read_packets(c.data, {18});
    ASSERT_EQ(packets.ok(), !c.tags.empty());
    if (!packets.ok()) continue;
    std::vector<int> tags;
    for (const Packet& p : *packets) tags.push_back(p.tag);
    EXPECT_EQ(tags, c.tags);
  }
  Result<std::vector<Packet>> p = read_packets(partial, {18});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].body, b({0x01, 'a', 'b', 'c'}));
}

TEST(OpenPgpPrescan, StructureOfGpgMessages) {
  corvane::testing::GpgHome g;
  const std::string fpr = g.make_key("P <p@example.org>");
  const std::string in = g.write_file("in", "text");
  auto enc = g.gpg({"--trust-model", "always", "--armor", "--output", "-", "--recipient", fpr, "--encrypt", in});
  ASSERT_EQ(enc.exit_code, 0);
  Result<std::vector<std::uint8_t>> data = dearmor(enc.out, "PGP MESSAGE");
  ASSERT_TRUE(data.ok()) << data.error().text();
  Result<MessageScan> scan = scan_message(*data);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->kind, MessageKind::kEncrypted);
  ASSERT_EQ(scan->recipients.size(), 1u);
  // gpg names the encryption subkey; its key id is among the key's own ids.
  Result<OpenPgpKey> key = read_armored_public_key(g.export_public(fpr));
  ASSERT_TRUE(key.ok());
  const std::vector<KeyId> ids = key_ids_of(key->packets);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(scan->recipients[0], ids[1]);
  std::string tail = fpr.substr(24);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(ids[0].data(), 8)), tail);

  auto sym = g.gpg({"--armor", "--output", "-", "--passphrase", "x", "--symmetric", in});
  ASSERT_EQ(sym.exit_code, 0);
  scan = scan_message(*dearmor(sym.out, "PGP MESSAGE"));
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->kind, MessageKind::kEncrypted);
  EXPECT_TRUE(scan->recipients.empty());

  auto sig = g.gpg({"--armor", "--output", "-", "--sign", in});
  ASSERT_EQ(sig.exit_code, 0);
  scan = scan_message(*dearmor(sig.out, "PGP MESSAGE"));
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->kind, MessageKind::kNotEncrypted);

  // A wildcard recipient (all-zero key id) and a message without integrity protection.
  std::vector<std::uint8_t> hidden = {0xC1, 0x0C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0xD2, 0x01, 0x01};
  scan = scan_message(hidden);
  ASSERT_TRUE(scan.ok());
  EXPECT_TRUE(scan->wildcard_recipient);
  EXPECT_EQ(scan->kind, MessageKind::kEncrypted);
  hidden[14] = 0xC9;
  scan = scan_message(hidden);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->kind, MessageKind::kUnprotected);
}

TEST(OpenPgpPrescan, Armor) {
  EXPECT_FALSE(dearmor("no armor", "PGP MESSAGE").ok());
  EXPECT_FALSE(dearmor("-----BEGIN PGP MESSAGE-----\n\nyQEA\n", "PGP MESSAGE").ok());  // no tail
  EXPECT_FALSE(dearmor("-----BEGIN PGP MESSAGE-----\n\nyQEA\n=AAAA\n-----END PGP MESSAGE-----", "PGP MESSAGE").ok());
  Result<std::vector<std::uint8_t>> ok =
      dearmor("-----BEGIN PGP MESSAGE-----\r\nComment: x\r\n\r\nyQEA\r\n-----END PGP MESSAGE-----", "PGP MESSAGE");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, b({0xC9, 0x01, 0x00}));
}

}  // namespace
}  // namespace corvane::crypto::pgp
