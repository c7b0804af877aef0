#include "crypto/smime_incoming.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "crypto/key_caches.h"
#include "crypto/mime_entity.h"

namespace corvane::crypto {
namespace {

using der::Element;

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

constexpr const char* kOidAes128Cbc = "2.16.840.1.101.3.4.1.2";
constexpr const char* kOidAes256Cbc = "2.16.840.1.101.3.4.1.42";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

mail::CryptoAnalysis outcome(bool is_signed, bool encrypted, std::string status, std::string detail) {
  mail::CryptoAnalysis a;
  a.info.protocol = kSmime;
  a.info.is_signed = is_signed;
  a.info.encrypted = encrypted;
  a.info.signature_status = std::move(status);
  a.info.detail = std::move(detail);
  return a;
}

std::string to_string(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// RSA decryption of a wrapped content key: OAEP with SHA-256, then PKCS#1 v1.5.
std::optional<SecretBytes> unwrap_key(EVP_PKEY* key, const std::vector<std::uint8_t>& wrapped) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                   EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return std::nullopt;
    if (attempt == 0) {
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
        continue;
      }
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      continue;
    }
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, wrapped.data(), wrapped.size()) != 1) continue;
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()) == 1) {
      out.resize(len);
      return SecretBytes(std::move(out));
    }
    wipe_vector(out);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> aes_cbc_decrypt(const EVP_CIPHER* cipher,
                                                         const SecretBytes& key,
                                                         const std::vector<std::uint8_t>& iv,
                                                         const std::vector<std::uint8_t>& data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(data.size() + 16);
  int n1 = 0, n2 = 0;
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
  nlohmann::json j = nlohmann::json::parse(entry.view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  std::string b64;
  if (auto it = j.find("keyDerB64"); it != j.end() && it->is_string()) {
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
    key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  }
  if (!key) {
    p = bytes.data();
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes.size())));
  }
  wipe_vector(bytes);
  return key;
}

struct KeyTransRecipient {
  CmsIdentifier rid;
  std::vector<std::uint8_t> encrypted_key;
};

struct Enveloped {
  std::vector<KeyTransRecipient> recipients;
  std::string algorithm_oid;
  std::optional<Element> parameter;
  std::optional<std::vector<std::uint8_t>> encrypted_content;
};

Result<Enveloped> read_enveloped(const Element& e) {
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
    if (f.size() < 4 || !f[3].is_universal(der::kOctetString)) {
      return Error::message("KeyTransRecipientInfo invalid");
    }
    KeyTransRecipient k;
    CV_ASSIGN_OR_RETURN(k.rid, read_cms_identifier(f[1]));
    CV_ASSIGN_OR_RETURN(k.encrypted_key, der::octet_string_value(f[3]));
    out.recipients.push_back(std::move(k));
  }
  if (i >= parts.size() || !parts[i].is_universal(der::kSequence)) {
    return Error::message("EncryptedContentInfo missing");
  }
  CV_ASSIGN_OR_RETURN(std::vector<Element> eci, der::children(parts[i]));
  if (eci.size() < 2) return Error::message("EncryptedContentInfo incomplete");
  CV_ASSIGN_OR_RETURN(std::vector<Element> alg, der::children(eci[1]));
  if (alg.empty()) return Error::message("content encryption algorithm missing");
  CV_ASSIGN_OR_RETURN(out.algorithm_oid, der::oid_text(alg[0]));
  if (alg.size() > 1) out.parameter = alg[1];
  if (eci.size() > 2 && eci[2].is_context(0)) {
    CV_ASSIGN_OR_RETURN(out.encrypted_content, der::octet_string_value(eci[2]));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_entity(std::string_view entity) {
  const MimeEntityParts parts = split_mime_entity(entity);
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

std::vector<CryptoKey> own_smime_keys(const std::vector<CryptoKey>& keys) {
  std::vector<CryptoKey> out;
  for (const CryptoKey& k : keys) {
    if (k.protocol == kSmime && k.is_own) out.push_back(k);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decrypt_enveloped_data(const Element& enveloped,
                                                                 EVP_PKEY* key, X509* cert) {
  Result<Enveloped> env = read_enveloped(enveloped);
  if (!env.ok()) return std::nullopt;
  const EVP_CIPHER* cipher = nullptr;
  std::size_t key_len = 0;
  if (env->algorithm_oid == kOidAes128Cbc) {
    cipher = EVP_aes_128_cbc();
    key_len = 16;
  } else if (env->algorithm_oid == kOidAes256Cbc) {
    cipher = EVP_aes_256_cbc();
    key_len = 32;
  } else {
    return std::nullopt;
  }
  if (!env->encrypted_content || env->encrypted_content->empty() ||
      env->encrypted_content->size() % 16 != 0 || !env->parameter ||
      !env->parameter->is_universal(der::kOctetString) || env->parameter->constructed ||
      env->parameter->content.size() != 16) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> iv(env->parameter->content.begin(), env->parameter->content.end());
  for (const KeyTransRecipient& r : env->recipients) {
    if (cert != nullptr && !identifier_names_certificate(r.rid, cert)) continue;
    std::optional<SecretBytes> cek = unwrap_key(key, r.encrypted_key);
    if (!cek) continue;
    if (cek->size() != key_len) continue;  // SecretBytes wipes itself
    std::optional<std::vector<std::uint8_t>> plain =
        aes_cbc_decrypt(cipher, *cek, iv, *env->encrypted_content);
    if (plain) return plain;
  }
  return std::nullopt;
}

std::optional<mail::CryptoAnalysis> verify_smime_multipart_signed(
    std::string_view entity, const std::optional<std::string>& sender, storage::DbState& db) {
  std::optional<TwoParts> parts = split_two_part_multipart(entity);
  if (!parts) return outcome(true, false, "invalid", kBadStructure);
  const std::string part1(parts->part1);
  std::optional<std::vector<std::uint8_t>> sig = decode_base64_entity(parts->part2);
  if (!sig) {
    mail::CryptoAnalysis a = outcome(true, false, "invalid", kSignaturePartEmpty);
    a.inner_mime = part1;
    return a;
  }
  Result<CmsContentInfo> ci = parse_cms_content_info(*sig);
  if (!ci.ok()) {
    mail::CryptoAnalysis a = outcome(true, false, "invalid", kNotContentInfo);
    a.inner_mime = part1;
    return a;
  }
  if (ci->content_type != kOidSignedData) return std::nullopt;
  Result<CmsSignedData> sd = decode_signed_data(ci->content);
  if (!sd.ok()) return std::nullopt;
  mail::CryptoAnalysis a;
  a.info = verify_cms_signed_data(*sd, der::as_bytes(part1), sender, db);
  a.inner_mime = part1;
  return a;
}

std::optional<mail::CryptoAnalysis> open_smime_pkcs7_mime(std::string_view entity,
                                                          const std::optional<std::string>& sender,
                                                          storage::DbState& db,
                                                          storage::CredentialVault& vault,
                                                          int depth) {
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
      Result<std::vector<Element>> inner = der::children(*sd->econtent);
      if (inner.ok() && inner->size() == 1 && inner->front().is_universal(der::kOctetString)) {
        Result<std::vector<std::uint8_t>> v = der::octet_string_value(inner->front());
        if (v.ok()) signed_content = *std::move(v);
      }
    }
    mail::CryptoAnalysis a;
    std::optional<der::Bytes> content;
    if (signed_content) content = der::Bytes(*signed_content);
    a.info = verify_cms_signed_data(*sd, content, sender, db);
    if (signed_content) a.inner_mime = to_string(*signed_content);
    return a;
  }
  if (ci->content_type != kOidEnvelopedData) return std::nullopt;
  Result<Enveloped> env = read_enveloped(ci->content);
  if (!env.ok()) return std::nullopt;

  Result<std::vector<CryptoKey>> listed = list_crypto_keys(db);
  const std::vector<CryptoKey> own = listed.ok() ? own_smime_keys(*listed) : std::vector<CryptoKey>{};
  std::optional<std::vector<std::uint8_t>> plain;
  std::string fingerprint;
  for (const CryptoKey& row : own) {
    std::shared_ptr<X509> cert = cached_smime_certificate(row);
    if (cert) {
      bool named = false;
      for (const KeyTransRecipient& r : env->recipients) {
        if (identifier_names_certificate(r.rid, cert.get())) named = true;
      }
      if (!named) continue;
    }
    Result<std::optional<SecretString>> secret = storage::vault_get_secret(vault, key_vault_entry(row.id));
    if (!secret.ok() || !*secret) continue;
    PkeyPtr key = private_key_of(std::move(**secret));
    if (!key) continue;
    plain = decrypt_enveloped_data(ci->content, key.get(), cert.get());
    if (plain) {
      fingerprint = row.fingerprint;
      break;
    }
  }
  if (!plain) return outcome(false, true, "none", kNoKey);

  const std::string content = to_string(*plain);
  wipe_vector(*plain);
  const std::string ct = ascii_lower(content_type_of(split_mime_entity(content).header).value_or(""));
  std::optional<mail::CryptoAnalysis> inner;
  if (ct.starts_with("multipart/signed") && (ct.find("application/pkcs7-signature") != std::string::npos ||
                                             ct.find("application/x-pkcs7-signature") != std::string::npos)) {
    inner = verify_smime_multipart_signed(content, sender, db);
  } else if (ct.starts_with("application/pkcs7-mime") || ct.starts_with("application/x-pkcs7-mime")) {
    inner = open_smime_pkcs7_mime(content, sender, db, vault, depth + 1);
  }
  if (inner) {
    mail::CryptoAnalysis a = *std::move(inner);
    a.info.encrypted = true;
    a.info.decrypted = a.inner_mime.has_value();
    if (a.info.signature_status == "invalid") a.info.block_remote_images = true;
    return a;
  }
  mail::CryptoAnalysis a = outcome(false, true, "none", kDecryptedUnsigned);
  a.info.decrypted = true;
  a.info.block_remote_images = true;
  a.info.fingerprint = fingerprint;
  a.inner_mime = content;
  return a;
}

}  // namespace corvane::crypto
