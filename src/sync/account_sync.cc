#include "sync/account_sync.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "core/secret.h"
#include "core/time.h"
#include "runtime/sync.h"
#include "storage/settings.h"
#include "sync/dav_refresh.h"
#include "sync/imap_mail_sync.h"
#include "sync/jmap_mail_sync.h"
#include "sync/server_sync.h"

namespace corvane::sync {
namespace {

// One lock per account id for the life of the process; the map forgets an id while nobody
// holds or waits for it, which serialises exactly the same.
runtime::KeyedMutex<std::string>& account_sync_locks() {
  static auto* locks = new runtime::KeyedMutex<std::string>();
  return *locks;
}

std::string now_rfc3339(runtime::Clock* clock) {
  const auto wall = clock ? clock->wall_now() : std::chrono::system_clock::now();
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall));
}

Result<std::int64_t> sync_by_kind(const AccountSyncContext& ctx, const accounts::Account& account,
                                  const SecretString& password, std::stop_token stop) {
  switch (account.kind) {
    case accounts::AccountKind::kImapSmtp: {
      ImapSyncOptions options;
      options.connect = ctx.imap_connect;
      options.connect.stop = std::move(stop);
      return sync_imap_account(ctx.db, ctx.vault, account, password.view(), options);
    }
    case accounts::AccountKind::kJmap: {
      CV_ASSIGN_OR_RETURN(std::uint64_t n, sync_jmap_mail(ctx.sessions, ctx.db, ctx.vault,
                                                          account, password.view()));
      return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
    }
    case accounts::AccountKind::kCorvane: {
      CV_ASSIGN_OR_RETURN(std::uint64_t n, sync_server_account(ctx.sessions, ctx.db, ctx.vault,
                                                               account, password.view()));
      return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
    }
    case accounts::AccountKind::kDemo:
      break;
  }
  return 0;
}

void emit(const AccountSyncContext& ctx, const accounts::Account& account, std::string phase,
          std::string message, std::int64_t count = 0) {
  emit_sync_progress(ctx.desktop,
                     SyncProgress{account.id, std::move(phase), std::move(message), count});
}

}  // namespace

nlohmann::ordered_json sync_progress_to_json(const SyncProgress& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["accountId"] = p.account_id;
  out["phase"] = p.phase;
  out["message"] = p.message;
  out["newMessages"] = p.new_messages;
  return out;
}

void emit_sync_progress(runtime::DesktopServices& desktop, const SyncProgress& progress) {
  desktop.emit("sync:progress", sync_progress_to_json(progress));
}

Status update_account_sync_status(storage::DbState& db, std::string_view account_id,
                                  const std::optional<std::string>& last_sync_utc,
                                  const std::optional<std::string>& last_error) {
  return db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("UPDATE accounts SET last_sync_utc = COALESCE(?2, "
                                            "last_sync_utc), last_error = ?3 WHERE id = ?1"));
    stmt.bind_text(1, account_id);
    if (last_sync_utc) {
      stmt.bind_text(2, *last_sync_utc);
    } else {
      stmt.bind_null(2);
    }
    if (last_error) {
      stmt.bind_text(3, *last_error);
    } else {
      stmt.bind_null(3);
    }
    return stmt.run();
  });
}

Error credentials_missing_error(std::string_view email) {
  return Error::message("Zugangsdaten für " + std::string(email) +
                            " nicht im Tresor gefunden. Bitte Konto neu verbinden.",
                        ErrorKind::kLocal);
}

Result<std::int64_t> run_account_sync(const AccountSyncContext& ctx, std::string_view account_id,
                                      std::stop_token stop) {
  auto guard = account_sync_locks().lock(std::string(account_id), stop);
  if (!guard) return Error::cancelled();
  storage::DbState& db = ctx.db;
  if (db.locked.load()) return 0;
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> loaded,
                      accounts::load_account(db, account_id));
  if (!loaded) return 0;
  const accounts::Account& account = *loaded;
  if (!account.enabled || account.kind == accounts::AccountKind::kDemo) return 0;
  if (storage::offline_mode_on(db)) return 0;

  emit(ctx, account, "syncing", "Synchronisiere " + account.email + " ...");
  // A password that cannot be read ends the run visibly, so that the interface never
  // keeps showing a synchronisation that has stopped.
  Result<std::optional<SecretString>> secret = storage::vault_get_secret(ctx.vault, account.id);
  if (!secret.ok()) {
    emit(ctx, account, "error", secret.error().text());
    return std::move(secret).error();
  }
  if (!secret->has_value()) {
    Error missing = credentials_missing_error(account.email);
    emit(ctx, account, "error", missing.text());
    return missing;
  }
  const SecretString& password = **secret;  // wiped when `secret` goes

  if (ctx.send_queued_changes) ctx.send_queued_changes(account.id, stop);
  Result<std::int64_t> synced = sync_by_kind(ctx, account, password, stop);
  if (!synced.ok()) {
    const std::string text = synced.error().text();
    (void)update_account_sync_status(db, account.id, std::nullopt, text);
    emit(ctx, account, "error", text);
    return synced;
  }
  const std::int64_t n = *synced;
  DavRefreshOptions dav_options;
  dav_options.clock = ctx.clock;
  dav_options.test = ctx.sessions.test_transport();
  // A calendar or address book that could not be refreshed does not fail the mail run,
  // but the user is told instead of being shown what may be only a part of it.
  const std::vector<std::string> problems =
      refresh_dav_collections(db, account, password.view(), dav_options);
  std::string message = n <= 0 ? account.email + " aktuell"
                               : std::to_string(n) + " neue Nachricht(en) in " + account.email;
  for (const std::string& p : problems) message += " – " + p;
  (void)update_account_sync_status(
      db, account.id, now_rfc3339(ctx.clock),
      problems.empty() ? std::nullopt : std::optional<std::string>(problems.front()));
  emit(ctx, account, "done", message, n);
  return n;
}

}  // namespace corvane::sync
