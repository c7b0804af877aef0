// The two process-wide caches of parsed stored keys, so that verifying and decrypting many
// messages does not parse the same stored key again for each one: OpenPGP public keys and
// S/MIME certificates, each keyed by the row's id, a colon and its fingerprint (a changed
// or deleted row is never served under its old key), each behind a mutex of its own and
// bounded to 512 entries (an insert into a full cache empties it first).
//
// Values are immutable and shared: the OpenPGP cache holds key data, never a live RNP
// handle. Thread-safe; a mutex is held only for one lookup or insert, never while a row
// is parsed, so two threads that miss on the same row both parse it.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/key_store.h"
#include "crypto/openpgp_keys.h"

namespace corvane::crypto {

inline constexpr std::size_t kKeyCacheLimit = 512;

// The row's publicMaterial as an armored OpenPGP public key; nothing when it does not
// parse (then nothing is cached and the next call parses again).
std::shared_ptr<const OpenPgpKey> cached_openpgp_key(const CryptoKey& row);

// The row's publicMaterial, trimmed, as a PEM certificate; nothing when it does not parse.
// The certificate must not be changed by its users.
std::shared_ptr<X509> cached_smime_certificate(const CryptoKey& row);

// Empties both caches, the OpenPGP one first; never holds both mutexes.
void clear_crypto_key_caches();

// Rises with every clear_crypto_key_caches: what is built from parsed keys (the OpenPGP
// key index of incoming mail) is rebuilt after it.
std::uint64_t crypto_key_cache_epoch();

// Entries held now (for tests).
std::size_t openpgp_key_cache_size();
std::size_t smime_certificate_cache_size();

}  // namespace corvane::crypto
