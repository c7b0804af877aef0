#include "mail/write_back.h"

#include <charconv>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "accounts/account_store.h"
#include "core/secret.h"
#include "mail/unread_badge.h"
#include "runtime/executor.h"
#include "runtime/sync.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "net/jmap/jmap_email_set.h"

namespace corvane::mail {
void spawn_mail_task(const MailServices& services, std::string name, MailServices::Task task) {
  if (services.spawn) {
    services.spawn(std::move(name), std::move(task));
    return;
  }
  runtime::default_executor().spawn(std::move(name), std::move(task));
}

bool is_local_remote_id(std::string_view id) { return id.substr(0, 6) == "local-"; }

void refresh_badge(const MailServices& services) {
  if (services.desktop == nullptr) return;
  refresh_unread_badge(*services.desktop, services.db,
                       [&services](std::string name, std::function<void()> task) {
                         spawn_mail_task(services, std::move(name),
                                         [task = std::move(task)](std::stop_token) { task(); });
                       });
}

void announce_mail_change(const MailServices& services, bool badge) {
  if (services.desktop != nullptr) services.desktop->emit("mail:updated", nullptr);
  if (badge) refresh_badge(services);
}

net::AccountRef account_ref(const accounts::Account& account, std::stop_token stop) {
  net::AccountRef ref;
  ref.stop = std::move(stop);
  ref.id = account.id;
  ref.kind = std::string(accounts::account_kind_text(account.kind));
  ref.email = account.email;
  ref.server_url = account.server_url;
  ref.username = account.username.value_or(std::string());
  return ref;
}

Result<ServerOutcome> run_server_change(const MailServices& services,
                                        const std::string& account_id,
                                        const ServerRoutes& routes) {
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account,
                      runtime::run_blocking([db = services.db, &account_id] {
                        return accounts::load_account(*db, account_id);
                      }));
  if (!account) return ServerOutcome::kLocalOnly;
  const ServerRoute* route = nullptr;
  switch (account->kind) {
    case accounts::AccountKind::kImapSmtp:
      route = &routes.imap;
      break;
    case accounts::AccountKind::kCorvane:
    case accounts::AccountKind::kJmap:
      route = &routes.jmap;
      break;
    case accounts::AccountKind::kDemo:
      return ServerOutcome::kLocalOnly;
  }
  if (route == nullptr || !*route || !services.vault) return ServerOutcome::kLocalOnly;
  // The copy is a SecretString: wiped whenever it goes, also when the route throws.
  Result<std::optional<SecretString>> password =
      storage::vault_get_secret(*services.vault, account->id);
  if (!password.ok() || !password->has_value()) return ServerOutcome::kLocalOnly;
  CV_RETURN_IF_ERROR((*route)(*account, (*password)->view(), services.stop));
  return ServerOutcome::kDone;
}

std::optional<std::uint32_t> stored_uid_validity(storage::DbState& db,
                                                 const std::string& folder_id) {
  Result<std::optional<std::string>> text =
      storage::get_setting(db, kUidValidityKeyPrefix + folder_id);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  const std::string& digits = **text;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void mark_folder_for_full_resync(storage::DbState& db, const std::string& folder_id) {
  Status marked = storage::put_setting(db, kFullResyncKeyPrefix + folder_id, "1");
  if (!marked.ok()) {
    spdlog::warn("could not mark folder {} for a full resync: {}", folder_id,
                 marked.error().text());
  }
}

void advance_email_state(storage::DbState& db, const std::string& account_id,
                         const nlohmann::json& responses, std::string_view call_id) {
  auto states = net::jmap::email_set_states(responses, call_id);
  if (!states) return;
  const std::string key = "jmap_state:email:" + account_id;
  // One compare-and-set statement: a state that a synchronisation stored between a read
  // and a write of our own would otherwise be overwritten with an older one.
  Status written = db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("UPDATE kv_settings SET value = ?3 WHERE key = ?1 "
                                            "AND value = ?2"));
    return stmt.bind_text(1, key).bind_text(2, states->first).bind_text(3, states->second).run();
  });
  // A state not advanced only costs the next synchronisation a longer look.
  (void)written;
}

Status destroy_jmap_email(net::http::HttpSessionPool& pool, storage::DbState& db,
                          const accounts::Account& account, std::string_view password,
                          const std::string& email_id, std::stop_token stop) {
  CV_ASSIGN_OR_RETURN(nlohmann::json responses,
                      net::jmap::destroy_email(pool, account_ref(account, std::move(stop)),
                                               password, email_id));
  advance_email_state(db, account.id, responses, "del0");
  return ok_status();
}

Status move_jmap_email(net::http::HttpSessionPool& pool, storage::DbState& db,
                       const accounts::Account& account, std::string_view password,
                       const std::string& email_id, const std::string& mailbox_id,
                       std::stop_token stop) {
  CV_ASSIGN_OR_RETURN(nlohmann::json responses,
                      net::jmap::move_email(pool, account_ref(account, std::move(stop)),
                                            password, email_id, mailbox_id));
  advance_email_state(db, account.id, responses, "mv0");
  return ok_status();
}

}  // namespace corvane::mail
