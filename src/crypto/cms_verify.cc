/*
 * Decodes CMS SignedData and turns its signature into a status for display. parse_cms_content_info
 * unwraps the outer structure, decode_signed_data reads the fields, and verify_cms_signed_data
 * takes them together with the content bytes. Verification looks for the signer's certificate in
 * the message and then among the stored keys, checks the signature, and after that weighs key
 * usage, dates, sender address and stored fingerprint. Decoding problems come back as errors,
 * whereas verification puts its findings into a CryptoMessageInfo.
 */
#include "crypto/cms_verify.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "core/ascii.h"
#include "crypto/key_caches.h"
#include "crypto/key_store.h"
#include "crypto/mime_entity.h"
#include "crypto/smime_certificate.h"
#include "runtime/clock.h"

namespace corvane::crypto {
namespace {

using der::Element;
using der::TagClass;

constexpr const char* kNoSignerInfo = "S/MIME SignedData enthält kein SignerInfo.";
constexpr const char* kNoCertificate = "Passendes S/MIME-Signaturzertifikat nicht gefunden.";
constexpr const char* kForged =
    "WARNUNG: S/MIME-Signatur ist kryptografisch ungültig (Nachricht wurde verändert oder "
    "Signatur gefälscht!).";
// The "{}" here and in the next text is filled by replace_placeholder with the name of the method
// found in the message or certificate.
constexpr const char* kUnsupportedDigest =
    "S/MIME-Signatur verwendet ein nicht unterstütztes Hash-Verfahren ({}); ihre Echtheit "
    "kann nicht geprüft werden.";
constexpr const char* kUnsupportedKey =
    "S/MIME-Signatur verwendet ein nicht unterstütztes Schlüsselverfahren ({}); ihre Echtheit "
    "kann nicht geprüft werden.";
constexpr const char* kNoEku =
    "S/MIME-Zertifikat besitzt keine E-Mail-Schutz-Berechtigung (EKU emailProtection fehlt).";
constexpr const char* kOutOfDate =
    "S/MIME-Signatur kryptografisch gültig, aber Zertifikat ist abgelaufen oder noch nicht gültig.";
constexpr const char* kAddressMismatch =
    "S/MIME-Signatur kryptografisch gültig, aber Zertifikats-Adresse stimmt nicht mit dem "
    "From-Header überein.";
constexpr const char* kNotStored =
    "Kryptografisch gültige S/MIME-Signatur (Zertifikat noch nicht im lokalen Schlüsselbund "
    "bestätigt)";
constexpr const char* kValid =
    "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)";

constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";

Error malformed(const char* what) { return Error::message(what, ErrorKind::kMalformed); }

// Releases the reference that d2i_X509 hands to its caller.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Fills the first "{}" only and leaves a text without one unchanged. The value is inserted as it
// is, so braces inside it have no effect.
std::string replace_placeholder(std::string_view text, std::string_view value) {
  std::string out(text);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// These three digests are the ones accepted for verification. A null result makes check_signature
// answer kUnsupportedDigest.
const EVP_MD* digest_of(const std::string& oid) {
  if (oid == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  if (oid == "2.16.840.1.101.3.4.2.2") return EVP_sha384();
  if (oid == "2.16.840.1.101.3.4.2.3") return EVP_sha512();
  return nullptr;
}

// Names for digests that digest_of does not accept, used in the message to the user. An OID
// without an entry is shown in its dotted form.
std::string digest_name(const std::string& oid) {
  if (oid == "1.3.14.3.2.26") return "SHA-1";
  if (oid == "1.2.840.113549.2.5") return "MD5";
  if (oid == "2.16.840.1.101.3.4.2.4") return "SHA-224";
  return oid.empty() ? "unbekannt" : oid;
}

// Plain RSA has no entry because check_signature accepts it, and this name is asked for when a key
// type was refused. An RSA-PSS key has its own type id and so counts as refused.
std::string key_type_name(const EVP_PKEY* key) {
  switch (EVP_PKEY_base_id(key)) {
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    default: return "unbekannt";
  }
}

// Finds a line feed at the very start or without a carriage return before it. In "a\r\nb\nc" the
// one at index 2 passes and the one at index 4 gives true.
bool contains_bare_lf(der::Bytes b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) return true;
  }
  return false;
}

std::vector<std::uint8_t> digest(const EVP_MD* md, der::Bytes data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

// Verifies with PKCS #1 v1.5 padding, hashing the data itself, so callers pass the full bytes and
// not a digest. OpenSSL reports a mismatch as 0 and some errors as negative values; comparing with
// 1 turns both into false.
bool rsa_verify(EVP_PKEY* key, const EVP_MD* md, der::Bytes data,
                const std::vector<std::uint8_t>& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Belongs to ctx and is released with it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

std::optional<std::time_t> time_of(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null time to mean the current time, so null has to be turned away
  // first.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is UTC; mktime would shift it by the local time zone.
  return timegm(&tm);
}

// The two unsupported results are kept apart from kFailed so that the user is told the signature
// could not be checked, not that it is forged.
enum class Check { kOk, kFailed, kUnsupportedDigest, kUnsupportedKey };

// The signature of `signer` by `cert` over `content`, as RFC 5652 section 5.4 defines it.
Check check_signature(const CmsSignedData& sd, const CmsSignerInfo& signer, X509* cert,
                      std::optional<der::Bytes> content) {
  if (!content) return Check::kFailed;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return Check::kFailed;
  // The key type is tested before the signature bytes and the digest, so a message with several of
  // these problems is reported as having an unsupported key.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return Check::kUnsupportedKey;
  if (signer.signature.empty()) return Check::kFailed;
  const EVP_MD* md = digest_of(signer.digest_oid);
  if (md == nullptr) return Check::kUnsupportedDigest;

  const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
  std::optional<std::string> crlf;
  // Mail text may have lost its carriage returns on the way, while the signer hashed CRLF lines.
  // The content is tried as it stands first, and this converted copy is the second attempt; it
  // exists only when a bare line feed was found.
  if (contains_bare_lf(*content)) crlf = to_crlf(text);

  // Without signed attributes the signature covers the content directly.
  if (!signer.signed_attrs) {
    if (rsa_verify(key, md, *content, signer.signature)) return Check::kOk;
    if (crlf && rsa_verify(key, md, der::as_bytes(*crlf), signer.signature)) return Check::kOk;
    return Check::kFailed;
  }

  // With signed attributes the signature covers the attributes, and their message digest ties them
  // to the content. Both links must hold: the digest comparison alone proves nothing about the
  // signer, and the signature alone says nothing about the content.
  Result<std::vector<Element>> attrs = der::children(*signer.signed_attrs);
  if (!attrs.ok()) return Check::kFailed;
  std::optional<std::string> content_type;
  std::optional<std::vector<std::uint8_t>> message_digest;
  bool content_type_seen = false;
  for (const Element& attr : *attrs) {
    Result<std::vector<Element>> parts = der::children(attr);
    // An attribute is an OID followed by a set of values, of which the first is read. Unreadable
    // attributes are passed over; if a required one is among them, the test after the loop fails.
    if (!parts.ok() || parts->size() < 2) continue;
    Result<std::string> type = der::oid_text((*parts)[0]);
    if (!type.ok()) continue;
    Result<std::vector<Element>> values = der::children((*parts)[1]);
    if (!values.ok() || values->empty()) continue;
    const Element& first = values->front();
    if (*type == kOidContentType && !content_type_seen) {
      // Set before the OID is read, so an unreadable first content type is not made good by a
      // later one.
      content_type_seen = true;
      Result<std::string> oid = der::oid_text(first);
      if (oid.ok()) content_type = *oid;
    } else if (*type == kOidMessageDigest && first.is_universal(der::kOctetString)) {
      Result<std::vector<std::uint8_t>> value = der::octet_string_value(first);
      if (value.ok()) message_digest = *std::move(value);
    }
  }
  // The signed content type must equal the one stated in the SignedData, so the type cannot be
  // changed without breaking the signature.
  if (!content_type || !message_digest || *content_type != sd.econtent_type) {
    return Check::kFailed;
  }
  bool digest_matches = digest(md, *content) == *message_digest;
  if (!digest_matches && crlf) digest_matches = digest(md, der::as_bytes(*crlf)) == *message_digest;
  if (!digest_matches) return Check::kFailed;
  // In the message the attributes carry the context tag [0], but the signature is computed over
  // them as a SET with definite lengths. The tag 0x31 restores that form; verifying the bytes as
  // transmitted would fail for genuine signatures.
  Result<std::vector<std::uint8_t>> encoded = der::reencode_definite(*signer.signed_attrs, 0x31);
  if (!encoded.ok()) return Check::kFailed;
  return rsa_verify(key, md, *encoded, signer.signature) ? Check::kOk : Check::kFailed;
}

// A certificate without the extension is not restricted and passes. If the extension is present
// but cannot be decoded, the answer is false.
bool eku_allows_email(X509* cert) {
  if (X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) < 0) return true;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return false;
  bool ok = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
    // Either usage is enough, wherever it stands in the list.
    if (nid == NID_email_protect || nid == NID_anyExtendedKeyUsage) ok = true;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return ok;
}

// Both limits are inclusive, and a date that cannot be read counts as outside the period.
bool within_validity(X509* cert, const runtime::Clock& clock) {
  const auto now = static_cast<std::time_t>(runtime::wall_seconds(clock));
  const std::optional<std::time_t> from = time_of(X509_get0_notBefore(cert));
  const std::optional<std::time_t> until = time_of(X509_get0_notAfter(cert));
  return from && until && *from <= now && *until >= now;
}

// Sets is_signed for every status, since even an invalid signature means that the message carries
// one.
CryptoMessageInfo smime_info(std::string status, std::string detail) {
  CryptoMessageInfo info;
  info.protocol = kSmime;
  info.is_signed = true;
  info.signature_status = std::move(status);
  info.detail = std::move(detail);
  return info;
}

}  // namespace

// Fills either issuer and serial or the key identifier, depending on the tag.
// identifier_names_certificate relies on this when it lets subject_key_id decide first.
Result<CmsIdentifier> read_cms_identifier(const Element& e) {
  CmsIdentifier id;
  if (e.is_universal(der::kSequence)) {
    CV_ASSIGN_OR_RETURN(std::vector<Element> parts, der::children(e));
    if (parts.size() != 2 || !parts[0].is_universal(der::kSequence) ||
        !parts[1].is_universal(der::kInteger)) {
      return malformed("CMS issuerAndSerialNumber invalid");
    }
    id.issuer = parts[0];
    id.serial = parts[1];
    return id;
  }
  if (e.is_context(0)) {
    // The implicit tag [0] replaces the usual octet string tag, so the value is read from the
    // context element itself.
    CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> ski, der::octet_string_value(e));
    id.subject_key_id = std::move(ski);
    return id;
  }
  return malformed("CMS identifier of unknown form");
}

bool identifier_names_certificate(const CmsIdentifier& id, X509* cert) {
  if (cert == nullptr) return false;
  if (id.subject_key_id) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
    if (ski == nullptr) return false;
    // The lengths are compared first, because std::equal takes its count from the identifier and
    // would otherwise read past a shorter value in the certificate.
    return static_cast<std::size_t>(ASN1_STRING_length(ski)) == id.subject_key_id->size() &&
           std::equal(id.subject_key_id->begin(), id.subject_key_id->end(), ASN1_STRING_get0_data(ski));
  }
  if (!id.issuer || !id.serial) return false;
  // d2i functions move the pointer they are given, so a local one is used and is set anew for the
  // serial number.
  const unsigned char* p = id.issuer->encoding.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(id.issuer->encoding.size()));
  if (name == nullptr) return false;
  // Comparing decoded names instead of raw bytes lets two encodings of the same name match, for
  // instance when they differ in string type.
  const bool same_issuer = X509_NAME_cmp(name, X509_get_issuer_name(cert)) == 0;
  X509_NAME_free(name);
  if (!same_issuer) return false;
  p = id.serial->encoding.data();
  ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(id.serial->encoding.size()));
  if (serial == nullptr) return false;
  const bool same_serial = ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)) == 0;
  ASN1_INTEGER_free(serial);
  return same_serial;
}

// Expects a sequence of a type OID and a [0] wrapper holding exactly one element. The type is
// returned as found and is not compared with an expected value here.
Result<CmsContentInfo> parse_cms_content_info(der::Bytes input) {
  CV_ASSIGN_OR_RETURN(Element top, der::read_single(input));
  if (!top.is_universal(der::kSequence)) return malformed("ContentInfo is no SEQUENCE");
  CV_ASSIGN_OR_RETURN(std::vector<Element> parts, der::children(top));
  if (parts.size() < 2 || !parts[1].is_context(0)) return malformed("ContentInfo content missing");
  CV_ASSIGN_OR_RETURN(std::string type, der::oid_text(parts[0]));
  CV_ASSIGN_OR_RETURN(std::vector<Element> inner, der::children(parts[1]));
  if (inner.size() != 1) return malformed("ContentInfo content invalid");
  return CmsContentInfo{std::move(type), inner.front()};
}

Result<CmsSignedData> decode_signed_data(const Element& content) {
  if (!content.is_universal(der::kSequence)) return malformed("SignedData is no SEQUENCE");
  CV_ASSIGN_OR_RETURN(std::vector<Element> parts, der::children(content));
  // Four parts are the minimum: version, digest set, content info and signer infos. Certificates
  // and revocation data may stand before the last one.
  if (parts.size() < 4) return malformed("SignedData incomplete");
  std::size_t i = 0;
  if (!parts[i++].is_universal(der::kInteger)) return malformed("SignedData version missing");
  if (!parts[i++].is_universal(der::kSet)) return malformed("SignedData digest set missing");
  CmsSignedData sd;
  const Element& encap = parts[i++];
  if (!encap.is_universal(der::kSequence)) return malformed("SignedData content info missing");
  CV_ASSIGN_OR_RETURN(std::vector<Element> encap_parts, der::children(encap));
  if (encap_parts.empty()) return malformed("SignedData content type missing");
  CV_ASSIGN_OR_RETURN(sd.econtent_type, der::oid_text(encap_parts[0]));
  // A detached signature has no content here; econtent then stays empty, which is not an error.
  if (encap_parts.size() > 1 && encap_parts[1].is_context(0)) sd.econtent = encap_parts[1];
  // The index moves on only when an optional part is present, so that the signer infos are found
  // at position 3, 4 or 5.
  if (i < parts.size() && parts[i].is_context(0)) {
    CV_ASSIGN_OR_RETURN(sd.certificates, der::children(parts[i]));
    ++i;
  }
  if (i < parts.size() && parts[i].is_context(1)) ++i;  // revocation data: not used
  if (i >= parts.size() || !parts[i].is_universal(der::kSet)) return malformed("SignerInfos missing");
  CV_ASSIGN_OR_RETURN(std::vector<Element> signers, der::children(parts[i]));
  for (const Element& s : signers) {
    CV_ASSIGN_OR_RETURN(std::vector<Element> f, der::children(s));
    // The five mandatory fields are version, identifier, digest algorithm, signature algorithm and
    // signature. One bad entry rejects the whole SignedData.
    if (f.size() < 5) return malformed("SignerInfo incomplete");
    CmsSignerInfo info;
    CV_ASSIGN_OR_RETURN(info.sid, read_cms_identifier(f[1]));
    CV_ASSIGN_OR_RETURN(std::vector<Element> alg, der::children(f[2]));
    if (alg.empty()) return malformed("SignerInfo digest algorithm missing");
    CV_ASSIGN_OR_RETURN(info.digest_oid, der::oid_text(alg[0]));
    // Without signed attributes the signature is f[4], with them f[5]. If attributes are present
    // among just five fields, k reaches 5 and the size test below refuses the entry.
    std::size_t k = 3;
    if (f[k].is_context(0)) info.signed_attrs = f[k++];
    ++k;  // the signature algorithm is not consulted
    if (k >= f.size() || !f[k].is_universal(der::kOctetString)) {
      return malformed("SignerInfo signature missing");
    }
    CV_ASSIGN_OR_RETURN(info.signature, der::octet_string_value(f[k]));
    sd.signer_infos.push_back(std::move(info));
  }
  return sd;
}

CryptoMessageInfo verify_cms_signed_data(const CmsSignedData& sd,
                                               std::optional<der::Bytes> content,
                                               const std::optional<std::string>& sender,
                                               storage::DbState& db, const runtime::Clock& clock) {
  if (sd.signer_infos.empty()) return smime_info("invalid", kNoSignerInfo);
  // The verdict rests on the first signer; further entries are not looked at.
  const CmsSignerInfo& signer = sd.signer_infos.front();

  // The certificate carried by the message, else a stored one.
  X509Ptr own_copy;
  // own_copy or this pointer keeps the chosen certificate alive until the function returns; cert
  // merely borrows it.
  std::shared_ptr<X509> stored_copy;
  X509* cert = nullptr;
  for (const Element& c : sd.certificates) {
    // Other certificate forms in this set carry context tags and are skipped, as is an entry that
    // does not parse; the search goes on with the next.
    if (!c.is_universal(der::kSequence)) continue;
    const unsigned char* p = c.encoding.data();
    X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(c.encoding.size())));
    if (parsed && identifier_names_certificate(signer.sid, parsed.get())) {
      own_copy = std::move(parsed);
      cert = own_copy.get();
      break;
    }
  }
  // The stored keys are needed even when the message brings its certificate, because the trust
  // test below compares against them. If the list cannot be read, it counts as empty: the result
  // can then be no better than "untrusted".
  Result<std::vector<CryptoKey>> listed = list_crypto_keys(db);
  std::vector<CryptoKey> smime_rows;
  if (listed.ok()) {
    for (CryptoKey& k : *listed) {
      if (k.protocol == kSmime) smime_rows.push_back(std::move(k));
    }
  }
  if (cert == nullptr) {
    for (const CryptoKey& row : smime_rows) {
      std::shared_ptr<X509> c = cached_smime_certificate(row);
      if (c && identifier_names_certificate(signer.sid, c.get())) {
        stored_copy = std::move(c);
        cert = stored_copy.get();
        break;
      }
    }
  }
  if (cert == nullptr) return smime_info("unknown_key", kNoCertificate);

  // Stays empty if the certificate cannot be converted. Address and trust then remain false, so
  // "valid" is out of reach, and no fingerprint is reported.
  std::optional<CertificateKeyFields> fields;
  if (std::optional<std::vector<std::uint8_t>> der_bytes = certificate_der(cert)) {
    Result<CertificateKeyFields> built = certificate_to_crypto_key(cert, *der_bytes);
    if (built.ok()) fields = *std::move(built);
  }

  // The signature is checked before the certificate is judged, because the later texts say that
  // the signature itself is cryptographically valid.
  const Check check = check_signature(sd, signer, cert, content);
  if (check != Check::kOk) {
    std::string detail = kForged;
    if (check == Check::kUnsupportedDigest) {
      detail = replace_placeholder(kUnsupportedDigest, digest_name(signer.digest_oid));
    } else if (check == Check::kUnsupportedKey) {
      detail = replace_placeholder(kUnsupportedKey, key_type_name(X509_get0_pubkey(cert)));
    }
    CryptoMessageInfo info = smime_info("invalid", std::move(detail));
    // The fingerprint is passed on to identify the certificate, but name and address are left out,
    // since the signature does not back them.
    if (fields) info.fingerprint = fields->fingerprint;
    info.block_remote_images = true;
    return info;
  }

  bool address_matches = false;
  bool trusted = false;
  if (fields) {
    // One matching address is enough, and case is ignored. Without a sender or without addresses
    // in the certificate there is no match.
    if (sender && !fields->addresses.empty()) {
      for (const std::string& a : fields->addresses) {
        if (ascii::iequals(a, *sender)) address_matches = true;
      }
    }
    for (const CryptoKey& row : smime_rows) {
      // A stored S/MIME key with the same fingerprint makes the certificate trusted, even if the
      // copy used for checking came from the message.
      if (ascii::iequals(row.fingerprint, fields->fingerprint)) trusted = true;
    }
  }
  CryptoMessageInfo info;
  // The first failing test decides the text: an expired certificate with a foreign address is
  // reported as out of date. "valid" requires key usage, dates, address and trust to hold
  // together.
  if (!eku_allows_email(cert)) {
    info = smime_info("invalid", kNoEku);
  } else if (!within_validity(cert, clock)) {
    info = smime_info("untrusted", kOutOfDate);
  } else if (!address_matches) {
    info = smime_info("untrusted", kAddressMismatch);
  } else if (!trusted) {
    info = smime_info("untrusted", kNotStored);
  } else {
    info = smime_info("valid", kValid);
  }
  if (fields) {
    // The name is given only along with an address, so a certificate without one is identified by
    // its fingerprint alone.
    if (!fields->email.empty()) {
      info.signer_email = fields->email;
      info.signer_name = fields->display_name;
    }
    info.fingerprint = fields->fingerprint;
  }
  return info;
}

}  // namespace corvane::crypto
