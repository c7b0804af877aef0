// Protecting queued items before transport: protocol choice, key lookup through the store
// and the vault, the header split, the failure texts, and the recipient grouping. The keys
// are made by gpg and openssl; what we produce is read back by them.
#include "send/outgoing_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/crypto_fixture.h"
#include "crypto/key_caches.h"
#include "crypto/key_commands.h"
#include "crypto/openpgp_keys.h"
#include "crypto/mime_entity.h"
#include "mail/outgoing/addresses.h"
#include "send/compose_request.h"
#include "support/gpg_home.h"
#include "support/smime_ca.h"

namespace corvane::send {
namespace {

// The keys and certificates the protection works with come from crypto.
using namespace ::corvane::crypto;  // NOLINT(google-build-using-namespace)

using corvane::testing::GpgHome;
using corvane::testing::read_file_text;
using corvane::testing::SmimeCa;
using corvane::testing::SmimeIdentity;
using corvane::testing::write_file_text;

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Gives the text form that an outbox row keeps in crypto_json, so the tests go through the real
// writer and reader of the options.
std::string options(bool sign, bool encrypt, std::optional<std::string> method = std::nullopt) {
  return send::mail_crypto_send_options_to_text({sign, encrypt, std::move(method)});
}

// The text with every MIME boundary replaced by "B" (the builder draws new ones each time).
std::string without_boundaries(std::string text) {
  const std::string key = "boundary=\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t start = at + key.size();
    const std::string boundary = text.substr(start, text.find('"', start) - start);
    // Starts at the beginning of the text so that the header parameter and the delimiter lines are
    // replaced alike. The replacement is one character long, so p + 1 is the first position after
    // it.
    for (std::size_t p = text.find(boundary); p != std::string::npos; p = text.find(boundary, p + 1)) {
      text.replace(p, boundary.size(), "B");
    }
  }
  return text;
}

// The body of the last part of a PGP/MIME encrypted message: the armored OpenPGP message.
std::string armored_message(const std::string& message) {
  const std::size_t begin = message.find("-----BEGIN PGP MESSAGE-----");
  const std::size_t end = message.find("-----END PGP MESSAGE-----");
  // 25 is the length of the END line, which belongs to the block and must be included for gpg to
  // accept it.
  return message.substr(begin, end + 25 - begin) + "\n";
}

TEST(NormalizeEmail, BareLowerCaseAddress) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "  Bob@Example.NET ", "bob@example.net"},
      {"display name", "Bob Builder <Bob@Example.net>", "bob@example.net"},
      {"blanks inside brackets", "X < Bob@Example.net >", "bob@example.net"},
      {"empty brackets", "Nobody <>", ""},
      {"unclosed bracket", "Bob <bob@example.net", "bob <bob@example.net"},
      {"first pair wins", "<a@x.org> <b@y.org>", "a@x.org"},
      {"unicode", "ÄRGER@Beispiel.DE", "ärger@beispiel.de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_email(c.input), c.want);
  }
}

TEST(SortHeaderLines, ContentFieldsGoInsideWithTheirContinuations) {
  struct Case {
    std::string name;
    std::string header;
    std::string outer;
    std::string inner;
  };
  // Content-Type, Content-Transfer-Encoding and Content-Disposition move inside in any letter
  // case; Content-ID stays outside. A folded line follows the field above it: the boundary line
  // goes with CONTENT-TYPE, the second subject line stays with Subject. An empty line ends that
  // link, so " folded" lands outside even after a content field. Both halves come back with CRLF
  // after every line, whatever ended the line before.
  const std::vector<Case> cases = {
      {"plain split",
       "From: a@x.org\r\nSubject: Hallo\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
       "Content-Transfer-Encoding: 8bit\r\nContent-ID: <c@x>",
       "From: a@x.org\r\nSubject: Hallo\r\nMIME-Version: 1.0\r\nContent-ID: <c@x>\r\n",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n"},
      {"folded content type moves whole, folded subject stays whole",
       "Subject: a long\r\n\tsubject\r\nCONTENT-TYPE: multipart/mixed;\r\n\tboundary=\"b\"\r\nDate: d",
       "Subject: a long\r\n\tsubject\r\nDate: d\r\n", "CONTENT-TYPE: multipart/mixed;\r\n\tboundary=\"b\"\r\n"},
      {"disposition and bare LF", "content-disposition: inline\nTo: b@y.org\n",
       "To: b@y.org\r\n", "content-disposition: inline\r\n"},
      {"continuation first goes outside", " stray\r\nContent-Type: text/plain", " stray\r\n",
       "Content-Type: text/plain\r\n"},
      {"continuation after a dropped empty line goes outside",
       "Content-Type: text/plain\r\n\r\n folded", " folded\r\n", "Content-Type: text/plain\r\n"},
      {"several carriage returns", "X: 1\r\r\n", "X: 1\r\n", ""},
      {"no content fields", "From: a@x.org", "From: a@x.org\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedHeader sorted = sort_header_lines(c.header);
    EXPECT_EQ(sorted.outer, c.outer);
    EXPECT_EQ(sorted.inner, c.inner);
  }
}

TEST(AssembleProtectedMessage, AddsMimeVersionOnlyWhenMissing) {
  const std::string entity = "Content-Type: application/x\r\n\r\nbody";
  // The entity begins with its own header field, so the outer header has to end with a line break
  // and no blank line. A blank line there would turn the Content-Type into body text.
  EXPECT_EQ(assemble_protected_message("From: a@x.org\r\n", entity),
            "From: a@x.org\r\nMIME-Version: 1.0\r\n" + entity);
  // The field name is compared without regard to case, and the existing spelling is kept. A second
  // MIME-Version line would make the header invalid.
  EXPECT_EQ(assemble_protected_message("From: a@x.org\r\nmime-VERSION: 1.0\r\n", entity),
            "From: a@x.org\r\nmime-VERSION: 1.0\r\n" + entity);
}

// An encrypted message can show which keys it was encrypted to. One common copy would therefore
// reveal Bcc recipients to the others, so each of them gets a message encrypted separately.
TEST(PlanOutgoingCopies, BccRecipientsGetCopiesOfTheirOwnOnlyWhenEncrypting) {
  struct Case {
    std::string name;
    std::string to, cc, bcc;
    std::optional<std::string> crypto;
    // One pair for each planned copy: the envelope recipients, and whether the copy is encrypted
    // for exactly these instead of the visible recipients.
    std::vector<std::pair<std::vector<std::string>, bool>> want;
    // The addresses from To and Cc. Bcc addresses stand in only if both of those are empty.
    std::vector<std::string> crypto_recipients;
  };
  // Two visible and two Bcc recipients give one shared copy when nothing is encrypted, but three
  // copies with encryption: one for To and Cc together and one for each Bcc address. Encrypting
  // without Bcc keeps the flag false, since the visible recipients are the normal case. Options
  // that cannot be read plan like a plain message. Address lists may be separated by commas or
  // semicolons.
  const std::vector<Case> cases = {
      {"plain with bcc", "Bob <bob@x.org>", "c@x.org", "h1@x.org, h2@x.org", std::nullopt,
       {{{"bob@x.org", "c@x.org", "h1@x.org", "h2@x.org"}, false}}, {"bob@x.org", "c@x.org"}},
      {"sign only with bcc", "bob@x.org", "", "h1@x.org", options(true, false),
       {{{"bob@x.org", "h1@x.org"}, false}}, {"bob@x.org"}},
      {"encrypt with bcc", "bob@x.org", "c@x.org", "h1@x.org; H2 <h2@x.org>", options(true, true),
       {{{"bob@x.org", "c@x.org"}, true}, {{"h1@x.org"}, true}, {{"h2@x.org"}, true}}, {"bob@x.org", "c@x.org"}},
      {"encrypt with bcc only", "", "", "h1@x.org, h2@x.org", options(false, true),
       {{{"h1@x.org"}, true}, {{"h2@x.org"}, true}}, {"h1@x.org", "h2@x.org"}},
      {"encrypt without bcc", "bob@x.org", "", "", options(false, true), {{{"bob@x.org"}, false}}, {"bob@x.org"}},
      {"unreadable options", "bob@x.org", "", "h1@x.org", std::string("{nope"),
       {{{"bob@x.org", "h1@x.org"}, false}}, {"bob@x.org"}},
      {"empty pieces are left out", "<>, bob@x.org", "", "", std::nullopt, {{{"bob@x.org"}, false}}, {"bob@x.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::OutboxItem item;
    item.to_addrs = c.to;
    item.cc_addrs = c.cc;
    item.bcc_addrs = c.bcc;
    item.crypto_json = c.crypto;
    std::vector<OutgoingCopy> copies = plan_outgoing_copies(item);
    // The sizes are asserted first because the loop indexes both lists with the same counter.
    ASSERT_EQ(copies.size(), c.want.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
      EXPECT_EQ(copies[i].delivered_to, c.want[i].first) << i;
      EXPECT_EQ(copies[i].protect_for_delivered, c.want[i].second) << i;
    }
    EXPECT_EQ(outgoing_crypto_recipients(item), c.crypto_recipients);
  }
}

// Keys and certificates are made once for the whole suite, since gpg and openssl take time to
// generate them. They are only material: a test starts with no keys in its store and calls
// own_pgp, bob_pgp, own_smime or bob_smime for those it needs.
class OutgoingProtection : public crypto::testing::KeyStoreTest {
 protected:
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    erika_pgp_ = gpg_->make_key("Erika <erika@example.org>");
    bob_pgp_ = gpg_->make_key("Bob <bob@example.net>");
    ca_ = new SmimeCa();
    // issue returns a value, so it is kept on the heap like the other suite objects and freed in
    // TearDownTestSuite.
    erika_smime_ = new SmimeIdentity(ca_->issue("erika", "erika@example.org"));
    bob_smime_ = new SmimeIdentity(ca_->issue("bob", "bob@example.net"));
  }
  static void TearDownTestSuite() {
    delete bob_smime_;
    delete erika_smime_;
    delete ca_;
    delete gpg_;
  }
  void SetUp() override {
    // Runs first because the helpers below use the store and vault that the base class provides.
    KeyStoreTest::SetUp();
    account_.id = "acc";
    account_.display_name = "Erika Muster";
    account_.email = "erika@example.org";
    item_.id = "item-1";
    item_.account_id = "acc";
    item_.to_addrs = "Bob <bob@example.net>";
    item_.subject = "Geheimes Treffen";
    item_.text_body = "Um acht\nam Brunnen.";
    item_.html_body = "<p>Um acht am Brunnen.</p>";
    // A fixed Message-Id and date leave the MIME boundaries as the difference between two builds
    // of the same item, and without_boundaries evens those out.
    overrides_.message_id = "<fixed@corvane.local>";
    overrides_.date_unix = 1700000000;
  }

  // An own key also needs the vault, which holds the private half. The contact helpers take only
  // the store, because a contact has a public key and nothing secret.
  CryptoKey own_pgp() { return corvane::testing::store_own_pgp_key(*db_, *vault_, *gpg_, erika_pgp_, "erika@example.org"); }
  CryptoKey bob_pgp() { return corvane::testing::store_contact_pgp_key(*db_, *gpg_, bob_pgp_, "bob@example.net"); }
  CryptoKey own_smime() {
    return corvane::testing::store_own_smime_key(*db_, *vault_, *ca_, *erika_smime_, "erika@example.org");
  }
  // Takes another certificate when a test wants one, such as an expired one, and files it under
  // Bob's address all the same.
  CryptoKey bob_smime(const SmimeIdentity* id = nullptr) {
    return corvane::testing::store_contact_smime_key(*db_, id ? *id : *bob_smime_, "bob@example.net");
  }

  Result<std::string> protect(const std::string& crypto) {
    // The options stay on item_ after the call, so a later call to built() works on the same item
    // with them set.
    item_.crypto_json = crypto;
    return apply_outgoing_crypto(*db_, *vault_, account_, item_, runtime::system_clock(), overrides_);
  }
  // The message before any protection, as the reference for what must leave unchanged or reappear
  // after decryption.
  std::string built() {
    Result<mail::BuiltMessage> b = mail::build_mime_message(account_, item_, runtime::system_clock(), overrides_);
    EXPECT_TRUE(b.ok());
    return b.ok() ? b->bytes : std::string();
  }
  // For cases that must fail. If protection succeeds after all, the returned "<sent>" cannot match
  // an expected text, so the comparison reports it as well.
  std::string error_of(const std::string& crypto) {
    Result<std::string> out = protect(crypto);
    EXPECT_FALSE(out.ok());
    return out.ok() ? std::string("<sent>") : out.error().text();
  }

  static GpgHome* gpg_;
  static std::string erika_pgp_;
  static std::string bob_pgp_;
  static SmimeCa* ca_;
  static SmimeIdentity* erika_smime_;
  static SmimeIdentity* bob_smime_;
  accounts::Account account_;
  mail::OutboxItem item_;
  mail::BuildOverrides overrides_;
};
// Static data members need a definition outside the class. The pointers stay null until
// SetUpTestSuite fills them.
GpgHome* OutgoingProtection::gpg_ = nullptr;
std::string OutgoingProtection::erika_pgp_;
std::string OutgoingProtection::bob_pgp_;
SmimeCa* OutgoingProtection::ca_ = nullptr;
SmimeIdentity* OutgoingProtection::erika_smime_ = nullptr;
SmimeIdentity* OutgoingProtection::bob_smime_ = nullptr;

TEST_F(OutgoingProtection, ItemsAskingForNothingLeaveAsBuilt) {
  // Options that are absent, ask for nothing or cannot be parsed all have the same result: the
  // message as built, with no error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"no options", std::nullopt},
      {"neither sign nor encrypt", options(false, false, "openpgp")},
      {"not JSON", std::string("{sign: true")},
      {"wrong shape", std::string("[\"yes\"]")},
  };
  // Built while the item has no options yet, so it is the plain form that every case is measured
  // against.
  const std::string want = built();
  for (const auto& [name, crypto] : cases) {
    SCOPED_TRACE(name);
    item_.crypto_json = crypto;
    Result<std::string> out = apply_outgoing_crypto(*db_, *vault_, account_, item_, runtime::system_clock(), overrides_);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(without_boundaries(*out), without_boundaries(want));
  }
}

TEST_F(OutgoingProtection, MethodChoosesTheProtocol) {
  // Only an S/MIME key is stored at first. A case that insists on OpenPGP then fails with its own
  // text, and a case left to the automatic choice shows itself by an S/MIME signature.
  own_smime();
  struct Case {
    std::optional<std::string> method;
    std::string want;  // the Content-Type that starts the protected entity, or the failure
  };
  const std::string pgp_missing = "Kein eigener OpenPGP-Schlüssel zum Signieren für erika@example.org vorhanden.";
  const std::string smime = "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"";
  // Only the listed spellings of OpenPGP and PGP select OpenPGP. " openpgp" with its leading blank
  // and "gpg" are not among them and fall to the automatic choice, just like an absent method.
  const std::vector<Case> cases = {
      {"OpenPGP", pgp_missing}, {"PGP", pgp_missing}, {"pgp", pgp_missing},
      {"S/MIME", smime},        {"SMIME", smime},     {"smime", smime},
      {" openpgp", smime},      {"gpg", smime},       {"auto", smime},
      {std::nullopt, smime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.value_or("<absent>"));
    Result<std::string> out = protect(options(true, false, c.method));
    // A failure is compared as text with the same field as a success, so an unexpected error shows
    // up as a mismatch with its wording.
    if (!out.ok()) {
      EXPECT_EQ(out.error().text(), c.want);
      continue;
    }
    // The search text joins both lines, so the protected entity has to start directly after
    // MIME-Version.
    EXPECT_NE(out->find("MIME-Version: 1.0\r\n" + c.want), std::string::npos) << *out;
  }
  // With an own OpenPGP key as well, the automatic choice takes OpenPGP.
  own_pgp();
  // The same options as for the absent method above now give OpenPGP. The only thing that changed
  // is the second own key.
  Result<std::string> out = protect(options(true, false));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->find("\r\nContent-Type: multipart/signed; micalg=pgp-sha256"), std::string::npos);
}

TEST_F(OutgoingProtection, OpenPgpSignedAndEncryptedMessageKeepsTheHeaderOutside) {
  own_pgp();
  bob_pgp();
  Result<std::string> out = protect(options(true, true));
  ASSERT_TRUE(out.ok()) << out.error().text();

  const MimeEntityParts parts = split_mime_entity(*out);
  const std::string header(parts.header);
  EXPECT_NE(header.find("Subject: Geheimes Treffen\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Message-Id: <fixed@corvane.local>\r\n"), std::string::npos) << header;
  // The builder already writes MIME-Version, so a count of 1 shows that the assembly did not add
  // another.
  EXPECT_EQ(count(header, "MIME-Version:"), 1u) << header;
  // The original Content-Type has moved into the encrypted part; the one left outside describes
  // the encryption.
  EXPECT_EQ(count(header, "Content-Type:"), 1u) << header;
  // Takes the start of the last header line, whose expected text is 43 characters long. This works
  // because the split header carries no line break at its end.
  EXPECT_EQ(header.substr(header.rfind("\r\n") + 2, 43), "Content-Type: multipart/encrypted; protocol");
  // Part of the text body, searched in the whole message. The subject, by contrast, stays readable
  // outside.
  EXPECT_EQ(out->find("Um acht"), std::string::npos);

  // Bob reads it; inside is the signed entity whose first part starts with the inner header.
  auto decrypted = gpg_->gpg({"--decrypt", gpg_->write_file("m.asc", armored_message(*out))});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  const std::string& inner = decrypted.out;
  // rfind with position 0 tests for a prefix: it can match only at the very start.
  ASSERT_EQ(inner.rfind("Content-Type: multipart/signed; micalg=pgp-sha256;", 0), 0u) << inner;
  const std::string first_part_start = "\r\n\r\n--";
  // The blank line before the first delimiter is found, and 4 skips its two line breaks. The next
  // line break ends the delimiter line, and 2 more characters lead to the start of the first part.
  const std::size_t part1 = inner.find("\r\n", inner.find(first_part_start) + 4) + 2;
  EXPECT_EQ(inner.substr(part1, 13), "Content-Type:");
  // The reference is a second build with other boundaries, so both sides are normalised before the
  // body is looked for.
  EXPECT_NE(without_boundaries(inner).find(std::string(split_mime_entity(without_boundaries(built())).body)),
            std::string::npos)
      << "the body travels unchanged";
  const std::string packets = gpg_->list_packets(armored_message(*out));
  EXPECT_EQ(count(packets, ":pubkey enc packet:"), 2u) << "Bob and the sender\n" << packets;
}

TEST_F(OutgoingProtection, EncryptionAloneNeedsNoOwnKey) {
  bob_pgp();
  Result<std::string> out = protect(options(false, true, "openpgp"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  // One packet here against two in the signed case: without an own key in the store the message is
  // encrypted to Bob alone.
  EXPECT_EQ(count(gpg_->list_packets(armored_message(*out)), ":pubkey enc packet:"), 1u);
  auto decrypted = gpg_->gpg({"--decrypt", gpg_->write_file("e.asc", armored_message(*out))});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  // With no signature layer the decrypted content is directly the text and HTML alternative.
  EXPECT_EQ(decrypted.out.rfind("Content-Type: multipart/alternative;", 0), 0u) << decrypted.out;
}

TEST_F(OutgoingProtection, SmimeSignedAndEncryptedMessageOpensWithOpenssl) {
  own_smime();
  bob_smime();
  Result<std::string> out = protect(options(true, true, "smime"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->find("\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data"), std::string::npos);
  write_file_text(ca_->path("p.eml"), *out);
  // The sender must be able to open the message too, to read it later. Both rounds write p.signed,
  // and the verification below uses what the last one left.
  for (const SmimeIdentity* who : {bob_smime_, erika_smime_}) {
    auto decrypted = ca_->try_openssl({"cms", "-decrypt", "-in", ca_->path("p.eml"), "-recip", who->cert_path,
                                       "-inkey", who->key_path, "-out", ca_->path("p.signed")});
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  }
  auto verified = ca_->try_openssl({"cms", "-verify", "-in", ca_->path("p.signed"), "-CAfile", ca_->ca_path(),
                                    "-out", ca_->path("p.content")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // Once the signature is taken off, the original content is back, starting with the content
  // fields that were moved inside.
  EXPECT_EQ(read_file_text(ca_->path("p.content")).rfind("Content-Type: multipart/alternative;", 0), 0u);
}

TEST_F(OutgoingProtection, FailureTexts) {
  // The mixed case tests that the texts name the normalised address, and the Cc address that it is
  // checked along with To.
  item_.to_addrs = "Bob <Bob@Example.net>, carol@example.net";
  item_.cc_addrs = "Dora <dora@example.net>";
  EXPECT_EQ(error_of(options(true, false)),
            "Kein eigener OpenPGP- oder S/MIME-Schlüssel für erika@example.org gefunden. Bitte in den "
            "Einstellungen anlegen oder importieren.");
  EXPECT_EQ(error_of(options(true, false, "smime")),
            "Kein eigenes S/MIME-Zertifikat zum Signieren für erika@example.org vorhanden.");
  // Encryption alone needs no own key, so the first thing missing is the recipients' keys. All of
  // them are named at once, in the order To, then Cc.
  EXPECT_EQ(error_of(options(false, true, "openpgp")),
            "OpenPGP-Public-Key fehlt für Empfänger: bob@example.net, carol@example.net, dora@example.net. Bitte "
            "in den Einstellungen importieren oder per WKD suchen.");
  bob_pgp();
  // With Bob's key stored, only the other two remain in the list.
  EXPECT_EQ(error_of(options(false, true, "openpgp")),
            "OpenPGP-Public-Key fehlt für Empfänger: carol@example.net, dora@example.net. Bitte in den "
            "Einstellungen importieren oder per WKD suchen.");
  // Bob is listed again, because his OpenPGP key is of no use for S/MIME.
  EXPECT_EQ(error_of(options(false, true, "smime")),
            "S/MIME-Zertifikat fehlt für Empfänger: bob@example.net, carol@example.net, dora@example.net. Bitte "
            "in den Einstellungen importieren.");
}

TEST_F(OutgoingProtection, UnusableRecipientCertificatesAreRefused) {
  const SmimeIdentity expired = ca_->expire(*bob_smime_, "bob-expired");
  CryptoKey row = bob_smime(&expired);
  EXPECT_EQ(error_of(options(false, true, "smime")), "Ungültiges S/MIME-Zertifikat für bob@example.net: abgelaufen");
  // Reuses the returned row with content that cannot be parsed as a certificate. Only the text
  // before the cause is compared then, since the cause here is the parser's.
  row.public_material = "not a certificate";
  ASSERT_TRUE(save_crypto_key(*db_, row).ok());
  const std::string text = error_of(options(false, true, "smime"));
  EXPECT_EQ(text.rfind("Ungültiges S/MIME-Zertifikat für bob@example.net: ", 0), 0u) << text;
}

// Keys gpg revoked, let expire or made for signing only: the compose check does not count
// them and says why, and sending names the recipient instead of the library's "No
// suitable key".
TEST_F(OutgoingProtection, UnusableOpenPgpKeysAreReportedWithTheirReason) {
  // A separate key ring, so that revoking and expiring keys does not touch the pairs shared by the
  // suite.
  GpgHome g;
  const std::string rita = g.make_key("Rita <rita@example.net>");
  {
    // gpg keeps a prepared revocation for each new key and puts a colon before its BEGIN line to
    // prevent an accidental import. Cutting just after that colon removes it together with the
    // explanation above.
    std::string rev = read_file_text(g.home() + "/openpgp-revocs.d/" + rita + ".rev");
    rev = rev.substr(rev.find(":-----BEGIN") + 1);
    ASSERT_EQ(g.gpg({"--import", g.write_file("rev.asc", rev)}).exit_code, 0);
  }
  // Created on 1 January 2020 with one day to live, so the key has long expired without any
  // waiting.
  const std::string otto = g.make_key("Otto <otto@example.net>", "1d", "20200101T000000");
  // Made for signing only and valid without end, so the lack of an encryption key is its sole
  // defect.
  ASSERT_EQ(g.gpg({"--quick-gen-key", "Sina <sina@example.net>", "ed25519", "sign", "0"}).exit_code, 0);
  corvane::testing::store_contact_pgp_key(*db_, g, rita, "rita@example.net");
  corvane::testing::store_contact_pgp_key(*db_, g, otto, "otto@example.net");
  // The call that made this key returned no fingerprint, so it is selected by address.
  corvane::testing::store_contact_pgp_key(*db_, g, "sina@example.net", "sina@example.net");
  bob_pgp();

  Result<RecipientCheck> check = check_recipient_keys(
      *db_, "erika@example.org",
      mail::distinct_addresses({"rita@example.net, Otto <otto@example.net>", "sina@example.net", "bob@example.net"}),
      runtime::system_clock());
  ASSERT_TRUE(check.ok()) << check.error().text();
  ASSERT_EQ(check->recipients.size(), 4u);
  // The last entry is the counter-check: null means no problem, and only then may has_pgp be true.
  const std::vector<std::pair<std::string, nlohmann::ordered_json>> want = {
      {"rita@example.net", "revoked"}, {"otto@example.net", "expired"},
      {"sina@example.net", "noEncryptionKey"}, {"bob@example.net", nullptr}};
  const nlohmann::ordered_json j = recipient_check_to_json(*check);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(check->recipients[i].email, want[i].first);
    EXPECT_EQ(check->recipients[i].has_pgp, want[i].second.is_null());
    EXPECT_EQ(j["recipients"][i]["pgpProblem"], want[i].second);
    // No S/MIME certificate is stored for anyone here. A missing one is not reported as a problem;
    // only an unusable one would be.
    EXPECT_EQ(j["recipients"][i]["smimeProblem"], nullptr);
  }
  // One unusable key among the recipients is enough to rule out OpenPGP for the whole message.
  EXPECT_FALSE(check->all_pgp);

  struct Case {
    std::string to, error;
  };
  // In the last case Bob has a good key, so the text must name Sina alone.
  const std::vector<Case> cases = {
      {"Rita <rita@example.net>", "Der OpenPGP-Schlüssel von rita@example.net ist nicht verwendbar: widerrufen."},
      {"otto@example.net", "Der OpenPGP-Schlüssel von otto@example.net ist nicht verwendbar: abgelaufen."},
      {"bob@example.net, sina@example.net",
       "Der OpenPGP-Schlüssel von sina@example.net ist nicht verwendbar: kein Schlüssel zum Verschlüsseln."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    item_.to_addrs = c.to;
    EXPECT_EQ(error_of(options(false, true, "openpgp")), c.error);
  }
  // A usable older key of the same address is taken over the revoked newer one.
  Result<ImportedPgpKey> older = import_armored_key(gpg_->export_public(bob_pgp_), "rita@example.net", std::nullopt, runtime::system_clock());
  ASSERT_TRUE(older.ok());
  // Dated back to 2020 so that it is the older of the two rows. Taking the newest row without
  // checking it would end in the refusal seen above.
  older->key.created_at_utc = "2020-01-01T00:00:00+00:00";
  ASSERT_TRUE(save_crypto_key(*db_, older->key).ok());
  item_.to_addrs = "rita@example.net";
  Result<std::string> out = protect(options(false, true, "openpgp"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The shared key ring holds Bob's private key but not Rita's, which lives in g. Decryption can
  // therefore succeed only if the older key was used.
  EXPECT_EQ(gpg_->gpg({"--decrypt", gpg_->write_file("r.asc", armored_message(*out))}).exit_code, 0);
}

// An expired newest certificate gives way to a valid older one of the same address.
TEST_F(OutgoingProtection, SmimeEncryptionTakesTheNewestValidCertificate) {
  const SmimeIdentity expired = ca_->expire(*bob_smime_, "bob-expired-newest");
  auto row = [&](const SmimeIdentity& id, const std::string& created) {
    CryptoKey k = key(id.cert_path, kSmime, false, "bob@example.net", created);
    k.public_material = id.cert_pem;
    ASSERT_TRUE(save_crypto_key(*db_, k).ok());
  };
  // The valid certificate is dated January and the expired one June, so a choice by date alone
  // would pick the expired one.
  row(*bob_smime_, "2026-01-01T00:00:00+00:00");
  row(expired, "2026-06-01T00:00:00+00:00");
  Result<RecipientCheck> check = check_recipient_keys(*db_, "erika@example.org", {"bob@example.net"}, runtime::system_clock());
  ASSERT_TRUE(check.ok());
  // The check before sending and the sending itself must agree: a usable older certificate counts
  // for both.
  EXPECT_TRUE(check->recipients.at(0).has_smime);
  Result<std::string> out = protect(options(false, true, "smime"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  write_file_text(ca_->path("newest-valid.eml"), *out);
  // Names the valid certificate as the recipient, so opening the message needs an entry for that
  // one.
  auto decrypted = ca_->try_openssl({"cms", "-decrypt", "-in", ca_->path("newest-valid.eml"), "-recip",
                                     bob_smime_->cert_path, "-inkey", bob_smime_->key_path, "-out",
                                     ca_->path("newest-valid.txt")});
  EXPECT_EQ(decrypted.exit_code, 0) << decrypted.err;
}

TEST_F(OutgoingProtection, DamagedOrMissingVaultEntries) {
  CryptoKey smime = own_smime();
  CryptoKey pgp = own_pgp();
  // A genuine certificate, so that in the cases using it the key field is the only thing wrong.
  const std::string cert = base64_encode(erika_smime_->cert_der);
  struct Case {
    std::string name;
    // Replaces the whole entry, so no case depends on what an earlier one left behind.
    std::string entry;  // the vault text; empty: no entry
    std::string method;
    std::string want;
  };
  // The texts show the order of the checks. "[1]" has neither field and is reported as a bad
  // certificate, so that field is looked up first. With "%%%%" as key and "AAAA" as certificate
  // the Base64 error of the key comes out, so decoding happens before the certificate is parsed.
  const std::vector<Case> cases = {
      {"smime entry missing", "", "smime", "Privater S/MIME-Schlüssel fehlt im Tresor."},
      {"smime keyDerB64 missing", "{\"certDerB64\":\"" + cert + "\"}", "smime", "S/MIME RSA-Schlüssel ungültig"},
      {"smime key not a string", "{\"keyDerB64\":7,\"certDerB64\":\"" + cert + "\"}", "smime",
       "S/MIME RSA-Schlüssel ungültig"},
      {"smime entry not an object", "[1]", "smime", "S/MIME Zertifikat ungültig"},
      {"smime key not Base64", "{\"keyDerB64\":\"%%%%\",\"certDerB64\":\"AAAA\"}", "smime", "invalid Base64 text"},
      {"smime entry not JSON", "kein json", "smime", "invalid JSON at byte 0"},
      {"pgp entry missing", "", "openpgp", "Privater OpenPGP-Schlüssel fehlt im Tresor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vault entry is named after the key row, so damaging it leaves the row in place. The key
    // is found, and only reading its private half fails.
    const std::string id = c.method == "smime" ? smime.id : pgp.id;
    if (c.entry.empty()) {
      ASSERT_TRUE(storage::vault_remove_secret(*vault_, key_vault_entry(id)).ok());
    } else {
      ASSERT_TRUE(storage::vault_set_secret(*vault_, key_vault_entry(id), c.entry).ok());
    }
    EXPECT_EQ(error_of(options(true, false, c.method)), c.want);
  }
}

TEST_F(OutgoingProtection, MissingBuilderInputFailsBeforeAnyKeyWork) {
  // No keys are stored in this test either. Were keys looked up first, the text would complain
  // about a missing key and not about the missing recipient.
  item_.to_addrs = "";
  EXPECT_EQ(error_of(options(true, true)), "Mindestens eine Empfängeradresse (An, CC oder BCC) ist erforderlich.");
}

}  // namespace
}  // namespace corvane::send
