/*
 * Builds outgoing S/MIME entities as finished MIME text. Signing turns the entity into CRLF form,
 * hashes it, signs a small set of attributes that carry the hash, and places the resulting CMS
 * structure as a second part behind the unchanged content. Encryption produces one AES-encrypted
 * copy of the entity and wraps its content key separately for each recipient certificate. Both
 * paths parse certificates with the same strict reader, identify them by issuer and serial number,
 * and finish through the same ContentInfo, Base64 and line-wrapping steps. No state is kept
 * between calls; OpenSSL's per-thread error queue is drained on failures so that old errors don't
 * colour later messages.
 */
#include "crypto/smime_outgoing.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "core/encoding.h"
#include "core/random.h"
#include "core/secret.h"
#include "crypto/der_writer.h"
#include "crypto/mime_entity.h"

namespace corvane::crypto {
namespace {

// In signed mail this type appears twice, as the encapsulated content type and as the value of the
// content-type attribute. CMS requires the two to agree, so change them together.
constexpr const char* kIdData = "1.2.840.113549.1.7.1";
constexpr const char* kIdSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kIdEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kAttrContentType = "1.2.840.113549.1.9.3";
constexpr const char* kAttrMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kAes256Cbc = "2.16.840.1.101.3.4.1.42";

constexpr const char* kCrlf = "\r\n";

// Takes the oldest queued OpenSSL error, then empties the queue, so a later failure can't report a
// leftover. The fallback is used when OpenSSL queued nothing. Call it directly after the failing
// operation, before other OpenSSL calls alter the queue.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The deleters in this group let the early error returns below release OpenSSL objects without
// cleanup code of their own.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Gives null for empty or undecodable input and also when bytes follow the certificate. d2i_X509
// moves p past what it consumed, so p must end exactly at the end of the input. Signing depends on
// this, because it copies the caller's bytes verbatim into the SignedData.
Cert read_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* raw = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw && p != der.data() + der.size()) {
    X509_free(raw);
    raw = nullptr;
  }
  ERR_clear_error();
  return Cert(raw);
}

// Accepts null and answers false for it. Keys restricted to RSA-PSS have a different base id and
// are refused too, which fits the PKCS#1 v1.5 operations used here.
bool is_rsa(const EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// PKCS#8 first, then a bare PKCS#1 RSAPrivateKey.
EvpPkey read_private_key(std::span<const std::uint8_t> der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EvpPkey key;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  if (!key) {
    // The first attempt may have advanced p, when the PKCS#8 wrapper parsed but its key could not
    // be converted, so the second starts again from the beginning.
    p = der.data();
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  }
  ERR_clear_error();
  if (!is_rsa(key.get())) return nullptr;
  return key;
}

// IssuerAndSerialNumber of the certificate.
Result<der::Bytes> issuer_and_serial(X509* cert) {
  // Given a null output pointer, the i2d functions allocate the buffer themselves, hence the copy
  // into Bytes followed by OPENSSL_free. Receiving programs compare this pair with their own
  // certificates to find the matching signer or recipient entry.
  unsigned char* name = nullptr;
  const int name_len = i2d_X509_NAME(X509_get_issuer_name(cert), &name);
  if (name_len <= 0) return Error::message(openssl_error_text("issuer name not encodable"));
  der::Bytes issuer(name, name + name_len);
  OPENSSL_free(name);
  unsigned char* serial = nullptr;
  const int serial_len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &serial);
  if (serial_len <= 0) return Error::message(openssl_error_text("serial number not encodable"));
  der::Bytes number(serial, serial + serial_len);
  OPENSSL_free(serial);
  return der::sequence({issuer, number});
}

// SHA-256 is written without a parameters field, while the RSA identifiers go through
// algorithm_null and carry an explicit NULL, as the CMS algorithm conventions expect.
der::Bytes algorithm(const char* oid) { return der::sequence({der::oid(oid)}); }
der::Bytes algorithm_null(const char* oid) { return der::sequence({der::oid(oid), der::null()}); }

der::Bytes content_info(const char* type, const der::Bytes& content) {
  return der::sequence({der::oid(type), der::explicit_tag(0, content)});
}

// A fresh random part per call makes a clash with a line of the content practically impossible, so
// the content isn't searched for it. The "=_" can't occur in quoted-printable or Base64 text
// either.
std::string boundary() { return "----=_cv_smime_" + new_uuid_simple(); }

// Signs in one shot with RSA's default PKCS#1 v1.5 padding, which must match the
// sha256WithRSAEncryption identifier in the SignerInfo. The first EVP_DigestSign call has no
// output buffer and only asks for the maximum length; the second signs, and the result is cut to
// the length really written.
Result<der::Bytes> rsa_sign_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Error::message("signing failed");
  }
  der::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Error::message("signing failed");
  }
  sig.resize(len);
  return sig;
}

}  // namespace

// No line break follows the last line, so callers add their own. 76 characters stay one line, 77
// become a full line, CRLF and one character, and 152 get a single CRLF in the middle.
std::string wrap_base64_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 76 == 0) out.append(kCrlf);
    out.push_back(text[i]);
  }
  return out;
}

// Decoding the re-encoded key info gives a key object the caller owns, independent of the
// certificate's lifetime.
Result<EvpPkey> certificate_rsa_public_key(X509* certificate) {
  unsigned char* spki = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &spki);
  if (len <= 0) {
    return Error::message("SPKI-Codierung fehlgeschlagen: " + openssl_error_text("no public key"));
  }
  const unsigned char* p = spki;
  EvpPkey key(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(spki);
  if (!key) {
    return Error::message("Kein unterstützter RSA Public-Key im Zertifikat: " +
                              openssl_error_text("undecodable key"),
                          ErrorKind::kMalformed);
  }
  if (!is_rsa(key.get())) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return Error::message(std::string("Kein unterstützter RSA Public-Key im Zertifikat: ") +
                              (type ? type : "unknown key type"),
                          ErrorKind::kMalformed);
  }
  return key;
}

Result<std::string> smime_sign_message(std::string_view entity,
                                       std::span<const std::uint8_t> private_key_der,
                                       std::span<const std::uint8_t> certificate_der) {
  // Conversion must come before hashing: the digest has to cover exactly the bytes that are later
  // written as part 1. Any change to content after this point would invalidate the signature.
  const std::string content = to_crlf(entity);
  Cert cert = read_certificate(certificate_der);
  if (!cert) return Error::message("S/MIME Zertifikat ungültig", ErrorKind::kMalformed);
  EvpPkey key = read_private_key(private_key_der);
  if (!key) return Error::message("S/MIME RSA-Schlüssel ungültig", ErrorKind::kMalformed);

  // Setting up the signer: who signs, with which digest, over which content.
  Result<der::Bytes> sid = issuer_and_serial(cert.get());
  if (!sid.ok()) return Error::message("S/MIME SignerInfoBuilder Fehler: " + sid.error().text());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest)) {
    return Error::message("S/MIME SignerInfoBuilder Fehler: " + openssl_error_text("digest failed"));
  }

  // The signed attributes, content-type and message-digest only: the signature covers
  // their DER SET OF encoding, and [0] IMPLICIT of that same encoding goes into the SignerInfo.
  const der::Bytes attributes = der::set_of({
      der::sequence({der::oid(kAttrContentType), der::set_of({der::oid(kIdData)})}),
      der::sequence({der::oid(kAttrMessageDigest),
                     der::set_of({der::octet_string(std::span<const std::uint8_t>(digest))})}),
  });
  // The signed bytes begin with the SET OF tag 0x31, whereas the SignerInfo carries the same
  // attributes under 0xA0. A verifier puts 0x31 back before checking, so signing the 0xA0 form
  // would make verification fail.
  Result<der::Bytes> signature = rsa_sign_sha256(key.get(), attributes);
  // Whatever went wrong in the RSA operation is not described further.
  if (!signature.ok()) return Error::message("S/MIME Signatur Fehler: signature computation failed");

  // Field order is fixed by CMS, and version 1 goes with naming the signer by issuer and serial
  // number.
  const der::Bytes signer_info = der::sequence({
      der::integer(1),
      *sid,
      algorithm(kSha256),
      der::implicit(0, attributes),
      algorithm_null(kSha256WithRsa),
      der::octet_string(*signature),
  });
  // The certificate is embedded byte for byte as supplied, not re-encoded, so its own signature
  // stays intact. Being the only member, it needs no SET OF sorting under the 0xA0 tag.
  const der::Bytes cert_der(certificate_der.begin(), certificate_der.end());
  const der::Bytes signed_data = der::sequence({
      der::integer(1),
      der::set_of({algorithm(kSha256)}),
      der::sequence({der::oid(kIdData)}),  // detached: no eContent
      der::tlv(0xA0, cert_der),            // certificates [0] IMPLICIT SET OF: the signer's
      der::set_of({signer_info}),
  });
  const der::Bytes info = content_info(kIdSignedData, signed_data);

  const std::string b = boundary();
  std::string out;
  // Twice the DER size leaves room for Base64 and its line breaks: 3000 bytes become 4000
  // characters plus 52 CRLFs, 4104 in all.
  out.reserve(content.size() + info.size() * 2 + 512);
  // The micalg value names the digest so that a reader can hash part 1 while streaming; it must
  // change along with kSha256.
  out += "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
         "micalg=sha-256; boundary=\"" + b + "\"\r\n\r\n";
  out += "--" + b + kCrlf;
  out += content;
  // The CRLF in front of the delimiter belongs to the delimiter under the MIME rules, not to part
  // 1, which is why it isn't part of the hashed content.
  out += std::string(kCrlf) + "--" + b + kCrlf;
  out += "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n";
  out += wrap_base64_lines(base64_encode(info));
  out += std::string(kCrlf) + "--" + b + "--" + kCrlf;
  return out;
}

Result<std::string> smime_encrypt_message(std::string_view entity,
                                          const std::vector<std::vector<std::uint8_t>>& certificates_der) {
  // All certificates are parsed before any key is extracted, so an unreadable certificate is
  // reported even if an earlier one has an unsupported key type. One bad recipient fails the whole
  // call; none is skipped silently.
  std::vector<Cert> certs;
  for (const std::vector<std::uint8_t>& der_bytes : certificates_der) {
    Cert cert = read_certificate(der_bytes);
    if (!cert) return Error::message("Ungültiges S/MIME-Empfängerzertifikat", ErrorKind::kMalformed);
    certs.push_back(std::move(cert));
  }
  std::vector<EvpPkey> keys;
  for (const Cert& cert : certs) {
    CV_ASSIGN_OR_RETURN(EvpPkey key, certificate_rsa_public_key(cert.get()));
    keys.push_back(std::move(key));
  }
  // An empty list passes both loops untouched and must stop here, otherwise the result would be a
  // message nobody could open.
  if (certs.empty()) {
    return Error::message("S/MIME-Verschlüsselung fehlgeschlagen: keine Empfänger");
  }
  auto failed = [](std::string_view what) {
    return Error::message("S/MIME-Verschlüsselung fehlgeschlagen: " + openssl_error_text(what));
  };

  // 32 bytes are the AES-256 key size. The key is filled in place rather than returned in a plain
  // vector like the IV, which isn't secret and travels inside the message.
  SecretBytes content_key(32);
  random_bytes(std::span<std::uint8_t>(content_key.data(), content_key.size()));
  std::vector<std::uint8_t> iv = random_bytes(16);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher(EVP_CIPHER_CTX_new());
  // EVP's default padding is the completion to whole blocks that CMS prescribes.
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, content_key.data(), iv.data()) != 1) {
    return failed("cipher setup failed");
  }
  // Padding adds 1 to 16 bytes, so 16 extra are enough: a 20-byte entity becomes 32 bytes, a
  // 32-byte one 48, an empty one 16.
  std::vector<std::uint8_t> ciphertext(entity.size() + 16);
  int written = 0;
  int final_len = 0;
  // Update writes whole blocks only and Final appends the padded last one, so Final must start at
  // the offset Update reached. For 20 bytes, each writes 16.
  if (EVP_EncryptUpdate(cipher.get(), ciphertext.data(), &written,
                        reinterpret_cast<const unsigned char*>(entity.data()),
                        static_cast<int>(entity.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), ciphertext.data() + written, &final_len) != 1) {
    return failed("encryption failed");
  }
  ciphertext.resize(static_cast<std::size_t>(written + final_len));

  // certs and keys were filled in the same order, so index i means the same recipient in both.
  // Every recipient gets the same content key, wrapped with its own public key.
  std::vector<der::Bytes> recipients;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(keys[i].get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, content_key.data(), content_key.size()) != 1) {
      return failed("key transport failed");
    }
    // The queried length is the modulus size, for example 256 bytes for a 2048-bit key.
    der::Bytes wrapped(len);
    if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &len, content_key.data(), content_key.size()) != 1) {
      return failed("key transport failed");
    }
    wrapped.resize(len);
    Result<der::Bytes> rid = issuer_and_serial(certs[i].get());
    if (!rid.ok()) return Error::message("S/MIME-Verschlüsselung fehlgeschlagen: " + rid.error().text());
    recipients.push_back(der::sequence({der::integer(0), *rid, algorithm_null(kRsaEncryption),
                                        der::octet_string(wrapped)}));
  }

  // Version 0 fits because every recipient entry is itself version 0 and there are no originator
  // infos or unprotected attributes. set_in_order keeps the caller's recipient order. The IV is
  // the cipher's algorithm parameter, and tag 0x80 is primitive: the ciphertext follows directly,
  // without an inner OCTET STRING.
  const der::Bytes enveloped = der::sequence({
      der::integer(0),
      der::set_in_order(recipients),
      der::sequence({der::oid(kIdData), der::sequence({der::oid(kAes256Cbc), der::octet_string(iv)}),
                     der::tlv(0x80, ciphertext)}),  // encryptedContent [0] IMPLICIT
  });
  const der::Bytes info = content_info(kIdEnvelopedData, enveloped);

  std::string out;
  out += "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
  out += wrap_base64_lines(base64_encode(info));
  out += kCrlf;
  return out;
}

}  // namespace corvane::crypto
