#include "accounts/account_lifecycle.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "accounts/account_store.h"
#include "core/log.h"
#include "core/random.h"
#include "core/unicode.h"
#include "net/server_api/token_cache.h"
#include "runtime/executor.h"
#include "net/http/http_policy.h"
#include "net/imap/folders.h"
#include "net/imap/session.h"
#include "net/jmap/jmap_session.h"
#include "net/server_api/server_login.h"

namespace corvane::accounts {
namespace {

// The per-account synchronisation state kept in kv_settings.
constexpr const char* kJmapStatePrefixes[] = {"jmap_state:", "jmap_state:email:",
                                              "jmap_state:mailbox:", "jmap_mailbox_ids:"};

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
  std::optional<net::jmap::JmapSession> jmap_session;
};

// A server account must log in; the account keeps the normalised URL.
Result<CheckedLogin> check_server_account(AccountInput& input,
                                          const net::http::HttpSessionPool& pool) {
  std::optional<std::string> url = trimmed_nonblank(input.server_url);
  if (!url) {
    return Error::localized("Server-URL fehlt", "Server URL is missing", ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(std::string normalized, net::server_api::normalize_server_url(*url));
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client,
                      net::server_api::build_api_http_client(pool.test_transport()));
  std::optional<std::string_view> totp;
  if (input.totp_code) totp = input.totp_code->view();
  CV_ASSIGN_OR_RETURN(SecretString token,
                      net::server_api::server_login(*client, normalized, trimmed(input.email),
                                               input.password.view(), totp));
  input.server_url = std::move(normalized);
  CheckedLogin out;
  out.server_token = std::move(token);
  return out;
}

// A JMAP account must yield a session. The discovery gets the URL as typed (a path in it
// matters); only a bare host is stored in its normalised form.
Result<CheckedLogin> check_jmap_account(AccountInput& input,
                                        const net::http::HttpSessionPool& pool) {
  std::optional<std::string> url = trimmed_nonblank(input.server_url);
  if (!url) {
    return Error::localized("JMAP Server-URL fehlt", "JMAP server URL is missing",
                            ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(std::string normalized, net::server_api::normalize_server_url(*url));
  net::http::HttpClientOptions options = net::http::jmap_discovery_client_options();
  options.test_transport = pool.test_transport();
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> probe,
                      net::http::HttpClient::create(std::move(options)));
  const std::string user = trimmed_nonblank(input.username).value_or(trimmed(input.email));
  CV_ASSIGN_OR_RETURN(net::jmap::JmapSession session,
                      net::jmap::discover_jmap_session(*probe, std::nullopt, *url, user,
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
Result<CheckedLogin> check_imap_account(const AccountInput& input,
                                        const net::imap::ImapConnectOptions& connect) {
  std::optional<std::string> host = trimmed_nonblank(input.imap_host);
  if (!host) {
    return Error::localized("IMAP-Host fehlt", "IMAP host is missing", ErrorKind::kMalformed);
  }
  net::imap::ImapParams params;
  params.host = *host;
  params.port = input.imap_port.value_or(993);
  params.tls_mode = input.imap_tls.value_or("tls");
  params.login = trimmed_nonblank(input.username).value_or(trimmed(input.email));
  CV_ASSIGN_OR_RETURN(net::imap::ImapSession session, net::imap::imap_connect(params, connect));
  CV_RETURN_IF_ERROR(net::imap::imap_login(session, params.login, input.password.view()));
  CV_RETURN_IF_ERROR(net::imap::imap_list_folders(session));
  net::imap::imap_logout(session);  // its outcome does not matter; the session closes
  return CheckedLogin{};
}

Account account_from_input(const AccountInput& input, std::string id, std::string color) {
  Account a;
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
Result<Account> store_new_account(storage::DbState& db, storage::CredentialVault& vault,
                                  const AccountInput& input) {
  std::string id = new_uuid_v4();
  CV_ASSIGN_OR_RETURN(std::vector<Account> existing, query_accounts(db));
  std::string color =
      input.color.value_or(kAccountPalette[existing.size() % std::size(kAccountPalette)]);
  Account account = account_from_input(input, std::move(id), std::move(color));
  CV_RETURN_IF_ERROR(storage::vault_set_secret(vault, account.id, input.password.view()));
  Status inserted = insert_account(db, account);
  if (!inserted.ok()) {
    if (!storage::vault_remove_secret(vault, account.id).ok()) {
      spdlog::warn("add_account: the vault entry of a failed insert could not be removed");
    }
    return inserted.error();
  }
  return account;
}

}  // namespace

Result<Account> add_account(AccountInput input, storage::DbState& db,
                            storage::CredentialVault& vault, net::http::HttpSessionPool& sessions,
                            const net::imap::ImapSessionPool* imap_pool,
                            const DemoSeeder& seed_demo) {
  // The demo account needs no server: its whole data set is written locally.
  if (input.kind == AccountKind::kDemo) {
    if (!seed_demo) {
      return Error::localized("Das Demo-Konto kann hier nicht angelegt werden.",
                              "The demo account cannot be created here.", ErrorKind::kLocal);
    }
    return seed_demo(db);
  }
  Result<CheckedLogin> checked = Error::message("", ErrorKind::kLocal);
  switch (input.kind) {
    case AccountKind::kCorvane:
      checked = check_server_account(input, sessions);
      break;
    case AccountKind::kJmap:
      checked = check_jmap_account(input, sessions);
      break;
    default:
      checked = check_imap_account(input, imap_pool->connect_options());
      break;
  }
  CV_RETURN_IF_ERROR(checked);
  CV_ASSIGN_OR_RETURN(Account account, store_new_account(db, vault, input));
  // The checks' login and session are kept for the first synchronisation, unless the
  // sessions were cleared (a lock) in the meantime.
  if (account.server_url && checked->server_token) {
    net::server_api::store_session_token(sessions, account.id, *account.server_url,
                                 std::move(*checked->server_token), sessions.generation());
  }
  if (checked->jmap_session) {
    net::jmap::cache_jmap_session(sessions, account.id, std::move(*checked->jmap_session),
                             sessions.generation());
  }
  return account;
}

Result<std::vector<Account>> list_accounts_for(std::shared_ptr<storage::DbState> db,
                                               std::optional<std::string> only_account) {
  return runtime::run_blocking([db, only_account]() -> Result<std::vector<Account>> {
    if (!only_account) return list_accounts_with_unread(*db);
    CV_ASSIGN_OR_RETURN(std::optional<Account> one, load_account(*db, *only_account));
    std::vector<Account> only;
    if (one) only.push_back(std::move(*one));
    return only;
  });
}

Status delete_account(std::shared_ptr<storage::DbState> db,
                      std::shared_ptr<storage::CredentialVault> vault,
                      net::http::HttpSessionPool& sessions, net::imap::ImapSessionPool* imap_pool,
                      const std::string& id) {
  net::http::invalidate_account_sessions(sessions, id);
  if (imap_pool != nullptr) imap_pool->close_account_imap_session(id);
  return runtime::run_blocking([db, vault, id]() -> Status {
    // The rows go first: a purge that fails leaves a complete account (password and sync
    // state included) that still works and can be deleted again.
    CV_RETURN_IF_ERROR(purge_account_data(*db, id));
    if (!storage::vault_remove_secret(*vault, id).ok()) {
      spdlog::warn("delete_account: the vault entry could not be removed");
    }
    for (const char* prefix : kJmapStatePrefixes) {
      (void)delete_setting(*db, std::string(prefix) + id);
    }
    return ok_status();
  });
}

}  // namespace corvane::accounts
