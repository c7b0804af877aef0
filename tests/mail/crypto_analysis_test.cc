// The structural first look of the crypto analysis over messages made by gpg and by hand:
// whatever it rules out, the full analysis gives no verdict for either, and the screened
// analysis gives exactly the full one's verdict and inner content.
#include "mail/crypto_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto_fixture.h"
#include "crypto/key_caches.h"
#include "crypto/key_store.h"
#include "crypto/openpgp_keys.h"
#include "support/gpg_home.h"

namespace corvane::mail {
namespace {

using corvane::testing::GpgHome;

// Both strings are what make_key returned and serve as key names in the gpg calls.
struct Keys {
  GpgHome gpg;
  std::string bob;  // own key with its secret in the vault
  std::string alice;  // a contact
};

// Key pairs are slow to make, so one set serves the whole suite, while the key store is filled
// anew before each test.
class CryptoAnalysisTest : public crypto::testing::KeyStoreTest {
 protected:
  static void SetUpTestSuite() {
    k_ = new Keys();
    k_->bob = k_->gpg.make_key("Bob <bob@example.org>");
    k_->alice = k_->gpg.make_key("Alice <alice@example.org>");
  }
  static void TearDownTestSuite() {
    delete k_;
    k_ = nullptr;
  }
  // The base class goes first because the keys are saved into the store it prepares. The key
  // caches take no store as argument, so they are cleared to keep results of an earlier test out
  // of this one.
  void SetUp() override {
    KeyStoreTest::SetUp();
    crypto::clear_crypto_key_caches();
    // Bob's secret key allows decryption; for Alice the public key suffices, as her signatures are
    // only checked.
    save_pgp_key("bob-own", k_->gpg.export_public(k_->bob), k_->gpg.export_secret(k_->bob));
    save_pgp_key("alice-row", k_->gpg.export_public(k_->alice));
  }

  // Returns the armored output of one gpg run on the input. Fresh keys have no trust, and gpg
  // would refuse to encrypt to them without the trust model given here. The file name goes last,
  // after the options and the command.
  static std::string gpg_out(const std::vector<std::string>& args, const std::string& input) {
    const std::string in = k_->gpg.write_file("input", input);
    std::vector<std::string> a = {"--trust-model", "always", "--armor", "--output", "-"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back(in);
    auto out = k_->gpg.gpg(a);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }

  // A pointer, so that gpg runs in SetUpTestSuite and not during static initialisation; null
  // before and after the suite.
  static Keys* k_;
};
Keys* CryptoAnalysisTest::k_ = nullptr;

// A positive first look may still end without a verdict, but a negative one must never hide one.
// So the table has rows with false/false, true/false and true/true, and none with false/true.
TEST_F(CryptoAnalysisTest, FirstLookRulesOutOnlyWhatTheFullAnalysisLeavesAlone) {
  const std::string from = "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\n";
  const std::string text = "Hallo Bob,\r\ndas Angebot steht.\r\n";
  const std::string encrypted = gpg_out({"--recipient", k_->bob, "--encrypt"}, text);
  const std::string cleartext = gpg_out({"--local-user", k_->alice, "--clearsign"}, text);
  // These are the exact bytes Alice signs, headers included. The signed message below must embed
  // them unchanged, as one different line end would break the signature.
  const std::string entity = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  const std::string detached = gpg_out({"--local-user", k_->alice, "--detach-sign"}, entity);
  const std::string pgp_mime_encrypted =
      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
      "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--e\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + encrypted + "\r\n--e--\r\n";
  // The CRLF before a boundary line belongs to the boundary and not to the part, so the extra one
  // after the entity leaves the signed bytes as they were.
  const std::string pgp_mime_signed =
      "Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\"; "
      "boundary=\"s\"\r\n\r\n--s\r\n" + entity + "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" +
      detached + "\r\n--s--\r\n";
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n" + entity +
      "\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>" + text + "</p>\r\n--a--\r\n";
  // Armor in a part below multipart/mixed is not looked for, so this message counts as unprotected
  // despite the encrypted block.
  const std::string mixed_with_armor =
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n" + entity +
      "\r\n--m\r\nContent-Type: text/plain; name=\"key.asc\"\r\n\r\n" + encrypted + "\r\n--m--\r\n";

  struct Case {
    const char* name;
    std::string message;  // after the From and To lines
    bool may_be_protected;
    bool analysed;  // the full analysis gives a verdict
  };
  // Inline armor counts only at the start of a text/plain body. White space may precede it, the
  // no-break space included, but prose or an invalid byte passes the first look and then gets no
  // verdict. Having a verdict does not mean a good one: the S/MIME signature that cannot be read
  // still gets one, while unreadable enveloped data gets none.
  const std::vector<Case> cases = {
      {"plain text", "Content-Type: text/plain\r\n\r\n" + text, false, false},
      {"no content type", "\r\n" + text, false, false},
      {"alternative", alternative, false, false},
      {"armored part inside mixed", mixed_with_armor, false, false},
      {"armor under text/html", "Content-Type: text/html\r\n\r\n" + encrypted, false, false},
      {"unknown multipart/encrypted", "Content-Type: multipart/encrypted; protocol=x\r\n\r\n" + encrypted,
       false, false},
      {"armor quoted in the middle of prose", "Content-Type: text/plain\r\n\r\nSieh hier:\r\n" + encrypted,
       true, false},
      {"armor after an invalid byte", "Content-Type: text/plain\r\n\r\n\xff" + encrypted, true, false},
      {"inline encrypted", "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + encrypted, true, true},
      {"inline encrypted, upper-case type", "Content-Type: TEXT/PLAIN\r\n\r\n" + encrypted, true, true},
      {"inline encrypted after white space", "\r\n \xc2\xa0\r\n\t" + encrypted + "\r\n\r\n", true, true},
      {"cleartext signed", "Content-Type: text/plain\r\n\r\n" + cleartext, true, true},
      {"PGP/MIME encrypted", pgp_mime_encrypted, true, true},
      {"PGP/MIME signed, folded type", pgp_mime_signed, true, true},
      {"PGP/MIME encrypted with a third part",
       "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
       "--e\r\n\r\nVersion: 1\r\n--e\r\n\r\n" + encrypted + "\r\n--e\r\n\r\nx\r\n--e--\r\n",
       true, true},
      {"S/MIME enveloped data that does not read",
       "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\nMIAGCSqG\r\n", true, false},
      {"S/MIME signed", "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
       "boundary=\"s\"\r\n\r\n--s\r\n" + entity + "\r\n--s\r\nContent-Type: application/x-pkcs7-signature\r\n\r\n"
       "MIAGCSqG\r\n--s--\r\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared lines end without a blank line, so a row continues the header block; the row
    // without a content type starts with the empty line that closes it.
    const std::string raw = from + c.message;
    EXPECT_EQ(may_be_protected(raw), c.may_be_protected);
    const std::optional<CryptoAnalysis> full = analyze_message_crypto_unscreened(raw, *db_, *vault_, runtime::system_clock());
    EXPECT_EQ(full.has_value(), c.analysed);
    const std::optional<CryptoAnalysis> screened = analyze_message_crypto(raw, *db_, *vault_, runtime::system_clock());
    // Asserted before both are dereferenced: from here on one check of full covers screened too.
    ASSERT_EQ(screened.has_value(), full.has_value());
    if (!full) continue;
    EXPECT_EQ(screened->info, full->info);
    EXPECT_EQ(screened->inner_mime, full->inner_mime);
  }
}

}  // namespace
}  // namespace corvane::mail
