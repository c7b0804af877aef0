/*
 * Lists, checks, imports, creates, looks up and deletes encryption keys for the frontend. A body
 * first turns the call's arguments into values of its own, because the job it posts to the
 * blocking pool captures by value; it then waits for the job and passes an error on unchanged. A
 * successful change is announced with kCryptoUpdatedEvent before the answer is returned, through
 * changed() where the answer is the key itself. Secret texts go through secret_arg into a
 * SecretString that the body and its job share. The directory lookup differs: it is called
 * straight on the command's own task.
 */
#include "app/commands/crypto.h"

#include <memory>
#include <string>
#include <vector>

#include "app/commands/args.h"
#include "app/commands/encryption.h"
#include "app/encryption.h"
#include "app/window_policy.h"
#include "core/secret.h"
#include "crypto/key_caches.h"
#include "crypto/key_commands.h"
#include "crypto/key_store.h"
#include "crypto/wkd.h"
#include "mail/outgoing/addresses.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

// A text argument copied straight into wiped storage.
SecretString secret_arg(const nlohmann::json& args, std::string_view key) {
  // Missing and non-text values both become an empty secret, so the crypto function called later
  // cannot tell them from an empty text.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return SecretString(std::string_view());
  // get_ref lends the string inside the JSON. get<std::string>() would make a plain copy whose
  // memory is not wiped when it is freed.
  return SecretString(std::string_view(it->get_ref<const std::string&>()));
}

// The stored key as the answer, after telling every window.
Result<ojson> changed(CommandContext& ctx, const crypto::CryptoKey& key) {
  // Call this after the key store has reported success: it announces the change without checking
  // anything. The null payload makes a window that wants the new state ask for it.
  ctx.app.emit(kCryptoUpdatedEvent, nullptr);
  return crypto::crypto_key_to_json(key);
}

}  // namespace

Result<ojson> crypto_list_keys_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  // Reading changes nothing, so no event follows. With no keys stored the answer is an empty
  // array, not null.
  CV_ASSIGN_OR_RETURN(std::vector<crypto::CryptoKey> keys,
                      runtime::run_blocking([db] { return crypto::list_crypto_keys(*db); }));
  ojson out = ojson::array();
  for (const crypto::CryptoKey& k : keys) out.push_back(crypto::crypto_key_to_json(k));
  return out;
}

Result<ojson> crypto_check_recipients_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::string from = arg_text(ctx.args, "fromEmail");
  // Items that are no text are dropped first, then repeated addresses, so a recipient named twice
  // is checked once.
  std::vector<std::string> addresses =
      mail::distinct_addresses(text_list_arg(ctx.args, "recipients"));
  // A pointer, so that the job copies just the address. The clock belongs to the sessions, which
  // outlive the job because this body waits for it.
  runtime::Clock* clock = &ctx.state.sessions->clock();  // keys expire by the app's clock
  CV_ASSIGN_OR_RETURN(crypto::RecipientCheck check, runtime::run_blocking([db, from, addresses, clock] {
                        return crypto::check_recipient_keys(*db, from, addresses, *clock);
                      }));
  return crypto::recipient_check_to_json(check);
}

Result<ojson> crypto_set_default_key_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::string id = arg_text(ctx.args, "id");
  // An error returns here, before the event, so the windows are not told of a default that was not
  // set.
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, id] { return crypto::set_default_crypto_key(*db, id); }));
  ctx.app.emit(kCryptoUpdatedEvent, nullptr);
  return ojson(nullptr);
}

Result<ojson> crypto_delete_key_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  std::string id = arg_text(ctx.args, "id");
  // The vault goes along with the database because an own key also has an entry there; removing
  // both is left to the one call.
  CV_RETURN_IF_ERROR(
      runtime::run_blocking([db, vault, id] { return crypto::remove_crypto_key(*db, *vault, id); }));
  ctx.app.emit(kCryptoUpdatedEvent, nullptr);
  return ojson(nullptr);
}

Result<ojson> crypto_import_pgp_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  // Shared instead of copied: the job captures by value, and copying the pointer leaves a single
  // SecretString, wiped when its last holder goes. The text is armored key material that may hold
  // a private key.
  auto armored = std::make_shared<SecretString>(secret_arg(ctx.args, "armored"));
  std::optional<std::string> email_override = opt_text_arg(ctx.args, "emailOverride");
  std::optional<std::string> account_id = opt_text_arg(ctx.args, "accountId");
  // Worked out here from the calling window's label, so the job carries a plain bool and needs
  // nothing of the context.
  const bool from_compose = is_compose_label(ctx.label);
  runtime::Clock* clock = &ctx.state.sessions->clock();  // a key's creation time is the app's
  // [=] captures just the locals named in the lambda. A reference such as ctx would be copied as a
  // whole object if it were named here, so take what is needed into a local first, and things that
  // must not be copied as a pointer.
  CV_ASSIGN_OR_RETURN(crypto::CryptoKey key, runtime::run_blocking([=] {
                        return crypto::import_pgp_key(*db, *vault, armored->view(), email_override,
                                                      account_id, from_compose, *clock);
                      }));
  return changed(ctx, key);
}

Result<ojson> crypto_generate_pgp_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  std::string name = arg_text(ctx.args, "displayName");
  std::string email = arg_text(ctx.args, "email");
  std::optional<std::string> account_id = opt_text_arg(ctx.args, "accountId");
  runtime::Clock* clock = &ctx.state.sessions->clock();
  // Both texts are captured as ordinary strings, as a name and an address are no secrets. The
  // vault is passed for the private half of the new key.
  CV_ASSIGN_OR_RETURN(crypto::CryptoKey key, runtime::run_blocking([=] {
                        return crypto::generate_pgp_key(*db, *vault, name, email, account_id, *clock);
                      }));
  return changed(ctx, key);
}

Result<ojson> crypto_import_smime_cert_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  // A certificate holds no private key, so a plain string will do and no vault is passed, unlike
  // in the PKCS#12 import below.
  std::string text = arg_text(ctx.args, "pemOrBase64");
  std::optional<std::string> account_id = opt_text_arg(ctx.args, "accountId");
  runtime::Clock* clock = &ctx.state.sessions->clock();
  CV_ASSIGN_OR_RETURN(crypto::CryptoKey key, runtime::run_blocking([=] {
                        return crypto::import_smime_certificate(*db, text, account_id, *clock);
                      }));
  return changed(ctx, key);
}

Result<ojson> crypto_import_smime_p12_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  // A PKCS#12 file can hold the private key, so its text is treated as a secret just like the
  // passphrase that opens it.
  auto file = std::make_shared<SecretString>(secret_arg(ctx.args, "p12Base64"));
  auto passphrase = std::make_shared<SecretString>(secret_arg(ctx.args, "passphrase"));
  std::optional<std::string> account_id = opt_text_arg(ctx.args, "accountId");
  runtime::Clock* clock = &ctx.state.sessions->clock();
  CV_ASSIGN_OR_RETURN(crypto::CryptoKey key, runtime::run_blocking([=] {
                        return crypto::import_smime_p12_base64(*db, *vault, file->view(), *passphrase,
                                                               account_id, *clock);
                      }));
  return changed(ctx, key);
}

Result<ojson> pick_and_import_smime_p12_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  auto passphrase = std::make_shared<SecretString>(secret_arg(ctx.args, "passphrase"));
  std::optional<std::string> account_id = opt_text_arg(ctx.args, "accountId");
  // The language is read before the job starts and handed over as a bool, so the import can choose
  // its texts without asking the database for it.
  const bool german = storage::is_german_ui(*db);
  const bool from_compose = is_compose_label(ctx.label);
  // The App is passed by pointer for the same reason as the clock: under [=] a reference would
  // mean copying the object.
  App* app = &ctx.app;
  runtime::Clock* clock = &ctx.state.sessions->clock();
  CV_ASSIGN_OR_RETURN(std::optional<crypto::CryptoKey> key, runtime::run_blocking([=] {
                        return crypto::pick_and_import_smime_p12(*app, *db, *vault, german, *passphrase,
                                                                 account_id, from_compose, *clock);
                      }));
  // An empty result is a success without an import: the answer is null and no event goes out,
  // since no key changed.
  if (!key) return ojson(nullptr);
  return changed(ctx, *key);
}

Result<ojson> crypto_lookup_wkd_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  const bool german = storage::is_german_ui(*db);
  net::http::TestTransport test;
  if (ctx.state.sessions) test = ctx.state.sessions->test_transport();
  // No job is posted here, so this task itself waits for the lookup. The test transport taken from
  // the sessions lets tests answer it in place of the network.
  CV_ASSIGN_OR_RETURN(crypto::CryptoKey key,
                      crypto::lookup_wkd_key(*db, arg_text(ctx.args, "email"), german,
                                              ctx.state.sessions->clock(), test));
  return changed(ctx, key);
}

void register_crypto_hooks() {
  static std::once_flag once;
  // A second call does nothing, so the hook is registered once per process; a caller arriving
  // during the first call waits until it has finished. The hook drops parsed keys, which would
  // otherwise stay in memory after the app is locked.
  std::call_once(once, [] {
    register_lock_hook("crypto key caches", [] { crypto::clear_crypto_key_caches(); });
  });
}

}  // namespace corvane::app
