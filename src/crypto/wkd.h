// Finding a correspondent's OpenPGP key on the network: the Web Key Directory of the
// address's domain (advanced method, then direct) and then a public keyserver's by-email
// interface. A key is taken only when it fully self-verifies, is neither revoked nor
// expired and carries the address (a keyserver key may carry no user id at all); it is
// stored as a contact key.
//
// The requests go one after the other through one client shared by the process (10 s per
// request, at most two redirects, https only, public hosts only, and connections only to
// public addresses). Bodies above 2 MiB are dropped. Individual failures only lead to the
// next URL. Runs on the caller's task; only the final save takes the database.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypto/key_store.h"
#include "storage/db_state.h"
#include "net/http/http_client.h"
#include "runtime/clock.h"

namespace corvane::crypto {

inline constexpr const char* kWkdKeyserverHost = "keys.openpgp.org";
inline constexpr std::size_t kWkdMaxBodyBytes = 2 * 1024 * 1024;

// SHA-1 of the local part (full Unicode lower-casing), in z-base-32: 32 characters.
std::string wkd_hash(std::string_view local_part);

// The same with only ASCII letters lower-cased, as gpg's tools (gpg-wks-client,
// gpg-wks-server) hash: a key published with them for "JÖRG@…" is found only here.
std::string wkd_hash_ascii(std::string_view local_part);

// Byte-wise percent-encoding keeping ASCII letters, digits and "-._~".
std::string wkd_percent_encode(std::string_view text);

// The three URLs for the address (trimmed, ASCII lower-cased; an internationalised domain
// in its A-label form): "Ungültige E-Mail-Adresse" without "@", "Ungültige E-Mail-Domain
// für WKD-Suche." for a refused local part or a domain that is not a public host name.
[[nodiscard]] Result<std::array<std::string, 3>> wkd_urls(std::string_view email);

// Every URL the lookup asks, in order: the two WKD URLs of wkd_urls, then, when the local
// part's ASCII-lower-cased hash differs from the full one, the same two for that hash,
// and the keyserver last.
[[nodiscard]] Result<std::vector<std::string>> wkd_lookup_urls(std::string_view email);

// The whole lookup: URLs, requests, the checks, then the import and save of the key
// ("Kein OpenPGP-Schlüssel über WKD oder <host> für <email> gefunden." / "No OpenPGP key
// found via WKD or <host> for <email>." when none is taken). An expired key is not taken
// at `clock`'s wall time, which is also the stored key's creation time. `test` is for tests
// only.
[[nodiscard]] Result<CryptoKey> lookup_wkd_key(storage::DbState& db, std::string_view email,
                                             bool german, const runtime::Clock& clock,
                                             const net::http::TestTransport& test = {});

}  // namespace corvane::crypto
