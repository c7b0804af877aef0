// The key store: every OpenPGP public key and S/MIME certificate the user keeps, own keys
// (whose private part is the vault entry "crypto_key:<id>") and contact keys, in the table
// crypto_keys; the default-key rule that picks one key for an address; the one write path
// save_crypto_key; and the lookups the message-security steps use.
//
// Addresses are stored lower-cased (full Unicode lower-casing) and fingerprints
// upper-cased, whatever the record holds. Private key material never enters the table.
//
// Every call takes the database slot for its statements or its one transaction and fails
// with the slot's locked text while the store is locked, else with the database's text.
// Thread-safe; each call blocks and belongs on the blocking pool. None takes the vault's
// mutex while holding the slot (remove_crypto_key takes them one after the other).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/vault.h"

namespace corvane::crypto {

inline constexpr const char* kOpenPgp = "openpgp";
inline constexpr const char* kSmime = "smime";

// One stored key or certificate (one row of crypto_keys).
struct CryptoKey {
  std::string id;                         // random UUID v4, lower-case, hyphenated
  std::optional<std::string> account_id;  // the account it was imported for, if any
  std::string protocol;                   // kOpenPgp or kSmime
  bool is_own = false;                    // the private part is in the vault
  std::string email;                      // may be empty
  std::string display_name;
  std::string fingerprint;  // upper-case hex: OpenPGP primary key, or SHA-256 of the DER
  std::string issuer;
  std::optional<std::string> not_after_utc;  // S/MIME certificates only
  bool is_default = false;                   // own keys only
  std::string public_material;               // armored public key, or PEM certificate
  std::string created_at_utc;                // RFC 3339

  friend bool operator==(const CryptoKey&, const CryptoKey&) = default;
};

// The frontend's form: the twelve keys in field order, absent optionals as null.
nlohmann::ordered_json crypto_key_to_json(const CryptoKey& key);

// "crypto_key:<id>": the vault entry of an own key's private part.
std::string key_vault_entry(std::string_view id);

// Every row, own keys first, then defaults, then newest: "ORDER BY is_own DESC,
// is_default DESC, created_at_utc DESC". A row whose columns do not have the table's
// types fails the whole call with "crypto_keys row <n>: <column> has the wrong type".
[[nodiscard]] Result<std::vector<CryptoKey>> list_crypto_keys(storage::DbState& db);

// The default-key rule: among the keys of the address (trimmed, lower-cased) and protocol
// (own keys only when `own_only`), the default key, then own keys, then the newest.
// Nothing for a blank address (no query is run) or when no key matches.
[[nodiscard]] Result<std::optional<CryptoKey>> find_crypto_key(storage::DbState& db,
                                                             std::string_view address,
                                                             std::string_view protocol,
                                                             bool own_only);

// Every key of the address and protocol in the order of the default-key rule (default,
// own, newest): the candidates when the first one may not be usable.
[[nodiscard]] Result<std::vector<CryptoKey>> find_crypto_keys(storage::DbState& db,
                                                            std::string_view address,
                                                            std::string_view protocol);

// The row of that id, or nothing.
[[nodiscard]] Result<std::optional<CryptoKey>> find_crypto_key_by_id(storage::DbState& db,
                                                                   std::string_view id);

// The rows whose fingerprint equals `fingerprint` (ASCII case ignored), in list order.
[[nodiscard]] Result<std::vector<CryptoKey>> find_crypto_keys_by_fingerprint(
    storage::DbState& db, std::string_view protocol, std::string_view fingerprint);

// Inserts the row or, when its id exists, updates email, display name, fingerprint,
// issuer, validity, default flag and public material (account, protocol, own flag and
// creation time keep their stored values). An own default key first takes the default
// flag from every other own key of its protocol whose address equals its own in full
// Unicode lower case, in the same transaction. Adds 1 to change_counter after the commit.
[[nodiscard]] Status save_crypto_key(storage::DbState& db, const CryptoKey& key);

// Makes the own key `id` the only default own key of its protocol and address.
// "Schlüssel nicht gefunden." when no own key has that id. Adds 1 to change_counter.
[[nodiscard]] Status set_default_crypto_key(storage::DbState& db, std::string_view id);

// Removes the row, then its vault entry (whose absence or failure is ignored), and
// empties the parsed-key caches. A failed row delete leaves the vault entry in place,
// so no row ever loses its private part while it stays listed. An unknown id succeeds.
[[nodiscard]] Status remove_crypto_key(storage::DbState& db, storage::CredentialVault& vault,
                                       std::string_view id);

// The vault entry names of every own key (for the keychain carry-over of local
// encryption); a failing read gives none.
std::vector<std::string> own_key_vault_entries(storage::DbState& db);

}  // namespace corvane::crypto
