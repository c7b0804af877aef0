// Opening incoming S/MIME mail: multipart/signed with a detached CMS signature, and
// application/pkcs7-mime holding an opaque SignedData or an EnvelopedData. EnvelopedData
// is decrypted with the user's own S/MIME keys (private keys from the vault entries
// "crypto_key:<id>") and what it holds is examined again, so signed-then-encrypted mail
// is verified too; at most four pkcs7-mime layers are opened.
//
// Accepted for decryption: AES-128/192/256-CBC and 3DES-CBC EnvelopedData, AES-GCM
// AuthEnvelopedData, RSA key transport as the recipient states it (PKCS#1 v1.5, or
// RSAES-OAEP with the hashes its parameters name, SHA-1 by default). When an own key is
// named but the algorithm is not one of these, the outcome says "Verfahren nicht
// unterstützt" with the algorithm's name. Decrypted CBC mail without an inner signature
// keeps remote images blocked (unsigned CBC content is malleable).
//
// Never fails: undecodable input gives nothing (the message counts as unprotected), every
// other problem an outcome. Thread-safe; private key bytes and content keys are wiped
// after use. Texts are German only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cms_verify.h"
#include "crypto/key_store.h"
#include "crypto/message_crypto.h"
#include "storage/db_state.h"
#include "runtime/clock.h"
#include "storage/vault.h"

namespace corvane::crypto {

inline constexpr int kMaxSmimeDepth = 4;

// `clock`: whether the signer's certificate is valid is judged at its wall time.
std::optional<CryptoAnalysis> verify_smime_multipart_signed(
    std::string_view entity, const std::optional<std::string>& sender, storage::DbState& db,
    const runtime::Clock& clock);

std::optional<CryptoAnalysis> open_smime_pkcs7_mime(std::string_view entity,
                                                          const std::optional<std::string>& sender,
                                                          storage::DbState& db,
                                                          storage::CredentialVault& vault,
                                                          int depth, const runtime::Clock& clock);

// The decoded body of a MIME entity: Base64 when the white-space-free body is canonical
// Base64 of at least one byte, else the body bytes as they are; nothing for an empty body.
std::optional<std::vector<std::uint8_t>> decode_base64_entity(std::string_view entity);

// The own S/MIME rows of a key list, in list order.
std::vector<CryptoKey> own_smime_keys(const std::vector<CryptoKey>& keys);

// The content of an EnvelopedData element decrypted with `key`, trying only recipients
// that name `cert` when one is given; nothing when no recipient works.
std::optional<std::vector<std::uint8_t>> decrypt_enveloped_data(const der::Element& enveloped,
                                                                 EVP_PKEY* key, X509* cert);

}  // namespace corvane::crypto
