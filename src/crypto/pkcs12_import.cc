/*
 * Takes one RSA private key and its certificate out of a PKCS#12 file and returns them as an
 * unsaved key row plus a JSON value for the vault. The order matters: the MAC is checked first,
 * then each safe is decrypted and its bags sorted into one list of keys and one of certificates,
 * and only then is a pair chosen and the key tested for RSA. Work factors are examined before the
 * passphrase is used with them. OpenSSL's per-thread error queue is shared by all steps: it is
 * emptied at the start, and failures draw their text from it.
 */
#include "crypto/pkcs12_import.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/random.h"
#include "core/time.h"
#include "crypto/smime_certificate.h"

namespace corvane::crypto {
namespace {

constexpr const char* kOpenFailed = "PKCS#12 (.p12/.pfx) konnte nicht geöffnet werden (Passwort prüfen): ";

// Returns the oldest queued error, usually the nearest to the cause, and drops the rest so that
// they cannot turn up in a later message. The fallback is used when nothing is queued.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The detail appears only when OpenSSL has queued no error of its own.
Error open_failed(std::string_view detail) {
  return Error::message(kOpenFailed + openssl_error_text(detail), ErrorKind::kMalformed);
}

// A library context with the default and the legacy provider, for the RC2 and 3DES
// encryption of older exports; built once and kept for the process.
OSSL_LIB_CTX* pkcs12_context() {
  // A static local is initialised once even when several threads arrive together. If the context
  // cannot be created the pointer stays null, which OpenSSL takes as its default context.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    // The default provider has to be named as well: loading any provider explicitly turns off
    // OpenSSL's automatic loading of the default one.
    if (c) {
      // A build without the legacy provider still reads AES exports; RC2 ones then fail.
      (void)OSSL_PROVIDER_load(c, "default");
      (void)OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

// Iteration counts above this are refused before anything is derived: exports use a few
// thousand, and a count near 2^31 would hold a core for minutes without an end in sight.
constexpr std::int64_t kMaxIterations = 10'000'000;
// scrypt's cost parameter N is a memory bound as well: 2^20 is already a gigabyte at r = 8.
constexpr std::uint64_t kMaxScryptCost = std::uint64_t{1} << 20;

Error too_many_iterations() {
  return Error::message(std::string(kOpenFailed) + "Iterationszahl über dem Höchstwert " +
                            std::to_string(kMaxIterations),
                        ErrorKind::kMalformed);
}

bool iterations_allowed(const ASN1_INTEGER* iter) {
  if (!iter) return true;  // absent: the default of 1
  std::int64_t n = 0;
  // A number too large for 64 bits fails the conversion and is refused like one over the limit:
  // 10,000,000 passes, 10,000,001 does not.
  if (ASN1_INTEGER_get_int64(&n, iter) != 1) return false;
  return n >= 0 && n <= kMaxIterations;
}

// The cost of a password-based encryption algorithm, checked before the passphrase is
// handed to it: PKCS#12 and PKCS#5 v1 schemes, PBES2 with PBKDF2 or scrypt.
Status check_pbe_cost(const X509_ALGOR* alg) {
  if (!alg) return Status();
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || !pval) return Status();  // the decryption refuses it
  // Wraps the borrowed sequence in the type that the unpack function expects. It lives on the
  // stack and owns nothing, so it must not be freed.
  ASN1_TYPE param;
  param.type = ptype;
  param.value.sequence = static_cast<ASN1_STRING*>(const_cast<void*>(pval));
  // Schemes other than PBES2 keep salt and iteration count directly in their parameters; PBES2
  // nests them one level deeper, inside its key derivation function.
  if (OBJ_obj2nid(obj) != NID_pbes2) {
    PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), &param));
    if (!pbe) return Status();
    const bool ok = iterations_allowed(pbe->iter);
    PBEPARAM_free(pbe);
    return ok ? Status() : Status(too_many_iterations());
  }
  PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &param));
  if (!pbe2) return Status();
  bool ok = true;
  const int kdf = pbe2->keyfunc ? OBJ_obj2nid(pbe2->keyfunc->algorithm) : NID_undef;
  if (kdf == NID_id_pbkdf2) {
    PBKDF2PARAM* kp = static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    if (kp) {
      ok = iterations_allowed(kp->iter);
      PBKDF2PARAM_free(kp);
    }
  } else if (kdf == NID_id_scrypt) {
    SCRYPT_PARAMS* sp = static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
    if (sp) {
      std::uint64_t n = 0;
      // N may be at most 1,048,576; a value that does not fit 64 bits is refused as well.
      ok = ASN1_INTEGER_get_uint64(&n, sp->costParameter) == 1 && n <= kMaxScryptCost;
      SCRYPT_PARAMS_free(sp);
    }
  }
  PBE2PARAM_free(pbe2);
  // Failed unpacking leaves entries in the error queue, which would otherwise appear as the cause
  // of some later failure.
  ERR_clear_error();
  return ok ? Status() : Status(too_many_iterations());
}

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct P7sFree {
  void operator()(STACK_OF(PKCS7)* s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
// Frees the bags together with the stack, so whatever collect_bags keeps must be a copy or a
// reference of its own.
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG)* s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;
using Cert = std::unique_ptr<X509, X509Free>;

// Owns the decrypted key info. The id holds the raw bytes of the bag's localKeyID attribute, the
// usual link between a key and its certificate, and is absent when the bag has none.
struct KeyEntry {
  P8 info;
  std::optional<std::string> local_key_id;
};
struct CertEntry {
  Cert cert;
  std::optional<std::string> local_key_id;
};

// The bytes are copied with their length because an id is binary and may contain zeros. An
// attribute that is not an octet string counts as absent.
std::optional<std::string> local_key_id(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (!attr || attr->type != V_ASN1_OCTET_STRING) return std::nullopt;
  const ASN1_OCTET_STRING* s = attr->value.octet_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Appends to the caller's lists, which gather the bags of all safes, as the file may keep keys and
// certificates in different ones. A key bag that does not decrypt ends the import; bag types not
// handled here are passed over.
Status collect_bags(const STACK_OF(PKCS12_SAFEBAG)* bags, const SecretString& pass,
                    std::vector<KeyEntry>& keys, std::vector<CertEntry>& certs) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        if (p8) {
          // The bag still owns p8 and is freed once its safe has been read, hence the duplicate.
          auto* copy = static_cast<PKCS8_PRIV_KEY_INFO*>(
              ASN1_item_dup(ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), p8));
          if (copy) keys.push_back({P8(copy), local_key_id(bag)});
        }
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* pbe = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &pbe, nullptr);
        // Must come before the decryption, since deriving the key is what costs the time. Each
        // shrouded bag has parameters of its own, so the check is repeated per bag.
        CV_RETURN_IF_ERROR(check_pbe_cost(pbe));
        PKCS8_PRIV_KEY_INFO* p8 = PKCS8_decrypt_ex(PKCS12_SAFEBAG_get0_pkcs8(bag), pass.c_str(),
                                                   static_cast<int>(pass.size()), pkcs12_context(),
                                                   nullptr);
        if (!p8) return open_failed("shrouded key bag does not decrypt");
        keys.push_back({P8(p8), local_key_id(bag)});
        break;
      }
      case NID_certBag: {
        // The only other certificate type in PKCS#12 is SDSI, which cannot become an X509 object.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        // get1 hands over a reference of our own, so the certificate outlives the bag.
        X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
        if (cert) {
          certs.push_back({Cert(cert), local_key_id(bag)});
        } else {
          // Kept as an entry without a certificate: it pairs with nothing.
          ERR_clear_error();
        }
        break;
      }
      case NID_safeContentsBag: {
        // A nested container adds to the same lists, so its bags pair with those outside it.
        CV_RETURN_IF_ERROR(collect_bags(PKCS12_SAFEBAG_get0_safes(bag), pass, keys, certs));
        break;
      }
      default:
        break;
    }
  }
  return Status();
}

// The MAC of a file that carries one: only HMAC-SHA-1 and HMAC-SHA-256 are taken.
Status check_mac(PKCS12* p12, const SecretString& pass) {
  if (!PKCS12_mac_present(p12)) return Status();
  const ASN1_OCTET_STRING* mac = nullptr;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(&mac, &alg, &salt, &iter, p12);
  const ASN1_OBJECT* obj = nullptr;
  if (alg) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  // A missing algorithm becomes NID_undef and is refused along with the unsupported ones.
  const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
  if (nid != NID_sha1 && nid != NID_sha256) {
    return Error::message(std::string(kOpenFailed) + "MAC-Algorithmus wird nicht unterstützt",
                          ErrorKind::kMalformed);
  }
  // The MAC key is derived from the passphrase with this count, so the limit has to be applied
  // before the verification.
  if (!iterations_allowed(iter)) return too_many_iterations();
  if (PKCS12_verify_mac(p12, pass.c_str(), static_cast<int>(pass.size())) != 1) {
    return open_failed("mac verify failure");
  }
  return Status();
}

std::string base64_of(std::span<const std::uint8_t> bytes) { return base64_encode(bytes); }

}  // namespace

Result<ImportedSmimeKey> import_smime_pkcs12(std::span<const std::uint8_t> file,
                                             const SecretString& passphrase,
                                             std::optional<std::string> account_id,
                                             const runtime::Clock& clock) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the cause
  // of a failure here.
  ERR_clear_error();
  // d2i_PKCS12 advances the pointer it is given, so it gets a local one.
  const unsigned char* p = file.data();
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
  if (!p12) return open_failed("not a PKCS#12 structure");
  // With a MAC present, a wrong passphrase normally shows here, before any safe is decrypted.
  CV_RETURN_IF_ERROR(check_mac(p12.get(), passphrase));

  std::unique_ptr<STACK_OF(PKCS7), P7sFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return open_failed("authenticated safe is not id-data");
  std::vector<KeyEntry> keys;
  std::vector<CertEntry> certs;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    // Declared inside the loop, so the bags of one safe are freed before the next is opened.
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree> bags;
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (nid == NID_pkcs7_encrypted) {
      // Decrypted in our own context, where the legacy ciphers are available.
      if (!p7->d.encrypted || !p7->d.encrypted->enc_data) return open_failed("bad encrypted data");
      PKCS7_ENC_CONTENT* enc = p7->d.encrypted->enc_data;
      CV_RETURN_IF_ERROR(check_pbe_cost(enc->algorithm));
      // The argument 1 makes OpenSSL wipe the decrypted buffer after decoding it, as it may
      // contain plain keys.
      bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
          enc->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), passphrase.c_str(),
          static_cast<int>(passphrase.size()), enc->enc_data, 1, pkcs12_context(), nullptr)));
    } else {
      // Other content types, such as safes encrypted to a public key, are skipped; the import may
      // still succeed with what the remaining safes hold.
      continue;
    }
    if (!bags) return open_failed("safe contents do not decrypt or decode");
    CV_RETURN_IF_ERROR(collect_bags(bags.get(), passphrase, keys, certs));
  }

  // Pair a key with its certificate: by localKeyId first, else by the public key.
  const KeyEntry* key = nullptr;
  // From here on key and cert point into the two lists, which must not change until the function
  // returns.
  X509* cert = nullptr;
  // The first key that finds a certificate wins and later keys are ignored. With keys A and B and
  // a certificate matching only B, A fails both tests and B is taken.
  for (const KeyEntry& k : keys) {
    if (k.local_key_id) {
      for (const CertEntry& c : certs) {
        if (c.local_key_id && *c.local_key_id == *k.local_key_id) {
          key = &k;
          cert = c.cert.get();
          break;
        }
      }
    }
    // Reached also by a key that has a localKeyID no certificate shares, not just by one without
    // an id.
    if (!cert) {
      std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKCS82PKEY_ex(k.info.get(), pkcs12_context(), nullptr));
      for (const CertEntry& c : certs) {
        if (pkey && EVP_PKEY_eq(X509_get0_pubkey(c.cert.get()), pkey.get()) == 1) {
          key = &k;
          cert = c.cert.get();
          break;
        }
      }
      // Failed conversions and comparisons are expected while searching, so their queue entries
      // are dropped.
      ERR_clear_error();
    }
    if (cert) break;
  }
  if (!key || !cert) {
    return Error::message("Kein privater Schlüssel mit Zertifikat in der PKCS#12-Datei gefunden.",
                          ErrorKind::kMalformed);
  }

  // The key's DER as the file carries it (normally PKCS#8), wiped when it goes.
  unsigned char* der = nullptr;
  const int der_len = i2d_PKCS8_PRIV_KEY_INFO(key->info.get(), &der);
  if (der_len <= 0 || !der) return open_failed("key does not encode");
  // SecretBytes takes its bytes from OpenSSL's buffer, which is then wiped and released at once by
  // the next statement.
  SecretBytes key_der(std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_len)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_len));

  {
    // Loaded only to test the key type; what goes into the vault is the DER encoding above. rsa is
    // false both for another key type and for a key OpenSSL cannot load.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKCS82PKEY_ex(key->info.get(), pkcs12_context(), nullptr));
    const bool rsa = pkey && EVP_PKEY_is_a(pkey.get(), "RSA");
    if (!rsa) {
      // A bare PKCS#1 RSAPrivateKey is the other form taken.
      const unsigned char* kp = key_der.data();
      EVP_PKEY* pkcs1 = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &kp, static_cast<long>(key_der.size()),
                                          pkcs12_context(), nullptr);
      if (!pkcs1) {
        return Error::message("Privater S/MIME-Schlüssel wird nicht unterstützt (RSA erwartet): " +
                                  openssl_error_text("not an RSA key"),
                              ErrorKind::kMalformed);
      }
      // Parsing it was the whole test, so the object is released again.
      EVP_PKEY_free(pkcs1);
    }
  }

  std::optional<std::vector<std::uint8_t>> cert_der = certificate_der(cert);
  if (!cert_der) {
    return Error::message("X.509-Zertifikat in PKCS#12 ungültig: " + openssl_error_text("bad certificate"),
                          ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(CertificateKeyFields fields, certificate_to_crypto_key(cert, *cert_der));

  ImportedSmimeKey out;
  {
    std::string key_b64 = base64_of(key_der.view());
    // Base64 contains neither quotes nor backslashes, so the values can be joined into JSON
    // without escaping.
    std::string value = "{\"certDerB64\":\"" + base64_of(*cert_der) + "\",\"keyDerB64\":\"" +
                        key_b64 + "\",\"kind\":\"smime_pkcs8\"}";
    // key_b64 is an ordinary string holding the private key, so it is wiped explicitly once its
    // content has been copied into value.
    wipe_string(key_b64);
    out.vault_value = SecretString(std::move(value));
  }
  CryptoKey& k = out.key;
  // Each import gets a fresh id, so reading the same file twice gives two rows with the same
  // fingerprint; stored keys are not consulted here.
  k.id = new_uuid_v4();
  k.account_id = std::move(account_id);
  k.protocol = kSmime;
  k.is_own = true;
  k.is_default = true;
  k.email = fields.email;
  k.display_name = fields.display_name;
  k.fingerprint = fields.fingerprint;
  k.issuer = fields.issuer;
  k.not_after_utc = fields.not_after_utc;
  k.public_material = fields.public_material;
  // The time comes from the caller's clock, not from the system directly, so a fixed clock gives a
  // fixed value.
  k.created_at_utc = format_rfc3339_utc(runtime::wall_nanos(clock));
  ERR_clear_error();
  return out;
}

}  // namespace corvane::crypto
