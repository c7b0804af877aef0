/*
 * Opens incoming S/MIME entities: it checks detached signatures and unpacks pkcs7-mime bodies that
 * are signed or enveloped. For an envelope, read_enveloped parses the structure once, then the own
 * keys are fetched from the vault one by one and handed to decrypt_parsed until one yields
 * content. Decrypted content that is itself S/MIME goes through the same entry points again, with
 * the depth raised for a nested pkcs7-mime body. A CryptoAnalysis carries a status for the user,
 * while an empty result means that no verdict is given on the entity.
 */
#include "crypto/smime_incoming.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "crypto/key_caches.h"
#include "crypto/mime_entity.h"

namespace corvane::crypto {
namespace {

using der::Element;

// The number is written into the text and does not follow kMaxSmimeDepth; change both together.
constexpr const char* kTooDeep = "S/MIME-Verschachtelungstiefe überschreitet das Sicherheitslimit (4).";
constexpr const char* kNoKey =
    "S/MIME-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";
constexpr const char* kDecryptedUnsigned =
    "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder "
    "dauerhaft gesperrt).";
constexpr const char* kBadStructure =
    "Ungültige S/MIME multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt).";
constexpr const char* kSignaturePartEmpty =
    "S/MIME-Signaturteil (smime.p7s) konnte nicht dekodiert werden.";
constexpr const char* kNotContentInfo = "S/MIME-Signatur (ASN.1 ContentInfo) ungültig.";

// The braces are replaced by std::string::replace and not by a formatter. The text must keep them,
// since a failed find would make replace throw.
constexpr const char* kUnsupported = "S/MIME-verschlüsselt (Verfahren nicht unterstützt: {}).";
constexpr const char* kDecryptedGcm = "Lokal mit S/MIME entschlüsselt (AES-GCM, integritätsgeschützt).";

// Dotted text, because these are compared as strings with what der::oid_text returns.
constexpr const char* kOidAuthEnvelopedData = "1.2.840.113549.1.9.16.1.23";
constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kOidRsaOaep = "1.2.840.113549.1.1.7";
constexpr const char* kOidMgf1 = "1.2.840.113549.1.1.8";
constexpr const char* kOidPSpecified = "1.2.840.113549.1.1.9";

// The content ciphers read: CBC (EnvelopedData) and GCM (AuthEnvelopedData).
struct ContentCipher {
  const char* oid;
  // A getter and not a cipher pointer: the table is constexpr, and the getters can run only at run
  // time.
  const EVP_CIPHER* (*cipher)();
  // In bytes; decrypt_parsed passes over an unwrapped key of another length.
  std::size_t key_len;
  // Has to agree with Enveloped::authenticated for the row to be chosen.
  bool gcm;
};
constexpr ContentCipher kContentCiphers[] = {
    {"2.16.840.1.101.3.4.1.2", EVP_aes_128_cbc, 16, false},
    {"2.16.840.1.101.3.4.1.22", EVP_aes_192_cbc, 24, false},
    {"2.16.840.1.101.3.4.1.42", EVP_aes_256_cbc, 32, false},
    {"1.2.840.113549.3.7", EVP_des_ede3_cbc, 24, false},
    {"2.16.840.1.101.3.4.1.6", EVP_aes_128_gcm, 16, true},
    {"2.16.840.1.101.3.4.1.26", EVP_aes_192_gcm, 24, true},
    {"2.16.840.1.101.3.4.1.46", EVP_aes_256_gcm, 32, true},
};

// OpenSSL's name of an algorithm ("aes-256-ofb", "RSAES-OAEP"), else the dotted OID.
std::string algorithm_name(const std::string& oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
  ASN1_OBJECT_free(obj);
  if (nid != NID_undef) {
    // The short name belongs to OpenSSL's object table, not to `obj`, so it stays valid after the
    // free above.
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  return oid;
}

// Null both for an OID that does not parse and for one that names no known digest; key_wrap_of
// reports either as unsupported.
const EVP_MD* digest_of(const std::string& oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  const EVP_MD* md = obj ? EVP_get_digestbyobj(obj) : nullptr;
  ASN1_OBJECT_free(obj);
  return md;
}

// Lets unique_ptr release keys through OpenSSL, so early returns and rejected keys need no cleanup
// of their own.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Fills the fields common to results without signer details. Callers add inner_mime, the decrypted
// flag or the image block afterwards where they apply.
CryptoAnalysis outcome(bool is_signed, bool encrypted, std::string status, std::string detail) {
  CryptoAnalysis a;
  a.info.protocol = kSmime;
  a.info.is_signed = is_signed;
  a.info.encrypted = encrypted;
  a.info.signature_status = std::move(status);
  a.info.detail = std::move(detail);
  return a;
}

std::string to_string(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// How a recipient's content key is wrapped: PKCS#1 v1.5, or RSAES-OAEP with the hash and
// mask hash its parameters name (SHA-1 for both when absent, as OpenSSL writes by default).
struct KeyWrap {
  // False means PKCS#1 v1.5, and unwrap_key then reads none of the fields below.
  bool oaep = false;
  const EVP_MD* hash = nullptr;
  const EVP_MD* mgf1_hash = nullptr;
  // Empty stands for no label, in which case none is set on the context.
  std::vector<std::uint8_t> label;
};

// The wrap of a KeyTransRecipientInfo's algorithm, or the name of what is not handled.
struct WrapChoice {
  // key_wrap_of fills exactly one of the two members, so an empty `wrap` comes with a name that
  // can be shown.
  std::optional<KeyWrap> wrap;
  std::string unsupported;
};

// The algorithm inside an [n] EXPLICIT AlgorithmIdentifier: its OID and first parameter.
Result<std::pair<std::string, std::optional<Element>>> explicit_algorithm(const Element& tagged) {
  CV_ASSIGN_OR_RETURN(std::vector<Element> inner, der::children(tagged));
  // An EXPLICIT tag wraps exactly one element, here the AlgorithmIdentifier.
  if (inner.size() != 1) return Error::message("algorithm identifier expected");
  CV_ASSIGN_OR_RETURN(std::vector<Element> alg, der::children(inner[0]));
  if (alg.empty()) return Error::message("algorithm OID missing");
  CV_ASSIGN_OR_RETURN(std::string oid, der::oid_text(alg[0]));
  std::optional<Element> param;
  if (alg.size() > 1) param = alg[1];
  return std::make_pair(std::move(oid), std::move(param));
}

// Starts from the defaults and overwrites only what the parameters state: with SHA-256 in field
// [0] and no field [1], the label hash is SHA-256 while the mask hash stays SHA-1. Anything it
// cannot honour ends in a name for the user and not in an error, so that other recipients of the
// message can still be tried.
WrapChoice key_wrap_of(const std::string& oid, const std::optional<Element>& params) {
  WrapChoice out;
  if (oid == kOidRsaEncryption) {
    out.wrap = KeyWrap{};
    return out;
  }
  if (oid != kOidRsaOaep) {
    out.unsupported = algorithm_name(oid);
    return out;
  }
  KeyWrap w;
  w.oaep = true;
  w.hash = EVP_sha1();
  w.mgf1_hash = EVP_sha1();
  // Captures `out` by reference, so each use records the reason and returns the finished choice in
  // one step.
  auto bad = [&](std::string what) {
    out.unsupported = "RSAES-OAEP " + what;
    return out;
  };
  // Absent parameters, or parameters that are no SEQUENCE, leave both hashes at SHA-1.
  if (params && params->is_universal(der::kSequence)) {
    Result<std::vector<Element>> fields = der::children(*params);
    if (!fields.ok()) return bad("(Parameter)");
    for (const Element& f : *fields) {
      // The three known fields all share the shape [n] { OID, parameter }, so they are decoded
      // before the tag is looked at.
      Result<std::pair<std::string, std::optional<Element>>> alg = explicit_algorithm(f);
      if (!alg.ok()) return bad("(Parameter)");
      if (f.is_context(0)) {
        w.hash = digest_of(alg->first);
        if (!w.hash) return bad(algorithm_name(alg->first));
      } else if (f.is_context(1)) {
        // MGF1's parameter is itself an AlgorithmIdentifier whose first element is the OID of the
        // mask hash, so one more level has to be opened.
        if (alg->first != kOidMgf1 || !alg->second) return bad(algorithm_name(alg->first));
        Result<std::vector<Element>> mgf_hash = der::children(*alg->second);
        // front() is reached only for a decoded, non-empty list. The placeholder message is never
        // shown, as only ok() is tested.
        Result<std::string> mgf_oid =
            mgf_hash.ok() && !mgf_hash->empty() ? der::oid_text(mgf_hash->front()) : Result<std::string>(Error::message("x"));
        if (!mgf_oid.ok()) return bad("MGF1 (Parameter)");
        w.mgf1_hash = digest_of(*mgf_oid);
        if (!w.mgf1_hash) return bad("MGF1 " + algorithm_name(*mgf_oid));
      } else if (f.is_context(2)) {
        if (alg->first != kOidPSpecified) return bad(algorithm_name(alg->first));
        // Without a parameter the label stays empty.
        if (alg->second) {
          Result<std::vector<std::uint8_t>> label = der::octet_string_value(*alg->second);
          if (!label.ok()) return bad("(Label)");
          w.label = std::move(*label);
        }
      }
    }
  }
  out.wrap = std::move(w);
  return out;
}

// RSA decryption of a wrapped content key with the recipient's stated padding.
std::optional<SecretBytes> unwrap_key(EVP_PKEY* key, const KeyWrap& wrap, const std::vector<std::uint8_t>& wrapped) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return std::nullopt;
  if (wrap.oaep) {
    // The padding comes first, because OpenSSL accepts the two OAEP hashes only once OAEP padding
    // is set.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), wrap.hash) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), wrap.mgf1_hash) != 1) {
      return std::nullopt;
    }
    if (!wrap.label.empty()) {
      // set0 takes ownership of the label on success, so it needs its own OpenSSL allocation and
      // not the vector's memory. On failure ownership stays here, hence the free.
      auto* label = static_cast<unsigned char*>(OPENSSL_memdup(wrap.label.data(), wrap.label.size()));
      if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(wrap.label.size())) != 1) {
        OPENSSL_free(label);
        return std::nullopt;
      }
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return std::nullopt;
  }
  std::size_t len = 0;
  // Without an output buffer the call reports only an upper bound. For a 2048-bit key that is 256;
  // the second call then sets `len` to the real size, such as 32 for an AES-256 key, and the
  // buffer is cut to it.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, wrapped.data(), wrapped.size()) != 1) return std::nullopt;
  std::vector<std::uint8_t> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()) != 1) {
    // A failed call may have left part of a key behind.
    wipe_vector(out);
    return std::nullopt;
  }
  out.resize(len);
  return SecretBytes(std::move(out));
}

// CBC content, or GCM content with its tag and additional data (the authenticated
// attributes); a GCM tag that does not match gives nothing.
std::optional<std::vector<std::uint8_t>> content_decrypt(const ContentCipher& c, const SecretBytes& key,
                                                         const std::vector<std::uint8_t>& iv,
                                                         const std::vector<std::uint8_t>& data,
                                                         const std::vector<std::uint8_t>& tag = {},
                                                         const std::vector<std::uint8_t>& aad = {}) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  // Selects the cipher only. Key and IV follow in a second init, because a GCM nonce length has to
  // be set between the two.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c.cipher(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (c.gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) return std::nullopt;
  int unused = 0;
  // A null output buffer marks the input as additional data; it has to be fed before any
  // ciphertext.
  if (c.gcm && !aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &unused, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // EVP_DecryptUpdate may write up to one block more than its input, and 16 is the largest block
  // size in the cipher table.
  std::vector<std::uint8_t> out(data.size() + 16);
  int n1 = 0, n2 = 0;
  // The tag must be in place before EVP_DecryptFinal_ex, which does the comparison.
  if (c.gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                   const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::nullopt;
  }
  // In CBC, Update holds back the last block until Final has checked its padding: 32 bytes of
  // ciphertext over 20 bytes of text give n1 = 16 and n2 = 4. In GCM the text is already written
  // before the tag is checked, so a failure must wipe it and return none of it.
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    wipe_vector(out);
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// The private key of a vault entry's `keyDerB64`: PKCS#8 RSA, else PKCS#1.
PkeyPtr private_key_of(SecretString entry) {
  // The third argument turns exceptions off; a broken entry comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(entry.view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  std::string b64;
  if (auto it = j.find("keyDerB64"); it != j.end() && it->is_string()) {
    // A reference into the JSON tree, so that the wipe reaches the tree's own copy of the key and
    // not just a local string.
    std::string& held = it->get_ref<std::string&>();
    b64 = held;
    wipe_string(held);
  }
  Result<std::vector<std::uint8_t>> der_bytes = base64_decode(b64);
  wipe_string(b64);
  if (!der_bytes.ok()) return nullptr;
  std::vector<std::uint8_t>& bytes = *der_bytes;
  PkeyPtr key;
  const unsigned char* p = bytes.data();
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(bytes.size()))) {
    // The key is built as an object of its own, so the PKCS#8 structure is freed whether or not
    // that worked.
    key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  }
  if (!key) {
    // The first attempt may have moved `p`, so the second starts again from the front. It runs
    // when the bytes were no PKCS#8 or held no RSA key.
    p = bytes.data();
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes.size())));
  }
  // Reached after both attempts, successful or not; the key object no longer needs these bytes.
  wipe_vector(bytes);
  return key;
}

struct KeyTransRecipient {
  // Compared with a certificate by identifier_names_certificate to find out whom this entry is
  // for.
  CmsIdentifier rid;
  std::vector<std::uint8_t> encrypted_key;
  WrapChoice wrap;
};

struct Enveloped {
  std::vector<KeyTransRecipient> recipients;
  std::string algorithm_oid;
  // Holds the IV or the GCM parameters, which content_iv reads later.
  std::optional<Element> parameter;
  // Unset when the message carries no content field; decrypt_parsed then gives nothing.
  std::optional<std::vector<std::uint8_t>> encrypted_content;
  bool authenticated = false;        // AuthEnvelopedData
  std::vector<std::uint8_t> aad;     // its authenticated attributes, DER as a SET
  std::vector<std::uint8_t> mac;     // its GCM tag
};

// EnvelopedData, or with `authenticated` an AuthEnvelopedData (RFC 5083).
Result<Enveloped> read_enveloped(const Element& e, bool authenticated = false) {
  // Walks the fields in their fixed order with `i` as cursor: version, optional originator info,
  // recipients, content info, and for the authenticated form the attributes and the tag. An
  // optional field moves the cursor only when present, so the steps cannot be reordered. Elements
  // after the last one needed are not looked at.
  if (!e.is_universal(der::kSequence)) return Error::message("EnvelopedData is no SEQUENCE");
  CV_ASSIGN_OR_RETURN(std::vector<Element> parts, der::children(e));
  std::size_t i = 0;
  if (i >= parts.size() || !parts[i++].is_universal(der::kInteger)) {
    return Error::message("EnvelopedData version missing");
  }
  if (i < parts.size() && parts[i].is_context(0)) ++i;  // originator info
  if (i >= parts.size() || !parts[i].is_universal(der::kSet)) {
    return Error::message("EnvelopedData recipients missing");
  }
  Enveloped out;
  CV_ASSIGN_OR_RETURN(std::vector<Element> recipients, der::children(parts[i++]));
  for (const Element& r : recipients) {
    if (!r.is_universal(der::kSequence)) continue;  // key agreement, KEK, password, other
    CV_ASSIGN_OR_RETURN(std::vector<Element> f, der::children(r));
    // The four fields are version, recipient identifier, key algorithm and wrapped key, so index 3
    // needs at least four.
    if (f.size() < 4 || !f[3].is_universal(der::kOctetString)) {
      return Error::message("KeyTransRecipientInfo invalid");
    }
    KeyTransRecipient k;
    CV_ASSIGN_OR_RETURN(k.rid, read_cms_identifier(f[1]));
    CV_ASSIGN_OR_RETURN(k.encrypted_key, der::octet_string_value(f[3]));
    if (f[2].is_universal(der::kSequence)) {
      CV_ASSIGN_OR_RETURN(std::vector<Element> alg, der::children(f[2]));
      if (alg.empty()) return Error::message("key encryption algorithm missing");
      CV_ASSIGN_OR_RETURN(std::string oid, der::oid_text(alg[0]));
      // An unsupported wrap is stored with the recipient and is no parse error: it matters only if
      // that recipient turns out to be the one named by an own key.
      k.wrap = key_wrap_of(oid, alg.size() > 1 ? std::optional<Element>(alg[1]) : std::nullopt);
    } else {
      k.wrap.unsupported = "KeyTransRecipientInfo";
    }
    out.recipients.push_back(std::move(k));
  }
  if (i >= parts.size() || !parts[i].is_universal(der::kSequence)) {
    return Error::message("EncryptedContentInfo missing");
  }
  CV_ASSIGN_OR_RETURN(std::vector<Element> eci, der::children(parts[i]));
  // Content type and algorithm are required; the encrypted content in third place is optional.
  if (eci.size() < 2) return Error::message("EncryptedContentInfo incomplete");
  CV_ASSIGN_OR_RETURN(std::vector<Element> alg, der::children(eci[1]));
  if (alg.empty()) return Error::message("content encryption algorithm missing");
  CV_ASSIGN_OR_RETURN(out.algorithm_oid, der::oid_text(alg[0]));
  if (alg.size() > 1) out.parameter = alg[1];
  if (eci.size() > 2 && eci[2].is_context(0)) {
    CV_ASSIGN_OR_RETURN(out.encrypted_content, der::octet_string_value(eci[2]));
  }
  ++i;
  out.authenticated = authenticated;
  if (authenticated) {
    // Without these attributes `aad` stays empty and content_decrypt feeds no additional data.
    if (i < parts.size() && parts[i].is_context(1)) {
      // Authenticated as the DER of the SET OF they are (RFC 5083 2.2).
      CV_ASSIGN_OR_RETURN(out.aad, der::reencode_definite(parts[i], 0x31));
      ++i;
    }
    if (i >= parts.size() || !parts[i].is_universal(der::kOctetString)) {
      return Error::message("AuthEnvelopedData mac missing");
    }
    CV_ASSIGN_OR_RETURN(out.mac, der::octet_string_value(parts[i]));
  }
  return out;
}

// OID and envelope kind must both fit. An AES-GCM OID inside a plain EnvelopedData finds no row
// and is reported as unsupported, and so is a CBC OID inside an AuthEnvelopedData.
const ContentCipher* content_cipher(const Enveloped& env) {
  for (const ContentCipher& c : kContentCiphers) {
    if (env.algorithm_oid == c.oid && c.gcm == env.authenticated) return &c;
  }
  return nullptr;
}

// The IV (CBC) or nonce (GCM parameters: nonce and an optional tag length) of the content.
std::optional<std::vector<std::uint8_t>> content_iv(const Enveloped& env, const ContentCipher& c) {
  if (!env.parameter) return std::nullopt;
  const Element* iv = &*env.parameter;
  // Declared outside the branch because `iv` may point into it until the function returns.
  std::vector<Element> fields;
  if (c.gcm) {
    if (!env.parameter->is_universal(der::kSequence)) return std::nullopt;
    Result<std::vector<Element>> f = der::children(*env.parameter);
    if (!f.ok() || f->empty()) return std::nullopt;
    fields = std::move(*f);
    iv = &fields[0];
  }
  // A constructed string holds nested elements, not the raw IV bytes, so it is refused.
  if (!iv->is_universal(der::kOctetString) || iv->constructed) return std::nullopt;
  const std::size_t want = c.gcm ? 0 : static_cast<std::size_t>(EVP_CIPHER_get_iv_length(c.cipher()));
  // CBC needs exactly the cipher's IV length, 16 bytes for AES and 8 for triple DES. A GCM nonce
  // may have 1 to 64 bytes, and content_decrypt passes its length on to OpenSSL.
  if (c.gcm ? (iv->content.empty() || iv->content.size() > 64) : iv->content.size() != want) return std::nullopt;
  return std::vector<std::uint8_t>(iv->content.begin(), iv->content.end());
}

}  // namespace

// Tries Base64 first and falls back to the raw body, without consulting a transfer encoding
// header. 'MIIB', a line break and 'AQ==' become the bytes 30 82 01 01. A binary DER body starting
// with 30 82 contains non-ASCII bytes, fails as Base64 and is returned unchanged. Only an empty
// body gives nothing.
std::optional<std::vector<std::uint8_t>> decode_base64_entity(std::string_view entity) {
  const MimeEntityParts parts = split_mime_entity(entity);
  // Works on a cleaned copy; the fallback below returns the untouched bytes of parts.body.
  const std::string text = unicode::to_valid_utf8(parts.body);
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!unicode::is_whitespace(b)) compact += text[i];
      ++i;
      continue;
    }
    // Non-ASCII characters can never be Base64; keep them so that decoding fails.
    compact += text[i++];
  }
  Result<std::vector<std::uint8_t>> decoded = base64_decode(compact);
  if (decoded.ok() && !decoded->empty()) return *std::move(decoded);
  if (parts.body.empty()) return std::nullopt;
  return std::vector<std::uint8_t>(parts.body.begin(), parts.body.end());
}

// Keeps the order of the list, which is also the order in which open_smime_pkcs7_mime tries the
// keys.
std::vector<CryptoKey> own_smime_keys(const std::vector<CryptoKey>& keys) {
  std::vector<CryptoKey> out;
  for (const CryptoKey& k : keys) {
    if (k.protocol == kSmime && k.is_own) out.push_back(k);
  }
  return out;
}

namespace {

// The content decrypted with `key` through the recipients that name `cert` (any when
// none is given); `unsupported` receives the name of an algorithm that kept a named
// recipient from being tried.
std::optional<std::vector<std::uint8_t>> decrypt_parsed(const Enveloped& env, EVP_PKEY* key, X509* cert,
                                                        std::string* unsupported) {
  // Keeps only the first name reported, accepts a null `unsupported`, and returns the empty result
  // so that it can stand in a return statement.
  auto refuse = [&](std::string name) -> std::optional<std::vector<std::uint8_t>> {
    if (unsupported && unsupported->empty()) *unsupported = std::move(name);
    return std::nullopt;
  };
  const ContentCipher* cipher = content_cipher(env);
  if (!cipher) return refuse(algorithm_name(env.algorithm_oid));
  std::optional<std::vector<std::uint8_t>> iv = content_iv(env, *cipher);
  // GCM content may have any length, so its block counts as 1; CBC ciphertext has to fill whole
  // blocks of 8 or 16 bytes.
  const std::size_t block = cipher->gcm ? 1 : static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher->cipher()));
  if (!iv || !env.encrypted_content || env.encrypted_content->empty() ||
      env.encrypted_content->size() % block != 0 || (cipher->gcm && (env.mac.size() < 12 || env.mac.size() > 16))) {
    return std::nullopt;
  }
  for (const KeyTransRecipient& r : env.recipients) {
    // Without a certificate there is nothing to compare, so every recipient is tried with the key.
    if (cert != nullptr && !identifier_names_certificate(r.rid, cert)) continue;
    if (!r.wrap.wrap) {
      // Only notes the name and goes on, since a later recipient entry may use a wrap that is
      // handled.
      refuse(r.wrap.unsupported);
      continue;
    }
    std::optional<SecretBytes> cek = unwrap_key(key, *r.wrap.wrap, r.encrypted_key);
    if (!cek) continue;
    // Must come before content_decrypt: OpenSSL is handed just a pointer and reads as many bytes
    // as the cipher needs, so a 16-byte key under AES-256 would be read past its end.
    if (cek->size() != cipher->key_len) continue;  // SecretBytes wipes itself
    std::optional<std::vector<std::uint8_t>> plain =
        content_decrypt(*cipher, *cek, *iv, *env.encrypted_content, env.mac, env.aad);
    if (plain) return plain;
  }
  return std::nullopt;
}

}  // namespace

// Reads plain EnvelopedData only, as read_enveloped is called without its authenticated flag.
// Parse errors, unsupported algorithms and wrong keys all look the same to the caller: no value.
std::optional<std::vector<std::uint8_t>> decrypt_enveloped_data(const Element& enveloped,
                                                                 EVP_PKEY* key, X509* cert) {
  Result<Enveloped> env = read_enveloped(enveloped);
  if (!env.ok()) return std::nullopt;
  return decrypt_parsed(*env, key, cert, nullptr);
}

// A wrong multipart shape, an undecodable signature part or a broken ContentInfo gives the status
// "invalid". A well-formed ContentInfo of another type, or SignedData that cannot be decoded,
// gives no result instead.
std::optional<CryptoAnalysis> verify_smime_multipart_signed(
    std::string_view entity, const std::optional<std::string>& sender, storage::DbState& db,
    const runtime::Clock& clock) {
  std::optional<TwoParts> parts = split_two_part_multipart(entity);
  if (!parts) return outcome(true, false, "invalid", kBadStructure);
  // The signature covers these exact bytes, headers and line ends included, so they must not be
  // normalised before the check.
  const std::string part1(parts->part1);
  std::optional<std::vector<std::uint8_t>> sig = decode_base64_entity(parts->part2);
  if (!sig) {
    CryptoAnalysis a = outcome(true, false, "invalid", kSignaturePartEmpty);
    // The content is handed back even though the signature failed, so the message can still be
    // read.
    a.inner_mime = part1;
    return a;
  }
  Result<CmsContentInfo> ci = parse_cms_content_info(*sig);
  if (!ci.ok()) {
    CryptoAnalysis a = outcome(true, false, "invalid", kNotContentInfo);
    a.inner_mime = part1;
    return a;
  }
  if (ci->content_type != kOidSignedData) return std::nullopt;
  Result<CmsSignedData> sd = decode_signed_data(ci->content);
  if (!sd.ok()) return std::nullopt;
  CryptoAnalysis a;
  // The signature is detached: the first part is supplied as the signed content.
  a.info = verify_cms_signed_data(*sd, der::as_bytes(part1), sender, db, clock);
  a.inner_mime = part1;
  return a;
}

// Handles three content types: SignedData is verified directly, EnvelopedData and
// AuthEnvelopedData are decrypted and their content is examined again.
std::optional<CryptoAnalysis> open_smime_pkcs7_mime(std::string_view entity,
                                                          const std::optional<std::string>& sender,
                                                          storage::DbState& db,
                                                          storage::CredentialVault& vault,
                                                          int depth, const runtime::Clock& clock) {
  // Checked before any decoding, so nested envelopes cannot drive the recursion further than the
  // limit.
  if (depth >= kMaxSmimeDepth) return outcome(false, true, "invalid", kTooDeep);
  std::optional<std::vector<std::uint8_t>> body = decode_base64_entity(entity);
  if (!body) return std::nullopt;
  Result<CmsContentInfo> ci = parse_cms_content_info(*body);
  if (!ci.ok()) return std::nullopt;

  if (ci->content_type == kOidSignedData) {
    Result<CmsSignedData> sd = decode_signed_data(ci->content);
    if (!sd.ok()) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> signed_content;
    if (sd->econtent) {
      // The content sits in an explicit wrapper around one OCTET STRING. Any other shape leaves
      // signed_content unset.
      Result<std::vector<Element>> inner = der::children(*sd->econtent);
      if (inner.ok() && inner->size() == 1 && inner->front().is_universal(der::kOctetString)) {
        Result<std::vector<std::uint8_t>> v = der::octet_string_value(inner->front());
        if (v.ok()) signed_content = *std::move(v);
      }
    }
    // Certificates only (RFC 8551 3.7): nothing is signed, so there is no verdict to give;
    // the certificates stay with the message as its attachment, for import.
    if (sd->signer_infos.empty() && !signed_content) return std::nullopt;
    CryptoAnalysis a;
    // Stays unset when the message carries no content of its own, and verify_cms_signed_data is
    // told so.
    std::optional<der::Bytes> content;
    if (signed_content) content = der::Bytes(*signed_content);
    a.info = verify_cms_signed_data(*sd, content, sender, db, clock);
    if (signed_content) a.inner_mime = to_string(*signed_content);
    return a;
  }
  const bool authenticated = ci->content_type == kOidAuthEnvelopedData;
  if (ci->content_type != kOidEnvelopedData && !authenticated) return std::nullopt;
  Result<Enveloped> env = read_enveloped(ci->content, authenticated);
  if (!env.ok()) return std::nullopt;

  Result<std::vector<CryptoKey>> listed = list_crypto_keys(db);
  // A key list that cannot be read counts as empty, which ends in the message about a missing key.
  const std::vector<CryptoKey> own = listed.ok() ? own_smime_keys(*listed) : std::vector<CryptoKey>{};
  std::optional<std::vector<std::uint8_t>> plain;
  std::string fingerprint;
  std::string unsupported;
  for (const CryptoKey& row : own) {
    std::shared_ptr<X509> cert = cached_smime_certificate(row);
    if (cert) {
      // Checked before the vault is opened, so the secret of a key the message does not name is
      // never fetched. A row without a readable certificate skips this test and is tried against
      // every recipient.
      bool named = false;
      for (const KeyTransRecipient& r : env->recipients) {
        if (identifier_names_certificate(r.rid, cert.get())) named = true;
      }
      if (!named) continue;
    }
    Result<std::optional<SecretString>> secret = storage::vault_get_secret(vault, key_vault_entry(row.id));
    // A missing or unreadable secret only rules out this key; the next one may still fit.
    if (!secret.ok() || !*secret) continue;
    PkeyPtr key = private_key_of(std::move(**secret));
    if (!key) continue;
    // `unsupported` is shared by all rounds and keeps the first name found. It is used only if no
    // key succeeds.
    plain = decrypt_parsed(*env, key.get(), cert.get(), &unsupported);
    if (plain) {
      fingerprint = row.fingerprint;
      break;
    }
  }
  if (!plain && !unsupported.empty()) {
    // An own key is named, but the way the message was wrapped is not one we read.
    std::string detail = kUnsupported;
    detail.replace(detail.find("{}"), 2, unsupported);
    return outcome(false, true, "none", detail);
  }
  if (!plain) return outcome(false, true, "none", kNoKey);

  const std::string content = to_string(*plain);
  // The decrypted bytes now live in `content`, which is needed below as the inner message.
  wipe_vector(*plain);
  const std::string ct = ascii::lower(content_type_of(split_mime_entity(content).header).value_or(""));
  std::optional<CryptoAnalysis> inner;
  // The protocol has to be named as well, because multipart/signed is also used by other signature
  // formats.
  if (ct.starts_with("multipart/signed") && (ct.find("application/pkcs7-signature") != std::string::npos ||
                                             ct.find("application/x-pkcs7-signature") != std::string::npos)) {
    inner = verify_smime_multipart_signed(content, sender, db, clock);
  } else if (ct.starts_with("application/pkcs7-mime") || ct.starts_with("application/x-pkcs7-mime")) {
    inner = open_smime_pkcs7_mime(content, sender, db, vault, depth + 1, clock);
  }
  // When the nested part gives no verdict, control falls through and the content is treated as an
  // unsigned decrypted message.
  if (inner) {
    CryptoAnalysis a = *std::move(inner);
    a.info.encrypted = true;
    // A nested envelope that could not be opened has no inner content, so the message as a whole
    // does not count as decrypted.
    a.info.decrypted = a.inner_mime.has_value();
    // A failed inner signature blocks remote images whatever the cipher was.
    if (a.info.signature_status == "invalid") a.info.block_remote_images = true;
    return a;
  }
  // Unsigned CBC content is malleable; GCM content is integrity-protected.
  CryptoAnalysis a = outcome(false, true, "none", authenticated ? kDecryptedGcm : kDecryptedUnsigned);
  a.info.decrypted = true;
  a.info.block_remote_images = !authenticated;
  // Names the own key that opened the message, not a signer.
  a.info.fingerprint = fingerprint;
  a.inner_mime = content;
  return a;
}

}  // namespace corvane::crypto
