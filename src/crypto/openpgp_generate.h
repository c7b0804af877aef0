// Making a new OpenPGP key on the spot: an Ed25519 (EdDSA, version 4) primary key that
// certifies and signs, one Curve25519 ECDH subkey that encrypts, one user id
// "{name} <{address}>", preferences AES-256 then AES-128 and SHA-256 then SHA-512 (no
// compression or AEAD preferences), no expiry on either key and no passphrase (the vault
// protects the secret key). Texts are German only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "crypto/key_store.h"
#include "runtime/clock.h"

namespace corvane::crypto {

inline constexpr const char* kGeneratedPgpIssuer = "Ed25519 / Curve25519 (lokal erzeugt)";

struct GeneratedPgpKey {
  CryptoKey key;                // the own default row (public key only)
  SecretString secret_armored;  // the armored secret key, for the vault entry
};

// The address is trimmed and lower-cased ("Bitte eine gültige E-Mail-Adresse für den
// OpenPGP-Schlüssel angeben." when blank or without "@"); a blank name becomes the
// address. Failures of the implementation: "OpenPGP Key-Parameter fehlerhaft: {}",
// "OpenPGP-Schlüsselerzeugung fehlgeschlagen: {}", "OpenPGP Public-Key Export
// fehlgeschlagen: {}", "OpenPGP Secret-Key Export fehlgeschlagen: {}". Touches neither
// the database nor the vault.
[[nodiscard]] Result<GeneratedPgpKey> generate_openpgp_key(std::string_view display_name,
                                                         std::string_view email,
                                                         std::optional<std::string> account_id,
                                                         const runtime::Clock& clock);

}  // namespace corvane::crypto
