// The key commands: list, recipient check, default key, deletion, the OpenPGP import and
// generation, the S/MIME certificate and PKCS#12 imports, and the Web Key Directory
// lookup. Each body reads its checked arguments, runs the typed function of src/crypto/
// on the blocking pool and, after every successful change, emits "crypto:updated" (null
// payload) to every window. Passphrases are held only as SecretString copies.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

inline constexpr const char* kCryptoUpdatedEvent = "crypto:updated";

Result<nlohmann::ordered_json> crypto_list_keys_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_check_recipients_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_set_default_key_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_delete_key_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_import_pgp_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_generate_pgp_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_import_smime_cert_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_import_smime_p12_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_import_smime_p12_body(CommandContext& ctx);
Result<nlohmann::ordered_json> crypto_lookup_wkd_body(CommandContext& ctx);

// What the key store adds to the app's lock and exit: the parsed-key caches are emptied,
// and the vault entries of own keys are named for the keychain carry-over. Idempotent.
void register_crypto_hooks();

}  // namespace corvane::app
