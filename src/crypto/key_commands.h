// The key store's own commands as typed functions: which recipients have keys, the
// default key, deletion, and the imports and generation that end in a stored key. Each
// runs on the blocking pool (it waits for the database and the vault) and empties the
// parsed-key caches after every change it makes; the command edge emits
// "crypto:updated".
//
// Own keys are written vault first, then row; when the row cannot be saved the vault
// entry just written is removed again, so no private key is left without its row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/secret.h"
#include "crypto/key_store.h"
#include "crypto/recipient_keys.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "runtime/clock.h"

namespace corvane::crypto {

struct RecipientStatus {
  std::string email;
  bool has_pgp = false;
  bool has_smime = false;
  // Keys are stored but none can encrypt: the reason of the one that would be chosen.
  std::optional<KeyProblem> pgp_problem;
  std::optional<KeyProblem> smime_problem;
};

struct RecipientCheck {
  bool own_pgp = false;
  bool own_smime = false;
  bool all_pgp = false;
  bool all_smime = false;
  std::vector<RecipientStatus> recipients;
};

// The JSON answer, keys in alphabetical order at both levels.
nlohmann::ordered_json recipient_check_to_json(const RecipientCheck& check);

// Own keys of the sender per protocol, and per recipient address (bare, lower-cased and
// distinct, as mail::distinct_addresses gives them; the answer keeps their order) whether
// a key that can encrypt at `clock`'s wall time exists, and when only unusable ones do,
// why. all_* are false for an empty list.
[[nodiscard]] Result<RecipientCheck> check_recipient_keys(storage::DbState& db,
                                                        std::string_view from_email,
                                                        const std::vector<std::string>& addresses,
                                                        const runtime::Clock& clock);

// "Bestehende eigene Schlüssel können nur über die Haupt-Einstellungen ersetzt werden." /
// "Existing personal keys can only be replaced from main settings."
Error existing_own_key_error();

// An armored OpenPGP key to a stored key (own default for a secret key, else contact).
// From a compose window an own key is refused when an own OpenPGP key of its address
// (ASCII case ignored) exists already.
[[nodiscard]] Result<CryptoKey> import_pgp_key(storage::DbState& db, storage::CredentialVault& vault,
                                             std::string_view armored,
                                             std::optional<std::string> email_override,
                                             std::optional<std::string> account_id,
                                             bool from_compose, const runtime::Clock& clock);

// Each stores its key with `clock`'s wall time as its creation time.

// A new OpenPGP key for the address, stored as the own default key.
[[nodiscard]] Result<CryptoKey> generate_pgp_key(storage::DbState& db, storage::CredentialVault& vault,
                                               std::string_view display_name, std::string_view email,
                                               std::optional<std::string> account_id,
                                               const runtime::Clock& clock);

// A pasted certificate (PEM, or Base64 of DER or of PEM) stored as a contact key.
[[nodiscard]] Result<CryptoKey> import_smime_certificate(storage::DbState& db,
                                                       std::string_view pem_or_base64,
                                                       std::optional<std::string> account_id,
                                                       const runtime::Clock& clock);

// A PKCS#12 file given as Base64 text, stored as the own default S/MIME key.
// "Ungültige Base64-Daten für PKCS#12 (.p12/.pfx)." / "Invalid Base64 data for PKCS#12
// (.p12/.pfx)."; "PKCS#12-Datei überschreitet das Limit von 5 MB." / "PKCS#12 file exceeds
// the 5 MB limit." above 5,242,880 decoded bytes.
[[nodiscard]] Result<CryptoKey> import_smime_p12_base64(storage::DbState& db,
                                                      storage::CredentialVault& vault,
                                                      std::string_view p12_base64,
                                                      const SecretString& passphrase,
                                                      std::optional<std::string> account_id,
                                                      const runtime::Clock& clock);

// Asks for a .p12/.pfx file and stores it like import_smime_p12_base64; nothing when the
// dialog is cancelled. A file above 5 MiB is refused before it is read. From a compose
// window an existing own S/MIME key of the certificate's address is never replaced.
// REQUIRES: not on the shell's main thread (the dialog is waited for).
[[nodiscard]] Result<std::optional<CryptoKey>> pick_and_import_smime_p12(
    runtime::DesktopServices& desktop, storage::DbState& db, storage::CredentialVault& vault,
    bool german, const SecretString& passphrase, std::optional<std::string> account_id,
    bool from_compose, const runtime::Clock& clock);

inline constexpr std::size_t kMaxPkcs12Bytes = 5 * 1024 * 1024;

}  // namespace corvane::crypto
