// S/MIME for outgoing mail: a multipart/signed entity with a detached CMS SignedData, and an
// application/pkcs7-mime entity with a CMS EnvelopedData. The CMS structures are written
// by our own DER writer, so they hold exactly what is listed here and nothing a library
// adds on its own (no signing time, no capabilities):
//   SignedData: version 1, SHA-256, no eContent, the signer's certificate only, one
//     SignerInfo (issuer and serial, signed attributes content-type id-data and
//     message-digest, sha256WithRSAEncryption, RSASSA-PKCS1-v1_5).
//   EnvelopedData: version 0, one KeyTransRecipientInfo per certificate in list order
//     (rsaEncryption, PKCS#1 v1.5 key transport), AES-256-CBC with a fresh key and IV.
// Base64 is wrapped at 76 characters, every line of the framing ends in CRLF. Only RSA
// keys are supported. Pure apart from the random source; thread-safe. German texts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::crypto {

// The signed entity: its Content-Type line, a blank line, the entity in CRLF form as part
// 1 and the signature as part 2 (boundary "----=_cv_smime_" + 32 hex digits). Failures:
// "S/MIME Zertifikat ungültig", "S/MIME RSA-Schlüssel ungültig" (neither PKCS#8 nor PKCS#1
// RSA, or empty), "S/MIME SignerInfoBuilder Fehler: {}", "S/MIME Signatur Fehler: {}".
// The key bytes belong to the caller, which wipes them.
[[nodiscard]] Result<std::string> smime_sign_message(std::string_view entity,
                                                   std::span<const std::uint8_t> private_key_der,
                                                   std::span<const std::uint8_t> certificate_der);

// The entity, bytes unchanged, encrypted to every certificate in list order (duplicates
// give one recipient info each). Failures: "Ungültiges S/MIME-Empfängerzertifikat", the
// texts of certificate_rsa_public_key, "S/MIME-Verschlüsselung fehlgeschlagen: {}".
[[nodiscard]] Result<std::string> smime_encrypt_message(
    std::string_view entity, const std::vector<std::vector<std::uint8_t>>& certificates_der);

// CRLF before every character whose position is a positive multiple of 76.
std::string wrap_base64_lines(std::string_view text);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The certificate's RSA public key, read from the DER re-encoding of its subject public key
// info: "SPKI-Codierung fehlgeschlagen: {}" when that cannot be encoded, "Kein
// unterstützter RSA Public-Key im Zertifikat: {}" for another key type or a bad key.
[[nodiscard]] Result<EvpPkey> certificate_rsa_public_key(X509* certificate);

}  // namespace corvane::crypto
