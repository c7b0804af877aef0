// PGP/MIME for outgoing mail: a multipart/signed entity with a detached OpenPGP signature,
// and a multipart/encrypted entity holding an armored OpenPGP message.
//
// Signing: the entity in CRLF form is signed as a binary document by the secret key's
// primary key (RNP picks a signing subkey only when the primary cannot sign), hash
// SHA-256; "micalg" names the hash the signature packet actually carries. The secret
// material is unlocked with the empty passphrase: the user is never asked on this path,
// so a key protected by a real passphrase fails.
// Encryption: AES-256, one key packet per listed key (duplicates included), uncompressed
// literal data (binary, empty file name, the clock's time) in an integrity-protected packet.
// Each listed key is encrypted to the subkey RNP chooses: a currently valid,
// encryption-capable one; a key without one fails the whole encryption.
//
// Pure apart from the random source; `clock` gives the signature's creation time and the
// literal data's time; thread-safe (one RNP handle per call).
// German texts; {} holds RNP's description of the cause.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"
#include "runtime/clock.h"

namespace corvane::crypto {

// Failures: "OpenPGP Secret Key ungültig: {}", "OpenPGP-Signatur fehlgeschlagen: {}",
// "OpenPGP-Signatur-Armor fehlgeschlagen: {}".
[[nodiscard]] Result<std::string> openpgp_sign_message(std::string_view entity,
                                                     const SecretString& armored_secret_key,
                                                     const runtime::Clock& clock);

// Failures: "Ungültiger Empfänger-OpenPGP-Schlüssel: {}" (the first key that does not
// read), "OpenPGP-Verschlüsselung fehlgeschlagen: {}", "OpenPGP-Armor fehlgeschlagen: {}".
[[nodiscard]] Result<std::string> openpgp_encrypt_message(std::string_view entity,
                                                        const std::vector<std::string>& armored_public_keys,
                                                        const runtime::Clock& clock);

}  // namespace corvane::crypto
