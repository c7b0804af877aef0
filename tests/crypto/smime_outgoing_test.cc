// S/MIME signing and encryption of outgoing entities, read back by the openssl CLI: the
// signature verifies against the test CA, the CMS holds exactly the attributes we write,
// and the enveloped content decrypts for every listed certificate.
#include "crypto/smime_outgoing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/mime_entity.h"
#include "support/smime_ca.h"

namespace corvane::crypto {
namespace {

using corvane::testing::read_file_text;
using corvane::testing::SmimeCa;
using corvane::testing::SmimeIdentity;
using corvane::testing::write_file_text;

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The needle must not be empty.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Takes the first quoted boundary and returns an empty string if there is none. For an
// encrypted-then-nested entity that would be the outermost header's value.
std::string boundary_of(const std::string& entity) {
  const std::string key = "boundary=\"";
  std::size_t start = entity.find(key);
  if (start == std::string::npos) return {};
  start += key.size();
  return entity.substr(start, entity.find('"', start) - start);
}

struct SignedParts {
  std::string content;    // part 1, exactly as a verifier takes it
  std::string signature;  // part 2, header and body
};

// Expects an entity with exactly a content and a signature part and does not check the searches,
// so callers test the boundary first. The CRLF before a delimiter is part of the delimiter and is
// left out of the content. With boundary "x" the opening line is 5 bytes; if second is 10, the
// signature part starts at 10 + 2 + 5 = 17.
SignedParts parts_of(const std::string& entity) {
  const std::string b = boundary_of(entity);
  const std::string open = "--" + b + "\r\n";
  const std::size_t first = entity.find(open) + open.size();
  const std::size_t second = entity.find("\r\n" + open, first);
  const std::size_t close = entity.find("\r\n--" + b + "--\r\n", second);
  return {entity.substr(first, second - first),
          entity.substr(second + 2 + open.size(), close - second - 2 - open.size())};
}

// The DER bytes of the base64 body of an entity (everything after its blank line).
std::string der_of_body(const std::string& entity) {
  std::string b64;
  // The line breaks are removed before decoding. The body is copied into a string that lives as
  // long as the loop.
  for (char c : std::string(split_mime_entity(entity).body)) {
    if (c != '\r' && c != '\n') b64.push_back(c);
  }
  Result<std::vector<std::uint8_t>> der = base64_decode(b64);
  EXPECT_TRUE(der.ok());
  // A failed decode is recorded above and gives an empty string, so the caller fails later with
  // openssl's own message instead of reading a missing value.
  return der.ok() ? std::string(der->begin(), der->end()) : std::string();
}

// Accepts a body with or without a final CRLF, since either way the loop ends after the last line.
void expect_base64_lines(std::string_view body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    lines.emplace_back(body.substr(start, end - start));
    start = end + 2;
  }
  // Guards lines.back() below, which is undefined on an empty vector. It leaves only this helper,
  // not the calling test.
  ASSERT_FALSE(lines.empty());
  // Each line but the last must be full. 160 characters have to give 76, 76 and 8; an early break
  // such as 60, 76, 24 fails here.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u) << i;
  EXPECT_LE(lines.back().size(), 76u);
}

// One test CA and three identities serve the whole suite. Tests share the CA's folder for their
// files, so each uses its own file names or overwrites what it wrote before.
class SmimeOutgoing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new SmimeCa();
    alice_ = new SmimeIdentity(ca_->issue("alice", "alice@example.org"));
    bob_ = new SmimeIdentity(ca_->issue("bob", "bob@example.net"));
    // The elliptic-curve identity comes from the same CA, so a refusal is about the key type and
    // not about the issuer.
    ec_ = new SmimeIdentity(ca_->issue("eve", "eve@example.net", "ec"));
  }
  static void TearDownTestSuite() {
    delete ec_;
    delete bob_;
    delete alice_;
    delete ca_;
  }
  static SmimeCa* ca_;
  static SmimeIdentity* alice_;
  static SmimeIdentity* bob_;
  static SmimeIdentity* ec_;
};
SmimeCa* SmimeOutgoing::ca_ = nullptr;
SmimeIdentity* SmimeOutgoing::alice_ = nullptr;
SmimeIdentity* SmimeOutgoing::bob_ = nullptr;
SmimeIdentity* SmimeOutgoing::ec_ = nullptr;

// Bare LF line ends on purpose: signing has to turn them into CRLF, while encryption has to keep
// them, and both tests compare against this text.
const std::string kEntity = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nHallo\nWelt\n";

TEST(WrapBase64Lines, CutsAtEveryMultipleOf76) {
  const std::string a76(76, 'A');
  const std::string b76(76, 'B');
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The cases sit at the edges of a line: 76 characters stay whole, 77 break once, 152 break once
  // and not again at the end. A CRLF stands between lines only, so whoever needs a final one adds
  // it.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "QUJD", "QUJD"},
      {"exactly one line", a76, a76},
      {"two full lines", a76 + b76, a76 + "\r\n" + b76},
      {"one more", a76 + "C", a76 + "\r\nC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_base64_lines(c.input), c.want);
  }
}

TEST_F(SmimeOutgoing, SignedEntityVerifiesAndCarriesOnlyOurAttributes) {
  Result<std::string> signed_entity = smime_sign_message(kEntity, alice_->key_pkcs8_der, alice_->cert_der);
  ASSERT_TRUE(signed_entity.ok()) << signed_entity.error().text();
  const std::string b = boundary_of(*signed_entity);
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest.
  ASSERT_EQ(b.rfind("----=_cv_smime_", 0), 0u);
  EXPECT_EQ(b.size(), std::string("----=_cv_smime_").size() + 32);
  EXPECT_EQ(signed_entity->rfind("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
                                 "micalg=sha-256; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n", 0),
            0u);
  const SignedParts parts = parts_of(*signed_entity);
  // The verifier hashes these bytes, so the conversion has to be visible in the message itself and
  // not just in the digest.
  EXPECT_EQ(parts.content, to_crlf(kEntity));  // bare LF became CRLF
  const std::string sig_header =
      "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n";
  // Must stop the test on a mismatch, because the next line cuts the header off by its length.
  ASSERT_EQ(parts.signature.rfind(sig_header, 0), 0u);
  expect_base64_lines(std::string_view(parts.signature).substr(sig_header.size()));
  // The closing delimiter is the boundary plus 8 characters: CRLF and two dashes before it, two
  // dashes and CRLF after it.
  EXPECT_EQ(signed_entity->substr(signed_entity->size() - b.size() - 8), "\r\n--" + b + "--\r\n");

  // As a mail reader sees it: the whole message, verified against the CA.
  const std::string message = ca_->path("signed.eml");
  // The function returns an entity and not a complete message, so the MIME-Version line is put in
  // front before openssl reads it.
  write_file_text(message, "MIME-Version: 1.0\r\n" + *signed_entity);
  auto verified = ca_->try_openssl({"cms", "-verify", "-in", message, "-CAfile", ca_->ca_path(), "-out",
                                    ca_->path("verified.out")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // Ties the two readings together: what openssl verified is the same text that parts_of cut out.
  EXPECT_EQ(read_file_text(ca_->path("verified.out")), parts.content);

  // Exactly content-type and message-digest, no eContent, one certificate.
  const std::string der = ca_->path("sig.der");
  write_file_text(der, der_of_body(parts.signature));
  const std::string printed = ca_->openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", der}).out;
  const std::size_t attrs_at = printed.find("signedAttrs:");
  ASSERT_NE(attrs_at, std::string::npos) << printed;
  // Cut down to the signed attributes, because other fields of the printout also contain "object:"
  // or similar words.
  const std::string attrs = printed.substr(attrs_at, printed.find("signatureAlgorithm:", attrs_at) - attrs_at);
  EXPECT_EQ(count(attrs, "object: contentType"), 1u) << attrs;
  EXPECT_EQ(count(attrs, "object: messageDigest"), 1u) << attrs;
  // Two object lines in total, with one of each kind counted above, leave no room for a third
  // attribute.
  EXPECT_EQ(count(attrs, "object:"), 2u) << attrs;
  EXPECT_EQ(count(printed, "signingTime"), 0u) << printed;
  EXPECT_EQ(count(printed, "SMIMECapabilities"), 0u) << printed;
  EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << printed;
  EXPECT_EQ(count(printed, "d.certificate:"), 1u) << printed;
  const std::size_t unsigned_at = printed.find("unsignedAttrs:");
  ASSERT_NE(unsigned_at, std::string::npos);
  // "unsignedAttrs:" is 14 characters long. The next character that is not a space or line break
  // has to begin "<ABSENT>", so an "<ABSENT>" that belongs to a later field does not count.
  EXPECT_EQ(printed.find_first_not_of(" \n", unsigned_at + 14), printed.find("<ABSENT>", unsigned_at)) << printed;
}

TEST_F(SmimeOutgoing, KeyAndCertificateForms) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> cert;
    std::string error;  // empty: signs
  };
  // Both encodings of alice's key must sign. The curve key is a readable PKCS#8 key of the wrong
  // type and gets the same text as garbage. The garbage certificate has a correct outer SEQUENCE
  // header of length 3, so it fails on its content and not on its length.
  const std::vector<Case> cases = {
      {"pkcs8", alice_->key_pkcs8_der, alice_->cert_der, ""},
      {"pkcs1", alice_->key_pkcs1_der, alice_->cert_der, ""},
      {"empty key", {}, alice_->cert_der, "S/MIME RSA-Schlüssel ungültig"},
      {"elliptic-curve key", ec_->key_pkcs8_der, alice_->cert_der, "S/MIME RSA-Schlüssel ungültig"},
      {"garbage key", {1, 2, 3}, alice_->cert_der, "S/MIME RSA-Schlüssel ungültig"},
      {"garbage certificate", alice_->key_pkcs8_der, {0x30, 0x03, 1, 2, 3}, "S/MIME Zertifikat ungültig"},
      {"empty certificate", alice_->key_pkcs8_der, {}, "S/MIME Zertifikat ungültig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = smime_sign_message(kEntity, c.key, c.cert);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().text();
      const std::string message = ca_->path("form.eml");
      write_file_text(message, "MIME-Version: 1.0\r\n" + *out);
      // The content is thrown away; only the exit code, which covers signature and chain, matters
      // here.
      auto verified = ca_->try_openssl({"cms", "-verify", "-in", message, "-CAfile", ca_->ca_path(), "-out", "/dev/null"});
      EXPECT_EQ(verified.exit_code, 0) << verified.err;
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().text(), c.error);
    }
  }
}

TEST_F(SmimeOutgoing, EnvelopedEntityDecryptsForEveryRecipient) {
  // Two different recipients in one call. Each must be able to decrypt with their own key alone,
  // which the loop below tries in turn.
  Result<std::string> encrypted = smime_encrypt_message(kEntity, {bob_->cert_der, alice_->cert_der});
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().text();
  const std::string header =
      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
  ASSERT_EQ(encrypted->rfind(header, 0), 0u);
  ASSERT_EQ(encrypted->substr(encrypted->size() - 2), "\r\n");
  // The final CRLF, checked just above, is left out, so only the Base64 lines themselves are
  // measured.
  expect_base64_lines(std::string_view(*encrypted).substr(header.size(), encrypted->size() - header.size() - 2));

  const std::string message = ca_->path("enveloped.eml");
  write_file_text(message, "MIME-Version: 1.0\r\n" + *encrypted);
  for (const SmimeIdentity* who : {bob_, alice_}) {
    SCOPED_TRACE(who->cert_path);
    const std::string out = ca_->path("decrypted.out");
    // Without -binary openssl may convert line ends on output, and the comparison with the LF text
    // would then say nothing about what was encrypted.
    auto decrypted = ca_->try_openssl({"cms", "-decrypt", "-in", message, "-recip", who->cert_path, "-inkey",
                                       who->key_path, "-binary", "-out", out});
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    EXPECT_EQ(read_file_text(out), kEntity);  // the entity's bytes, not converted
  }
  const std::string der = ca_->path("env.der");
  write_file_text(der, der_of_body(*encrypted));
  const std::string printed = ca_->openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", der}).out;
  // One key-transport entry for each certificate passed in.
  EXPECT_EQ(count(printed, "d.ktri:"), 2u) << printed;
  // rsaEncryption as key-transport algorithm means PKCS#1 v1.5 padding; OAEP would print another
  // name.
  EXPECT_EQ(count(printed, "algorithm: rsaEncryption"), 2u) << printed;
  EXPECT_NE(printed.find("algorithm: aes-256-cbc"), std::string::npos) << printed;
  EXPECT_NE(printed.find("originatorInfo: <ABSENT>"), std::string::npos) << printed;
  // The match includes the line break and the indentation of openssl's printout, so it is tied to
  // this one field.
  EXPECT_NE(printed.find("unprotectedAttrs:\n      <ABSENT>"), std::string::npos) << printed;
}

TEST_F(SmimeOutgoing, EncryptingASignedEntityEnclosesItWhole) {
  Result<std::string> signed_entity = smime_sign_message(kEntity, alice_->key_pkcs8_der, alice_->cert_der);
  ASSERT_TRUE(signed_entity.ok());
  // The same certificate is passed twice on purpose; the list is not reduced to distinct
  // recipients, as the count at the end shows.
  Result<std::string> encrypted = smime_encrypt_message(*signed_entity, {bob_->cert_der, bob_->cert_der});
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().text();
  const std::string message = ca_->path("both.eml");
  write_file_text(message, "MIME-Version: 1.0\r\n" + *encrypted);
  const std::string out = ca_->path("both.out");
  auto decrypted = ca_->try_openssl({"cms", "-decrypt", "-in", message, "-recip", bob_->cert_path, "-inkey",
                                     bob_->key_path, "-binary", "-out", out});
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  // Headers, boundary and signature part come back unchanged. A recipient can thus verify the
  // signature after decrypting, which any rewritten line end inside would spoil.
  EXPECT_EQ(read_file_text(out), *signed_entity);

  const std::string der = ca_->path("both.der");
  write_file_text(der, der_of_body(*encrypted));
  const std::string printed = ca_->openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", der}).out;
  EXPECT_EQ(count(printed, "d.ktri:"), 2u) << "the same certificate twice gives two recipient infos";
}

TEST_F(SmimeOutgoing, UnusableRecipientCertificatesFailTheWholeEncryption) {
  // The bytes 30 00 are an empty SEQUENCE, valid DER but no certificate. bob's good certificate
  // stands first, so a failure shows that no message for the remaining recipients is returned.
  Result<std::string> garbage = smime_encrypt_message(kEntity, {bob_->cert_der, {0x30, 0x00}});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().text(), "Ungültiges S/MIME-Empfängerzertifikat");

  // This certificate parses, so the error comes from the later key check and names the type it
  // found.
  Result<std::string> ec = smime_encrypt_message(kEntity, {bob_->cert_der, ec_->cert_der});
  ASSERT_FALSE(ec.ok());
  EXPECT_EQ(ec.error().text(), "Kein unterstützter RSA Public-Key im Zertifikat: EC");
}

}  // namespace
}  // namespace corvane::crypto
