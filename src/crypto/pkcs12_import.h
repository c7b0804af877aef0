// Opening a PKCS#12 file (.p12/.pfx) into the user's own S/MIME identity: the RSA private
// key and the certificate that belongs to it. Files exported with the older RC2/3DES
// encryption open too (OpenSSL's legacy provider, in a library context of our own).
//
// The MAC, when present, must name SHA-1 or SHA-256 and verify before anything is read; a
// file without MAC data is read without an integrity check. A key is paired with the
// certificate carrying the same localKeyId, else with the one holding its public key.
// The passphrase, the decoded file bytes and every DER copy of the private key are wiped
// on every path. Thread-safe; touches neither the vault nor the database. German texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "core/secret.h"
#include "crypto/key_store.h"
#include "runtime/clock.h"

namespace corvane::crypto {

struct ImportedSmimeKey {
  CryptoKey key;               // own default S/MIME row, not yet saved
  SecretString vault_value;    // SmimeVaultKey: {"certDerB64":..,"keyDerB64":..,"kind":"smime_pkcs8"}
};

// Failures: "PKCS#12 (.p12/.pfx) konnte nicht geöffnet werden (Passwort prüfen): {}",
// "Kein privater Schlüssel mit Zertifikat in der PKCS#12-Datei gefunden.",
// "Privater S/MIME-Schlüssel wird nicht unterstützt (RSA erwartet): {}",
// "X.509-Zertifikat in PKCS#12 ungültig: {}", or the text of certificate_to_crypto_key.
[[nodiscard]] Result<ImportedSmimeKey> import_smime_pkcs12(std::span<const std::uint8_t> file,
                                                         const SecretString& passphrase,
                                                         std::optional<std::string> account_id,
                                                         const runtime::Clock& clock);

}  // namespace corvane::crypto
