// OpenPGP keys: reading armored or binary keys into immutable key data, the import of an
// armored key text into a CryptoKey ready to save, the three questions later steps ask of
// a stored key (revoked? expired? carries this address?), and the full self-verification
// of a key found on the network.
//
// Keys are held as their transferable public key packets; each operation that needs the
// OpenPGP implementation opens an RNP handle of its own for the time of the call, so the
// data may be shared freely between threads. Texts produced here are German only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/secret.h"
#include "crypto/key_store.h"
#include "runtime/clock.h"

namespace corvane::crypto {

inline constexpr const char* kOwnPgpName = "OpenPGP Identität";
inline constexpr const char* kOwnPgpIssuer = "OpenPGP (importiert)";
inline constexpr const char* kContactPgpName = "OpenPGP Kontakt";
inline constexpr const char* kContactPgpIssuer = "OpenPGP Public Key";

// A parsed OpenPGP public key: the transferable public key packets (primary key, user ids,
// subkeys and their signatures) and what the store reads of them. Immutable.
struct OpenPgpKey {
  std::vector<std::uint8_t> packets;
  std::string fingerprint;            // upper-case hex of the primary key
  std::vector<std::string> user_ids;  // raw bytes, packet order (no user attributes)
};

// The first key of an armored text ("-----BEGIN PGP PUBLIC KEY BLOCK-----" or a private
// key block, whose public part is taken). The error text is the implementation's.
[[nodiscard]] Result<OpenPgpKey> read_armored_public_key(std::string_view armored);
// The first key of binary packet data.
[[nodiscard]] Result<OpenPgpKey> read_public_key_packets(std::span<const std::uint8_t> packets);

// The key in ASCII armor (with its checksum); the error text is the implementation's.
[[nodiscard]] Result<std::string> armor_public_key(const OpenPgpKey& key);

struct ImportedPgpKey {
  CryptoKey key;                         // not yet saved
  std::optional<SecretString> secret_armored;  // the trimmed input, for a secret key block
};

// Armored text to a new key row (fresh id, now as creation time; no database or vault).
// A text holding "BEGIN PGP PRIVATE KEY BLOCK" is a secret key: an own default key
// ("OpenPGP Private Key ungültig: {}" when it does not read, or when its secret material
// is protected by a passphrase, which later signing and decryption could not use).
// Any other text is a public key: a contact key ("OpenPGP Public Key ungültig: {}"; an
// unarmored text fails here). The address comes from the first user id unless
// `email_override` is not blank; "OpenPGP Public-Key Export fehlgeschlagen: {}" when the
// public key cannot be armored. No revocation or expiry check is made.
[[nodiscard]] Result<ImportedPgpKey> import_armored_key(std::string_view armored,
                                                      std::optional<std::string_view> email_override,
                                                      std::optional<std::string> account_id,
                                                      const runtime::Clock& clock);

// Name and address of the first user id: "Name <addr>" gives both (each absent when
// blank), a text with "@" only the address, any other text only the name.
std::pair<std::optional<std::string>, std::optional<std::string>> split_user_id(
    const std::vector<std::string>& user_ids);

// A verified revocation of the primary key, or a verified certification revocation on
// every user id (a key without user ids needs the first).
bool key_is_revoked(const OpenPgpKey& key);

// The key's life as its newest valid self-signature states it (so an extended expiry
// counts and an unverified signature cannot shorten it): expired when creation time +
// validity lies strictly before `now` (Unix seconds). A key with no expiry never expires.
bool key_is_expired(const OpenPgpKey& key, std::int64_t now);

// The key offers a usable encryption key now: the primary or a subkey that may encrypt
// and is neither revoked nor expired (what encrypting to it will look for).
bool key_can_encrypt(const OpenPgpKey& key);

// The same key without its revocation signatures (of the key, its subkeys and its user
// ids): what a signature by a revoked key is checked against to tell "revoked" from
// "changed". Nothing when the packets do not read.
std::optional<OpenPgpKey> key_without_revocations(const OpenPgpKey& key);

// One user id's address (between the last "<" and the last ">", else the whole user id)
// equals `address` ignoring ASCII case and surrounding blanks.
bool key_has_email(const std::vector<std::string>& user_ids, std::string_view address);

// The key verifies against its own primary key throughout: every user id carries at
// least one signature and all of them verify as certifications by the primary key; every
// direct-key and revocation signature verifies; every subkey carries at least one binding
// signature and all of them verify. Certifications by other keys fail it.
bool key_fully_self_verifies(const OpenPgpKey& key);

// Sends the OpenPGP library's diagnostics to our logger instead of standard error; the
// program calls it once at start-up (the first key operation would do it as well).
void route_openpgp_library_log();

}  // namespace corvane::crypto
