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
#include "storage/ui_language.h"
#include "sync/dav_refresh.h"
#include "sync/imap_mail_sync.h"
#include "sync/jmap_mail_sync.h"
#include "sync/server_sync.h"

namespace corvane::sync {
namespace {

// One lock per account id of the store, kept with it; the map forgets an id while nobody
// holds or waits for it, which serialises exactly the same.
struct AccountSyncLocks {
  runtime::KeyedMutex<std::string> locks;
};

std::string now_rfc3339(runtime::Clock* clock) {
  return format_rfc3339_utc(runtime::wall_nanos(clock ? *clock : runtime::system_clock()));
}

// What the mail synchronisation of one kind came to.
struct KindRun {
  std::int64_t new_messages = 0;
  std::size_t skipped_folders = 0;
};

// "Synchronisiere <email> ... Ordner <i> von <n>: <name>".
std::string folder_progress_text(const accounts::Account& account, std::size_t index,
                                 std::size_t count, std::string_view folder) {
  return "Synchronisiere " + account.email + " ... Ordner " + std::to_string(index) + " von " +
         std::to_string(count) + ": " + std::string(folder);
}

Result<KindRun> sync_by_kind(const AccountSyncContext& ctx, const accounts::Account& account,
                             const SecretString& password, std::stop_token stop) {
  switch (account.kind) {
    case accounts::AccountKind::kImapSmtp: {
      ImapSyncOptions options;
      options.connect = ctx.imap_connect;
      options.connect.stop = std::move(stop);
      options.clock = ctx.clock;
      if (ctx.report_folders) {
        options.on_folder = [&ctx, &account](std::size_t index, std::size_t count,
                                             const net::imap::ImapFolder& folder) {
          emit_sync_progress(ctx.desktop,
                             SyncProgress{account.id, "syncing",
                                          folder_progress_text(account, index, count, folder.name),
                                          0});
        };
      }
      CV_ASSIGN_OR_RETURN(ImapSyncResult r,
                          sync_imap_account(ctx.db, ctx.vault, account, password.view(), options));
      return KindRun{r.new_messages, r.skipped_folders};
    }
    case accounts::AccountKind::kJmap: {
      CV_ASSIGN_OR_RETURN(std::uint64_t n, sync_jmap_mail(ctx.sessions, ctx.db, ctx.vault,
                                                          account, password.view(), nullptr,
                                                          std::move(stop), ctx.clock));
      return KindRun{static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)), 0};
    }
    case accounts::AccountKind::kCorvane: {
      CV_ASSIGN_OR_RETURN(std::uint64_t n, sync_server_account(ctx.sessions, ctx.db, ctx.vault,
                                                               account, password.view(),
                                                               std::move(stop)));
      return KindRun{static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)), 0};
    }
    case accounts::AccountKind::kDemo:
      break;
  }
  return KindRun{};
}

// "n Ordner nicht synchronisiert" / "n folders not synchronised".
std::string skipped_folders_text(std::size_t n, bool german) {
  return std::to_string(n) + (german ? " Ordner nicht synchronisiert" : " folders not synchronised");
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
  const std::shared_ptr<AccountSyncLocks> locks = ctx.db.companion<AccountSyncLocks>();
  auto guard = locks->locks.lock(std::string(account_id), stop);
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
  Result<KindRun> synced = sync_by_kind(ctx, account, password, stop);
  if (synced.ok() && stop.stop_requested()) synced = Error::cancelled();
  if (!synced.ok()) {
    const std::string text = synced.error().text();
    // A stopped run (the program quits) is no fault of the account's: its last error
    // stays what the last real run found.
    if (synced.error().kind() != ErrorKind::kCancelled) {
      // The error still reaches the caller and the event; an unwritten status only keeps
      // the account list showing the previous one.
      (void)update_account_sync_status(db, account.id, std::nullopt, text);
    }
    emit(ctx, account, "error", text);
    return std::move(synced).error();
  }
  const std::int64_t n = synced->new_messages;
  DavRefreshOptions dav_options;
  dav_options.clock = ctx.clock;
  dav_options.test = ctx.sessions.test_transport();
  dav_options.stop = stop;
  // A calendar or address book that could not be refreshed does not fail the mail run,
  // but the user is told instead of being shown what may be only a part of it.
  const std::vector<std::string> problems =
      refresh_dav_collections(db, account, password.view(), dav_options);
  // A refresh the exit cut short is no fault of the account either: its last error stays.
  if (stop.stop_requested()) {
    Error stopped = Error::cancelled();
    emit(ctx, account, "error", stopped.text());
    return stopped;
  }
  // Folders the run left out: it is not up to date, and says so rather than "aktuell".
  std::optional<std::string> skipped;
  if (synced->skipped_folders > 0) {
    skipped = skipped_folders_text(synced->skipped_folders, storage::is_german_ui(db));
  }
  std::string message = n > 0    ? std::to_string(n) + " neue Nachricht(en) in " + account.email
                        : skipped ? account.email
                                  : account.email + " aktuell";
  if (skipped) message += " – " + *skipped;
  for (const std::string& p : problems) message += " – " + p;
  std::optional<std::string> last_error = skipped;
  if (!last_error && !problems.empty()) last_error = problems.front();
  // The "done" event carries the outcome; an unwritten status only keeps the account list
  // showing the previous one until the next run.
  (void)update_account_sync_status(db, account.id, now_rfc3339(ctx.clock), last_error);
  emit(ctx, account, "done", message, n);
  return n;
}

}  // namespace corvane::sync
