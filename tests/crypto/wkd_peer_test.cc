// The Web Key Directory lookup against a scripted HTTPS server on 127.0.0.1 (names resolve
// there through the test transport), with keys gpg made: which URL's key is taken, which
// keys and answers are skipped, and that a loopback address is refused without the test's
// allowlist.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "crypto/key_store.h"
#include "crypto/openpgp_keys.h"
#include "crypto/wkd.h"
#include "storage/database.h"
#include "support/fake_http_server.h"
#include "support/gpg_home.h"
#include "support/temp_dir.h"

namespace corvane::crypto {
namespace {

using nlohmann::json;

const std::string kAddress = "joe.doe@example.test";

// The gpg keys are made once for the suite and shared by its tests, which only export them. The
// server, the database and the transport belong to the fixture object, so each test starts with
// fresh ones.
class WkdLookup : public ::testing::Test {
 protected:
  // joe_, revoked_ and expired_ carry the same address, so a test that serves one of the last two
  // fails on the key's state and not on its user id. Only other_ has a different address.
  static void SetUpTestSuite() {
    gpg_ = new corvane::testing::GpgHome();
    joe_ = new std::string(gpg_->make_key("Joe Doe <joe.doe@example.test>"));
    other_ = new std::string(gpg_->make_key("Someone <someone@example.test>"));
    revoked_ = new std::string(gpg_->make_key("Joe Revoked <joe.doe@example.test>"));
    // The revocation certificate gpg stored at generation, made importable.
    std::ifstream in(gpg_->home() + "/openpgp-revocs.d/" + *revoked_ + ".rev");
    std::stringstream cert;
    cert << in.rdbuf();
    std::string text = cert.str();
    // gpg puts a colon before the armor header so that the certificate can't be imported by
    // accident. Erasing that one character makes it readable; if the marker were absent, find
    // would give npos and erase would throw.
    text.erase(text.find(":-----BEGIN"), 1);
    // The import changes the key in this home's keyring, so a later export_public of revoked_
    // includes the revocation.
    ASSERT_EQ(gpg_->gpg({"--import", gpg_->write_file("r.rev", text)}).exit_code, 0);
    // Made on 1 October 2024 with one year of validity, the key ran out in October 2025. The
    // lookup gets the system clock, so the end must lie in the real past.
    expired_ = new std::string(gpg_->make_key("Joe Expired <joe.doe@example.test>", "1y", "20241001T000000"));
  }
  // The pointers start as null, so these deletes also hold when the suite setup stops at its
  // ASSERT before expired_ is set.
  static void TearDownTestSuite() {
    delete gpg_;
    delete joe_;
    delete other_;
    delete revoked_;
    delete expired_;
  }

  void SetUp() override {
    auto opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok());
    db_ = *opened;
    test_.extra_ca_file = server_.ca_file();
    test_.connect_to = {"::127.0.0.1:" + std::to_string(server_.https_port())};
    test_.allowed_addresses = {"127.0.0.1"};
  }

  // The advanced form repeats the domain in the path and lives on the openpgpkey subdomain; the
  // direct form below has neither. Both hash only the local part, already lower-cased here.
  std::string advanced_path() const {
    return "/.well-known/openpgpkey/example.test/hu/" + wkd_hash("joe.doe");
  }
  std::string direct_path() const { return "/.well-known/openpgpkey/hu/" + wkd_hash("joe.doe"); }
  std::string keyserver_path() const { return "/vks/v1/by-email/joe.doe%40example.test"; }

  // The host is part of the route, so a test can answer one WKD method and leave the other without
  // an answer.
  static json route(const std::string& host, const std::string& path, json response) {
    return {{"method", "GET"}, {"host", host}, {"path", path}, {"responses", json::array({response})}};
  }
  static json armored(const std::string& text) { return {{"status", 200}, {"body", text}}; }
  // Turns an armored export into the raw packets. They travel as base64 in body_b64 because a JSON
  // string can't hold arbitrary bytes.
  static json binary(const std::string& armored_text) {
    Result<OpenPgpKey> k = read_armored_public_key(armored_text);
    EXPECT_TRUE(k.ok());
    return {{"status", 200}, {"body_b64", base64_encode(std::span<const std::uint8_t>(k->packets))}};
  }

  // The german flag selects the language of the error text. A key that is found is also stored in
  // db_, so repeated calls within a test add rows.
  Result<CryptoKey> lookup(const std::string& email = kAddress, bool german = true) {
    return lookup_wkd_key(*db_, email, german, runtime::system_clock(), test_);
  }

  static corvane::testing::GpgHome* gpg_;
  static std::string *joe_, *other_, *revoked_, *expired_;
  // Declared before db_ and so destroyed after it: the fixture lets go of its database handle
  // before the directory goes away.
  corvane::testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  corvane::testing::FakeHttpServer server_;
  net::http::TestTransport test_;
};
corvane::testing::GpgHome* WkdLookup::gpg_ = nullptr;
std::string *WkdLookup::joe_ = nullptr, *WkdLookup::other_ = nullptr, *WkdLookup::revoked_ = nullptr,
            *WkdLookup::expired_ = nullptr;

// Both URLs answer, with different keys, so the fingerprint shows which answer was taken. The
// padded, mixed-case input must still reach the lower-case path and come back as a normalised
// email.
TEST_F(WkdLookup, AdvancedMethodFirstThenDirect) {
  server_.set_routes(json::array({route("openpgpkey.example.test", advanced_path(),
                                                    armored(gpg_->export_public(*joe_))),
                                              route("example.test", direct_path(), armored(gpg_->export_public(*other_)))}));
  Result<CryptoKey> k = lookup("  Joe.Doe@Example.TEST ");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->fingerprint, *joe_);
  EXPECT_EQ(k->email, "joe.doe@example.test");
  EXPECT_EQ(k->display_name, "Joe Doe");
  EXPECT_FALSE(k->is_own);
  EXPECT_FALSE(k->account_id.has_value());
  std::vector<json> requests = server_.requests_to(advanced_path());
  ASSERT_EQ(requests.size(), 1u);
  // A hit on the advanced URL ends the search, so the direct one is never asked.
  EXPECT_TRUE(server_.requests_to(direct_path()).empty());
  // Looking up again stores a second row.
  ASSERT_TRUE(lookup().ok());
  Result<std::vector<CryptoKey>> rows = list_crypto_keys(*db_);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
}

// A key published by gpg's tools for "JÖRG@example.test" sits under the hash of "jÖrg".
TEST_F(WkdLookup, KeyUnderTheAsciiLowerCasedHashIsFound) {
  const std::string joerg = gpg_->make_key("Jörg <JÖRG@example.test>");
  const std::string path = "/.well-known/openpgpkey/example.test/hu/" + wkd_hash_ascii("JÖRG");
  server_.set_routes(json::array({route("openpgpkey.example.test", path, armored(gpg_->export_public(joerg)))}));
  // Only the ASCII-lowered hash has a route. The lookup first asks for the hash of "jörg", finds
  // nothing, and must go on to the hash of "jÖrg" to succeed.
  Result<CryptoKey> k = lookup("JÖRG@example.test");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->fingerprint, joerg);
  EXPECT_EQ(server_.requests_to(path).size(), 1u);
}

TEST_F(WkdLookup, NotFoundOnAdvancedUnarmoredOnDirect) {
  server_.set_routes(json::array({route("example.test", direct_path(), binary(gpg_->export_public(*joe_)))}));
  Result<CryptoKey> k = lookup();
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->fingerprint, *joe_);
  // The answer was binary, yet the stored key is armored: the lookup converts it, so readers of
  // public_material see one format.
  EXPECT_TRUE(k->public_material.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
}

TEST_F(WkdLookup, SkippedAnswersAndKeysEndInTheNotFoundText) {
  // The message quotes the address as typed, capitals included, but without the blanks around it
  // that the lookup below passes in.
  const std::string not_found_de = std::string("Kein OpenPGP-Schlüssel über WKD oder ") + kWkdKeyserverHost +
                                   " für Joe.Doe@example.test gefunden.";
  struct Case {
    std::string name;
    json routes;
  };
  // Each case breaks one thing. In the 3 MiB case the body is a good key for the right address, so
  // only the declared length of 3 * 1024 * 1024 = 3145728 bytes can cause the refusal. Failures of
  // every kind end in the same text, so the caller can't tell them apart.
  const std::vector<Case> cases = {
      {"nothing anywhere", json::array()},
      {"empty 200", json::array({route("example.test", direct_path(), {{"status", 200}, {"body", ""}})})},
      {"declared 3 MiB",
       json::array({route("example.test", direct_path(),
                          {{"status", 200}, {"body", gpg_->export_public(*joe_)}, {"content_length", "3145728"}})})},
      {"key without the address", json::array({route("example.test", direct_path(), armored(gpg_->export_public(*other_)))})},
      {"expired key", json::array({route("example.test", direct_path(), armored(gpg_->export_public(*expired_)))})},
      {"redirect to http", json::array({route("example.test", direct_path(),
                                              {{"status", 302}, {"headers", {{"Location", "http://example.test/k"}}}})})},
      {"not a key", json::array({route("example.test", direct_path(), armored("hello"))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes(c.routes);
    Result<CryptoKey> k = lookup("  Joe.Doe@example.test ");
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().text(), not_found_de);
  }
  server_.set_routes(json::array());
  EXPECT_EQ(lookup("Joe.Doe@example.test", false).error().text(),
            std::string("No OpenPGP key found via WKD or ") + kWkdKeyserverHost + " for Joe.Doe@example.test.");
}

TEST_F(WkdLookup, CertifiedByAnotherKeyIsSkipped) {
  // Signing alters the key, so this test uses a home of its own; in the shared one, joe_ would
  // carry the foreign signature into other tests.
  corvane::testing::GpgHome home;
  const std::string joe = home.make_key("Joe Doe <joe.doe@example.test>");
  const std::string signer = home.make_key("Signer <signer@example.test>");
  // Names the signing key explicitly, since this home holds two secret keys and gpg could
  // otherwise choose joe's own.
  ASSERT_EQ(home.gpg({"--default-key", signer, "--quick-sign-key", joe}).exit_code, 0);
  server_.set_routes(json::array({route("example.test", direct_path(), armored(home.export_public(joe)))}));
  EXPECT_FALSE(lookup().ok());
}

// The key's packets without its user ids and their signatures (what a keyserver serves for
// an address whose user id it has not verified).
std::string without_user_ids(const std::vector<std::uint8_t>& packets) {
  std::string out;
  std::size_t i = 0;
  // True from a user id (13) or user attribute (17) until the next primary key (6) or subkey (14).
  // It tells which signatures to drop: the sequence 6, 13, 2, 14, 2 becomes 6, 14, 2, and the
  // subkey keeps its binding signature.
  bool in_user_id = false;
  while (i < packets.size()) {
    const std::uint8_t ctb = packets[i];
    std::size_t header = 0, length = 0;
    int tag = 0;
    if (ctb & 0x40) {  // new format
      tag = ctb & 0x3F;
      const std::uint8_t l0 = packets[i + 1];
      if (l0 < 192) {
        header = 2, length = l0;
      } else if (l0 < 224) {
        // Two-octet length: 193 followed by 16 gives (1 << 8) + 16 + 192 = 464.
        header = 3, length = ((l0 - 192) << 8) + packets[i + 2] + 192;
      } else {
        header = 6;
        length = (std::size_t{packets[i + 2]} << 24) | (std::size_t{packets[i + 3]} << 16) |
                 (std::size_t{packets[i + 4]} << 8) | packets[i + 5];
      }
    } else {  // old format
      // The tag sits in bits 2 to 5 and the low two bits give the size of the length field. 0x99
      // means tag 6 and type 1, so two length octets and a header of 3.
      tag = (ctb >> 2) & 0x0F;
      const int type = ctb & 3;
      const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      header = 1 + n;
      // Big-endian: the octets 0x01 0x0D give 269.
      for (std::size_t j = 0; j < n; ++j) length = (length << 8) | packets[i + 1 + j];
    }
    if (tag == 13 || tag == 17) in_user_id = true;
    if (tag == 6 || tag == 14) in_user_id = false;
    const bool drop = tag == 13 || tag == 17 || (tag == 2 && in_user_id);
    if (!drop) out.append(reinterpret_cast<const char*>(packets.data() + i), header + length);
    // Moves on by the whole packet, dropped or not, to land on the next header.
    i += header + length;
  }
  return out;
}

// (The keyserver's side, which takes such a key, is not reached here: the test server's
// certificate names only the example.test hosts.)
TEST_F(WkdLookup, AKeyWithoutUserIdsIsNotTakenFromAWkdUrl) {
  Result<OpenPgpKey> full = read_armored_public_key(gpg_->export_public(*joe_));
  ASSERT_TRUE(full.ok());
  const std::string bare = without_user_ids(full->packets);
  Result<OpenPgpKey> parsed = read_public_key_packets(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bare.data()), bare.size()));
  // Proves that the stripped bytes still parse as a key, so the refusal below comes from the
  // missing user ids and not from broken packets.
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->user_ids.empty());
  json body = {{"status", 200}, {"body_b64", base64_encode(bare)}};
  server_.set_routes(json::array({route("example.test", direct_path(), body)}));
  EXPECT_FALSE(lookup().ok());
  // The server did hand the key out once; it was turned down after reading.
  EXPECT_EQ(server_.requests_to(direct_path()).size(), 1u);
}

TEST_F(WkdLookup, RevokedKeyIsSkipped) {
  server_.set_routes(json::array({route("example.test", direct_path(), armored(gpg_->export_public(*revoked_)))}));
  EXPECT_FALSE(lookup().ok());
}

TEST_F(WkdLookup, LoopbackAddressesNeedTheTestAllowlist) {
  server_.set_routes(json::array({route("example.test", direct_path(), armored(gpg_->export_public(*joe_)))}));
  // The route would deliver a good key and connect_to still points at the server, so the emptied
  // allowlist is the only obstacle. No request may arrive, which shows that the refusal comes
  // before anything is sent.
  test_.allowed_addresses.clear();
  Result<CryptoKey> k = lookup();
  ASSERT_FALSE(k.ok());
  EXPECT_TRUE(k.error().text().starts_with("Kein OpenPGP-Schlüssel"));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace corvane::crypto
