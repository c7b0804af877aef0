#include "app/account_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "accounts/discovery.h"
#include "app/first_sync.h"
#include "core/log.h"
#include "core/random.h"
#include "core/unicode.h"
#include "runtime/executor.h"
#include "storage/vault.h"
#include "sync/http/http_policy.h"
#include "sync/imap/folders.h"
#include "sync/imap/pool.h"
#include "sync/imap/session.h"
#include "sync/jmap/jmap_session.h"
#include "sync/server_api/server_login.h"
#include "sync/server_api/session_pool.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

std::string text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return (it != args.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

ojson accounts_to_json(const std::vector<accounts::Account>& list) {
  ojson out = ojson::array();
  for (const accounts::Account& account : list) out.push_back(accounts::account_to_json(account));
  return out;
}

// The per-account synchronisation state kept in kv_settings.
constexpr const char* kJmapStatePrefixes[] = {"jmap_state:", "jmap_state:email:",
                                              "jmap_state:mailbox:"};

void emit_null(App& app, std::string_view event) { app.emit(event, nullptr); }

// Colours given to new accounts in turn when the input names none.
constexpr const char* kAccountPalette[] = {"#2563EB", "#059669", "#7C3AED",
                                           "#D97706", "#E11D48", "#0D9488"};

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// What a passed connection check leaves for the session pool.
struct CheckedLogin {
  std::optional<SecretString> server_token;
  std::optional<jmap::JmapSession> jmap_session;
};

// A server account must log in; the account keeps the normalised URL.
Result<CheckedLogin> check_server_account(accounts::AccountInput& input,
                                          const server_api::HttpSessionPool& pool) {
  std::optional<std::string> url = trimmed_nonblank(input.server_url);
  if (!url) {
    return Error::localized("Server-URL fehlt", "Server URL is missing", ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(std::string normalized, server_api::normalize_server_url(*url));
  CV_ASSIGN_OR_RETURN(std::shared_ptr<http::HttpClient> client,
                      server_api::build_api_http_client(pool.test_transport()));
  std::optional<std::string_view> totp;
  if (input.totp_code) totp = input.totp_code->view();
  CV_ASSIGN_OR_RETURN(SecretString token,
                      server_api::server_login(*client, normalized, trimmed(input.email),
                                               input.password.view(), totp));
  input.server_url = std::move(normalized);
  CheckedLogin out;
  out.server_token = std::move(token);
  return out;
}

// A JMAP account must yield a session. The discovery gets the URL as typed (a path in it
// matters); only a bare host is stored in its normalised form.
Result<CheckedLogin> check_jmap_account(accounts::AccountInput& input,
                                        const server_api::HttpSessionPool& pool) {
  std::optional<std::string> url = trimmed_nonblank(input.server_url);
  if (!url) {
    return Error::localized("JMAP Server-URL fehlt", "JMAP server URL is missing",
                            ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(std::string normalized, server_api::normalize_server_url(*url));
  http::HttpClientOptions options = http::jmap_discovery_client_options();
  options.test_transport = pool.test_transport();
  CV_ASSIGN_OR_RETURN(std::shared_ptr<http::HttpClient> probe,
                      http::HttpClient::create(std::move(options)));
  const std::string user = trimmed_nonblank(input.username).value_or(trimmed(input.email));
  CV_ASSIGN_OR_RETURN(jmap::JmapSession session,
                      jmap::discover_jmap_session(*probe, std::nullopt, *url, user,
                                                  input.password.view()));
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    input.server_url = std::move(normalized);
  }
  CheckedLogin out;
  out.jmap_session = std::move(session);
  return out;
}

// An IMAP account must log in and list its folders on a connection of its own; the list
// is only a check (the first synchronisation creates the folders). SMTP is not checked.
Result<CheckedLogin> check_imap_account(const accounts::AccountInput& input,
                                        const sync::imap::ImapConnectOptions& connect) {
  std::optional<std::string> host = trimmed_nonblank(input.imap_host);
  if (!host) {
    return Error::localized("IMAP-Host fehlt", "IMAP host is missing", ErrorKind::kMalformed);
  }
  sync::imap::ImapParams params;
  params.host = *host;
  params.port = input.imap_port.value_or(993);
  params.tls_mode = input.imap_tls.value_or("tls");
  params.login = trimmed_nonblank(input.username).value_or(trimmed(input.email));
  CV_ASSIGN_OR_RETURN(sync::imap::ImapSession session, sync::imap::imap_connect(params, connect));
  CV_RETURN_IF_ERROR(sync::imap::imap_login(session, params.login, input.password.view()));
  CV_RETURN_IF_ERROR(sync::imap::imap_list_folders(session));
  sync::imap::imap_logout(session);  // its outcome does not matter; the session closes
  return CheckedLogin{};
}

accounts::Account account_from_input(const accounts::AccountInput& input, std::string id,
                                      std::string color) {
  accounts::Account a;
  a.id = std::move(id);
  a.kind = input.kind;
  a.email = trimmed(input.email);
  a.display_name = trimmed(input.display_name);
  if (a.display_name.empty()) a.display_name = a.email;
  a.server_url = input.server_url;
  a.imap_host = input.imap_host;
  a.imap_port = input.imap_port;
  a.imap_tls = input.imap_tls;
  a.smtp_host = input.smtp_host;
  a.smtp_port = input.smtp_port;
  a.smtp_tls = input.smtp_tls;
  if (trimmed_nonblank(input.username)) a.username = input.username;
  a.caldav_url = input.caldav_url;
  a.carddav_url = input.carddav_url;
  a.color = std::move(color);
  a.enabled = true;
  return a;
}

// Colour, vault entry, row. The password goes into the vault before the row exists; when
// the row cannot be written the entry is taken out again, so no secret outlives a failed
// add.
Result<accounts::Account> store_new_account(storage::DbState& db, storage::CredentialVault& vault,
                                            const accounts::AccountInput& input) {
  std::string id = new_uuid_v4();
  CV_ASSIGN_OR_RETURN(std::vector<accounts::Account> existing, accounts::query_accounts(db));
  std::string color =
      input.color.value_or(kAccountPalette[existing.size() % std::size(kAccountPalette)]);
  accounts::Account account = account_from_input(input, std::move(id), std::move(color));
  CV_RETURN_IF_ERROR(storage::vault_set_secret(vault, account.id, input.password.view()));
  Status inserted = accounts::insert_account(db, account);
  if (!inserted.ok()) {
    if (!storage::vault_remove_secret(vault, account.id).ok()) {
      spdlog::warn("add_account: the vault entry of a failed insert could not be removed");
    }
    return inserted.error();
  }
  return account;
}

}  // namespace

Status check_account_input_arg(const nlohmann::json& value) {
  // The parsed copy (and the secrets in it) is wiped when it goes.
  CV_RETURN_IF_ERROR(accounts::account_input_from_json(value));
  return ok_status();
}

Result<ojson> add_account_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(accounts::AccountInput input,
                      accounts::account_input_from_json(ctx.args.at("input")));
  AppState& state = ctx.state;
  if (input.kind == accounts::AccountKind::kDemo) {
    // The offline demo data is not part of the program yet.
    return Error::message("not implemented: seed_demo_data", ErrorKind::kLocal);
  }
  Result<CheckedLogin> checked = Error::message("", ErrorKind::kLocal);
  switch (input.kind) {
    case accounts::AccountKind::kCorvane:
      checked = check_server_account(input, *state.sessions);
      break;
    case accounts::AccountKind::kJmap:
      checked = check_jmap_account(input, *state.sessions);
      break;
    default:
      checked = check_imap_account(input, state.imap_pool->connect_options());
      break;
  }
  CV_RETURN_IF_ERROR(checked);
  CV_ASSIGN_OR_RETURN(accounts::Account account,
                      store_new_account(*state.db, *state.vault, input));
  // The checks' login and session are kept for the first synchronisation, unless the
  // sessions were cleared (a lock) in the meantime.
  server_api::HttpSessionPool& pool = *state.sessions;
  if (account.server_url && checked->server_token) {
    pool.store_session_token(account.id, *account.server_url, std::move(*checked->server_token),
                             pool.generation());
  }
  if (checked->jmap_session) {
    jmap::cache_jmap_session(pool, account.id, std::move(*checked->jmap_session),
                             pool.generation());
  }
  emit_null(ctx.app, "accounts:changed");
  start_first_sync(ctx.app, state.db, state.vault, state.sessions, account.id);
  return accounts::account_to_json(account);
}

Result<ojson> list_accounts_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::optional<std::string> reader_account;
  if (ctx.findings.reader_account) reader_account = ctx.findings.reader_account->account_id;
  CV_ASSIGN_OR_RETURN(
      std::vector<accounts::Account> list,
      runtime::run_blocking([db, reader_account]() -> Result<std::vector<accounts::Account>> {
        if (!reader_account) return accounts::list_accounts_with_unread(*db);
        CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> one,
                            accounts::load_account(*db, *reader_account));
        std::vector<accounts::Account> only;
        if (one) only.push_back(std::move(*one));
        return only;
      }));
  return accounts_to_json(list);
}

Result<ojson> discover_account_body(CommandContext& ctx) {
  std::string input = text_arg(ctx.args, "emailOrHost");
  return accounts::discovery_result_to_json(accounts::discover_account_settings(input));
}

Result<ojson> delete_account_body(CommandContext& ctx) {
  std::string id = text_arg(ctx.args, "accountId");
  server_api::invalidate_account_sessions(*ctx.state.sessions, id);
  if (ctx.state.imap_pool) ctx.state.imap_pool->close_account_imap_session(id);
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  Status removed = runtime::run_blocking([db, vault, id]() -> Status {
    // The rows go first: a purge that fails leaves a complete account (password and sync
    // state included) that still works and can be deleted again.
    CV_RETURN_IF_ERROR(accounts::purge_account_data(*db, id));
    if (!storage::vault_remove_secret(*vault, id).ok()) {
      spdlog::warn("delete_account: the vault entry could not be removed");
    }
    for (const char* prefix : kJmapStatePrefixes) {
      (void)accounts::delete_setting(*db, std::string(prefix) + id);
    }
    return ok_status();
  });
  CV_RETURN_IF_ERROR(removed);
  // Only after the commit, so a window reloading on the first event no longer sees it.
  emit_null(ctx.app, "accounts:changed");
  emit_null(ctx.app, "mail:updated");
  emit_null(ctx.app, "chat:updated");
  return ojson(nullptr);
}

}  // namespace corvane::app
