// S/MIME certificates and PKCS#12 files made by the openssl CLI: the key-store fields read
// from a certificate, and the PKCS#12 import with its table of accepted and refused files.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "crypto/pkcs12_import.h"
#include "crypto/smime_certificate.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::crypto {
namespace {

using corvane::testing::run_program;
using corvane::testing::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string and
// no error, so a missing file shows up only in the comparison that follows.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// DER with every INTEGER whose content is `from` given the content `to`, through nested
// OCTET STRINGs that hold DER themselves (the safes of a PKCS#12 file), lengths rebuilt.
// Elements left alone keep their bytes.
std::string der_length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string b;
  // Long form: the first byte holds 0x80 plus the number of length bytes, then the length follows
  // with the highest byte first. 300 is 0x012C and becomes 82 01 2C; lengths below 128 took the
  // one-byte form above.
  for (; n; n >>= 8) b.insert(b.begin(), static_cast<char>(n & 0xff));
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}
// Walks the elements one after another and calls itself on nested content. For example 02 02 08 00
// becomes 02 04 7F FF FF FF, and each enclosing length grows with it. Returns nothing if the bytes
// do not parse as DER, which also tells the caller's level that an OCTET STRING holds plain data.
// Empty input gives an empty string.
std::optional<std::string> replace_integers(const std::string& der, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t i = 0;
  while (i < der.size()) {
    if (i + 2 > der.size()) return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(der[i]);
    // Five set low bits announce a tag number in further bytes, a form this walker does not read.
    if ((tag & 0x1f) == 0x1f) return std::nullopt;
    std::size_t len = static_cast<std::uint8_t>(der[i + 1]);
    std::size_t head = 2;
    if (len & 0x80) {
      const std::size_t nb = len & 0x7f;
      // A count of zero is the indefinite length of BER, which DER forbids. More than four length
      // bytes are refused as well, so the value fits in len.
      if (nb == 0 || nb > 4 || i + 2 + nb > der.size()) return std::nullopt;
      len = 0;
      // For 82 01 2C there are two length bytes: len becomes 1, then 1 * 256 + 0x2C = 300, and the
      // header is 4 bytes long.
      for (std::size_t k = 0; k < nb; ++k) len = (len << 8) | static_cast<std::uint8_t>(der[i + 2 + k]);
      head += nb;
    }
    if (i + head + len > der.size()) return std::nullopt;
    const std::string content = der.substr(i + head, len);
    std::optional<std::string> inner;
    // The whole content must match, so an integer that merely contains these bytes, or has a
    // leading zero byte, is left alone.
    if (tag == 0x02 && content == from) inner = to;
    else if (tag & 0x20) inner = replace_integers(content, from, to);
    else if (tag == 0x04) inner = replace_integers(content, from, to);
    // Only a changed element gets a new header. Others are copied with the header they had, so
    // their length encoding is not touched either.
    if (inner && *inner != content) {
      out += static_cast<char>(tag) + der_length(inner->size()) + *inner;
    } else if (!inner && (tag & 0x20)) {
      // A constructed element must contain DER, so a failure inside it fails the whole walk. An
      // OCTET STRING that does not parse lands in the branch below and is copied as data.
      return std::nullopt;
    } else {
      out += der.substr(i, head + len);
    }
    i += head + len;
  }
  return out;
}

// A working folder where openssl makes keys, certificates and PKCS#12 files.
class OpensslDir {
 public:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Has to return void, because ASSERT_ leaves the function with a plain return. It ends only this
  // call; the test that called it continues with the failure recorded.
  void run(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    auto out = run_program(args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Writes a self-signed certificate to name.pem and its unencrypted key to name.key, both needed
  // later by the PKCS#12 exports. The extension is added only when given, as -addext needs a
  // value.
  void rsa_cert(const std::string& name, const std::string& subj, const std::string& ext = "") const {
    std::vector<std::string> args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     path(name + ".key"), "-out", path(name + ".pem"), "-days", "30",
                                     "-subj", subj};
    if (!ext.empty()) {
      args.push_back("-addext");
      args.push_back(ext);
    }
    run(args);
  }
  // Converts on each call and leaves name.der in the folder.
  std::string der_of(const std::string& name) const {
    run({"x509", "-in", path(name + ".pem"), "-outform", "DER", "-out", path(name + ".der")});
    return read_file(path(name + ".der"));
  }
  std::string read(const std::string& name) const { return read_file(path(name)); }

 private:
  TempDir dir_;
};

// The caller owns the certificate and frees it. d2i_X509 moves the pointer it is given, hence the
// local p. Returns null if the bytes do not parse.
X509* parse_der(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The certificate is freed before the fields are returned, so they must hold copies and not point
// into it.
Result<CertificateKeyFields> fields_of(const std::string& der) {
  X509* cert = parse_der(der);
  EXPECT_NE(cert, nullptr);
  std::vector<std::uint8_t> bytes = bytes_of(der);
  Result<CertificateKeyFields> f = certificate_to_crypto_key(cert, bytes);
  X509_free(cert);
  return f;
}

TEST(CertificateFields, ReadFromOpensslCertificates) {
  OpensslDir o;
  // The subject alternative name holds one address twice in different case, a DNS name and a
  // second address. The expected list has two lower-case entries in order of appearance, without
  // the DNS name and without the subject's own address. The blanks around the common name must be
  // trimmed.
  o.rsa_cert("san", "/CN=  Erika Muster  /emailAddress=subject@example.org",
             "subjectAltName=email:Erika@Example.ORG,email:erika@example.org,DNS:example.org,email:second@example.org");
  // The alternative name has no mail address here, so the one in the subject has to step in.
  o.rsa_cert("subject-mail", "/CN=Only Subject/emailAddress=Subj@Example.org", "subjectAltName=DNS:example.org");
  o.rsa_cert("no-cn", "/C=DE/O=Example GmbH");
  o.rsa_cert("no-mail", "/CN=Nobody");

  const std::string der = o.der_of("san");
  Result<CertificateKeyFields> f = fields_of(der);
  ASSERT_TRUE(f.ok()) << f.error().text();
  auto fp = run_program({"openssl", "x509", "-in", o.path("san.pem"), "-noout", "-fingerprint", "-sha256"});
  // openssl prints a label, "=", and hex pairs joined by colons. Cutting at "=" and dropping
  // colons and the line end leaves the 64 digits of a SHA-256 value.
  std::string want_fp = fp.out.substr(fp.out.find('=') + 1);
  want_fp.erase(std::remove(want_fp.begin(), want_fp.end(), ':'), want_fp.end());
  want_fp.erase(std::remove(want_fp.begin(), want_fp.end(), '\n'), want_fp.end());
  EXPECT_EQ(f->fingerprint, want_fp);
  EXPECT_EQ(f->fingerprint.size(), 64u);
  EXPECT_EQ(f->display_name, "Erika Muster");
  EXPECT_EQ(f->addresses, (std::vector<std::string>{"erika@example.org", "second@example.org"}));
  EXPECT_EQ(f->email, "erika@example.org");
  EXPECT_EQ(f->issuer, "Erika Muster");  // self-signed
  ASSERT_TRUE(f->not_after_utc.has_value());
  // The length of a form such as 2030-01-01T00:00:00+00:00: 10 for the date, 1 for the T, 8 for
  // the time and 6 for the offset.
  EXPECT_EQ(f->not_after_utc->size(), 25u);
  EXPECT_TRUE(f->not_after_utc->ends_with("+00:00"));
  // One PEM block with LF line ends and lines of at most 64 characters, the same
  // certificate as openssl writes it.
  EXPECT_TRUE(f->public_material.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(f->public_material.ends_with("-----END CERTIFICATE-----\n"));
  std::istringstream lines(f->public_material);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 64u);
  std::string theirs = o.read("san.pem");
  // Covers line length, line ends and the encoded bytes in one comparison; the checks above make a
  // failure easier to read.
  EXPECT_EQ(f->public_material, theirs);

  Result<CertificateKeyFields> subject_mail = fields_of(o.der_of("subject-mail"));
  ASSERT_TRUE(subject_mail.ok());
  EXPECT_EQ(subject_mail->email, "subj@example.org");

  Result<CertificateKeyFields> no_cn = fields_of(o.der_of("no-cn"));
  ASSERT_TRUE(no_cn.ok());
  // Without a common name the display name is the whole subject, last component first, while the
  // issuer falls back to the organization alone.
  EXPECT_EQ(no_cn->display_name, "O=Example GmbH,C=DE");
  EXPECT_EQ(no_cn->issuer, "Example GmbH");

  Result<CertificateKeyFields> no_mail = fields_of(o.der_of("no-mail"));
  ASSERT_TRUE(no_mail.ok());
  // A certificate without any mail address is still read successfully; the empty address is left
  // for the caller to judge.
  EXPECT_EQ(no_mail->email, "");
  EXPECT_TRUE(no_mail->addresses.empty());
}

TEST(CertificateFields, NotAfterOfAUtcTime) {
  // A certificate made here, for its exact notAfter as a UTCTime.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set_string(X509_getm_notBefore(cert), "200101000000Z");
  // Two year digits make this a UTCTime, in which years below 50 belong to 20xx: 30 is read as
  // 2030.
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "300101000000Z");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("T"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, pkey);
  // Signing comes last because the signature covers the fields set above; a later change would
  // make it invalid.
  ASSERT_GT(X509_sign(cert, pkey, EVP_sha256()), 0);
  std::optional<std::vector<std::uint8_t>> der = certificate_der(cert);
  ASSERT_TRUE(der.has_value());
  Result<CertificateKeyFields> f = certificate_to_crypto_key(cert, *der);
  // Both are freed before the next assertion, so a failure there leaks nothing. The certificate
  // holds its own reference to the key.
  X509_free(cert);
  EVP_PKEY_free(pkey);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->not_after_utc, std::optional<std::string>("2030-01-01T00:00:00+00:00"));
}

TEST(Rfc4514, EscapesAndFallsBackToHex) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("#A, B+C <x>; \"q\"\\ "), -1, -1, 0);
  // The last argument, -1, adds OU to the same relative name as O instead of starting a new one;
  // that is what the "+" in the expected text stands for.
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("x"), -1, -1, -1);
  // An OID without a short name is written as dotted numbers with the hex of the DER value: 0c for
  // UTF8String, 01 for the length, 7a for "z".
  X509_NAME_add_entry_by_txt(name, "1.2.3.4", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("z"), -1, -1, 0);
  // Components appear in reverse order. The "#" is escaped because it leads the value and the
  // space because it ends it; the comma, plus, angle brackets, semicolon, quotes and backslash are
  // escaped wherever they stand.
  EXPECT_EQ(rfc4514_name(name), "1.2.3.4=#0c017a,O=\\#A\\, B\\+C \\<x\\>\\; \\\"q\\\"\\\\\\ +OU=x,C=DE");
  X509_NAME_free(name);
}

TEST(NameAttributes, BmpStringsAndBlankValues) {
  X509_NAME* name = X509_NAME_new();
  // "Zoë" as UTF-16BE, then an odd-length BMPString, then a blank UTF8String.
  const unsigned char zoe[] = {0x00, 'Z', 0x00, 'o', 0x00, 0xEB};
  const unsigned char odd[] = {0x00, 'A', 0x00};
  // UTF-16 needs two bytes per unit, so these three bytes cannot be decoded. The value has to be
  // skipped without spoiling the ones after it.
  X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_BMPSTRING, odd, sizeof odd, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("   "), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_BMPSTRING, zoe, sizeof zoe, -1, 0);
  EXPECT_EQ(name_attribute_values(name, "2.5.4.3"), std::vector<std::string>{"Zo\xC3\xAB"});
  X509_NAME_free(name);
}

// The PKCS#12 files openssl writes, and what the import makes of each.
class Pkcs12Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    o_ = new OpensslDir();
    o_->rsa_cert("me", "/CN=Me Myself/emailAddress=Me@Example.org");
    o_->rsa_cert("other", "/CN=Other");
    o_->run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", o_->path("ec.key"), "-out", o_->path("ec.pem"), "-subj", "/CN=EC"});
    // Exports with the passphrase "pw", which import() uses by default. An empty key or
    // certificate name leaves that option out.
    auto p12 = [](const std::string& out, const std::string& key, const std::string& cert,
                  std::vector<std::string> extra) {
      std::vector<std::string> args = {"pkcs12", "-export", "-passout", "pass:pw", "-out", o_->path(out)};
      if (!key.empty()) {
        args.push_back("-inkey");
        args.push_back(o_->path(key));
      }
      if (!cert.empty()) {
        args.push_back("-in");
        args.push_back(o_->path(cert));
      }
      args.insert(args.end(), extra.begin(), extra.end());
      o_->run(args);
    };
    p12("default.p12", "me.key", "me.pem", {});
    p12("legacy.p12", "me.key", "me.pem", {"-legacy"});
    p12("nomac.p12", "me.key", "me.pem", {"-nomac"});
    p12("sha512.p12", "me.key", "me.pem", {"-macalg", "sha512"});
    p12("nokeys.p12", "", "me.pem", {"-nokeys"});
    p12("ec.p12", "ec.key", "ec.pem", {});
    // Pairs the key of "me" with the certificate of "other", so the file holds a key and a
    // certificate that do not belong together.
    p12("mismatch.p12", "me.key", "", {"-nocerts", "-certfile", o_->path("other.pem")});
    // Counts near 2^31 as a crafted file carries them: the MAC's (with every other count of
    // the default export, 2048; the MAC is read first), the key bag's PBKDF2 and the legacy
    // PBE of the safe (3001 in exports without MAC).
    p12("iter-nomac.p12", "me.key", "me.pem", {"-iter", "3001", "-nomac"});
    p12("iter-legacy.p12", "me.key", "me.pem", {"-iter", "3001", "-nomac", "-legacy"});
    // 2147483647, the largest value whose top bit is clear in four bytes; one more would need a
    // leading zero byte to stay positive.
    const std::string huge("\x7f\xff\xff\xff", 4);
    auto patch = [&](const std::string& in, const std::string& out, const std::string& from) {
      std::optional<std::string> der = replace_integers(o_->read(in), from, huge);
      // Also fails when nothing was replaced. Otherwise a changed openssl default would leave the
      // file as it was, and the test would no longer reach a huge count.
      ASSERT_TRUE(der && *der != o_->read(in)) << in;
      // The temporary stream closes at the end of the statement, so the file is complete before a
      // test reads it.
      std::ofstream(o_->path(out), std::ios::binary) << *der;
    };
    // 2048 is 08 00. The length is passed explicitly because the zero byte would end a C string
    // after the first byte.
    patch("default.p12", "huge-mac.p12", std::string("\x08\x00", 2));
    // 3001 is 0B B9. This file has no MAC, so the count in the key bag is reached without a MAC
    // check before it.
    patch("iter-nomac.p12", "huge-pbkdf2.p12", std::string("\x0b\xb9", 2));
    patch("iter-legacy.p12", "huge-pbe.p12", std::string("\x0b\xb9", 2));
  }
  static void TearDownTestSuite() {
    delete o_;
    o_ = nullptr;
  }
  static Result<ImportedSmimeKey> import(const std::string& file, const std::string& pass = "pw") {
    std::vector<std::uint8_t> bytes = bytes_of(o_->read(file));
    return import_smime_pkcs12(bytes, SecretString(pass), std::nullopt, runtime::system_clock());
  }
  static OpensslDir* o_;
};
OpensslDir* Pkcs12Import::o_ = nullptr;

TEST_F(Pkcs12Import, AcceptedAndRefusedFiles) {
  const std::string open_failed = "PKCS#12 (.p12/.pfx) konnte nicht geöffnet werden (Passwort prüfen): ";
  struct Case {
    std::string name, file, pass;
    bool ok;
    std::string error_prefix;
  };
  // Refusals are compared by their beginning, because the text after the prefix may come from the
  // library. The three huge counts add "Iterationszahl", so they must be refused for the count
  // itself and not for a wrong passphrase, which has the same prefix.
  const std::vector<Case> cases = {
      {"default export", "default.p12", "pw", true, ""},
      {"legacy RC2/3DES export", "legacy.p12", "pw", true, ""},
      {"without MAC", "nomac.p12", "pw", true, ""},
      {"MAC over SHA-512", "sha512.p12", "pw", false, open_failed},
      {"wrong passphrase", "default.p12", "wrong", false, open_failed},
      {"certificates only", "nokeys.p12", "pw", false,
       "Kein privater Schlüssel mit Zertifikat in der PKCS#12-Datei gefunden."},
      {"key and an unrelated certificate", "mismatch.p12", "pw", false,
       "Kein privater Schlüssel mit Zertifikat in der PKCS#12-Datei gefunden."},
      {"EC key", "ec.p12", "pw", false, "Privater S/MIME-Schlüssel wird nicht unterstützt (RSA erwartet): "},
      {"not PKCS#12 at all", "me.pem", "pw", false, open_failed},
      {"export with 3001 iterations", "iter-nomac.p12", "pw", true, ""},
      {"MAC iteration count 0x7FFFFFFF", "huge-mac.p12", "pw", false, open_failed + "Iterationszahl"},
      {"PBKDF2 iteration count 0x7FFFFFFF", "huge-pbkdf2.p12", "pw", false, open_failed + "Iterationszahl"},
      {"PKCS#12 PBE iteration count 0x7FFFFFFF", "huge-pbe.p12", "pw", false, open_failed + "Iterationszahl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImportedSmimeKey> r = import(c.file, c.pass);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_TRUE(r.error().text().starts_with(c.error_prefix)) << r.error().text();
      // The passphrase that was tried must not turn up in a message that may be shown or logged.
      EXPECT_EQ(r.error().text().find(c.pass), std::string::npos);
      // There is no key to look at after a refusal, so the checks below are for accepted files.
      continue;
    }
    EXPECT_EQ(r->key.email, "me@example.org");
    EXPECT_EQ(r->key.display_name, "Me Myself");
    EXPECT_TRUE(r->key.is_own);
    EXPECT_TRUE(r->key.is_default);
    EXPECT_EQ(r->key.protocol, "smime");
  }
}

TEST_F(Pkcs12Import, VaultValueHoldsTheCertificateAndThePkcs8Key) {
  Result<ImportedSmimeKey> r = import("default.p12");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string text(r->vault_value.view());
  EXPECT_TRUE(text.starts_with("{\"certDerB64\":\""));
  // The ordered variant keeps the keys as they stand in the text; the plain json type would sort
  // them and hide a changed order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"certDerB64", "keyDerB64", "kind"}));
  EXPECT_EQ(j["kind"], "smime_pkcs8");
  auto cert = base64_decode(j["certDerB64"].get<std::string>());
  ASSERT_TRUE(cert.ok());
  // The stored bytes must equal openssl's own DER of the certificate, so nothing was re-encoded
  // differently on the way through the PKCS#12 file.
  EXPECT_EQ(std::string(cert->begin(), cert->end()), o_->der_of("me"));
  // The key file is converted to unencrypted PKCS#8 DER, the form that the kind "smime_pkcs8"
  // names, so the two keys can be compared byte by byte.
  o_->run({"pkcs8", "-topk8", "-nocrypt", "-in", o_->path("me.key"), "-outform", "DER", "-out",
           o_->path("me.p8")});
  auto key = base64_decode(j["keyDerB64"].get<std::string>());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(std::string(key->begin(), key->end()), o_->read("me.p8"));
}

}  // namespace
}  // namespace corvane::crypto
