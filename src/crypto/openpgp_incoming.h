// Opening incoming OpenPGP mail: armored encrypted messages (PGP/MIME part 2 or an inline
// body), PGP/MIME signed entities and cleartext-signed bodies. Our own pre-scan of the
// packet stream (openpgp_prescan.h) decides the structure outcomes and names the
// recipients; RNP decrypts, decompresses and verifies. Decryption keys are the user's own
// keys (secret parts in the vault entries "crypto_key:<id>", used only when they carry no
// passphrase); signature keys are every stored OpenPGP key, read and indexed by key id
// once per key-list generation and handed to RNP only when it asks for a signer's id.
//
// Only integrity-protected data is decrypted. Decompressed output is capped at 25 MiB;
// past it the message is refused with remote images blocked. (The number of compression
// layers, kMaxPgpCompressionLayers, is not counted: RNP decompresses inside the decryption
// and shows no layers.) Never fails: every problem is an outcome. Thread-safe; texts are
// German only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/openpgp_keys.h"
#include "crypto/message_crypto.h"
#include "storage/db_state.h"
#include "runtime/clock.h"
#include "storage/vault.h"

namespace corvane::crypto {

inline constexpr std::size_t kMaxPgpDecompressedBytes = 26214400;
inline constexpr int kMaxPgpCompressionLayers = 4;

// How often the stored keys were read and indexed (for tests).
std::size_t openpgp_key_index_builds();

// `clock`: a signer's key counts as expired by its wall time.
CryptoAnalysis decrypt_openpgp_message(std::string_view armored,
                                             const std::optional<std::string>& sender,
                                             storage::DbState& db, storage::CredentialVault& vault,
                                             const runtime::Clock& clock);

CryptoAnalysis verify_pgp_mime_signed(std::string_view entity,
                                            const std::optional<std::string>& sender,
                                            storage::DbState& db, const runtime::Clock& clock);

// Nothing when the text is not a cleartext-signed message.
std::optional<CryptoAnalysis> verify_inline_cleartext(std::string_view text,
                                                            const std::optional<std::string>& sender,
                                                            storage::DbState& db,
                                                            const runtime::Clock& clock);

// The signer is the sender: the row's address equals it (ASCII case ignored), or one of
// the key's user ids carries it. False without a sender.
bool matches_sender(const std::optional<std::string>& sender, std::string_view row_email,
                    const OpenPgpKey& key);

}  // namespace corvane::crypto
