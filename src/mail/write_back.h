// Carrying the user's changes of messages and folders to the account's server.
//
// Every change is made locally first. Changes of messages (flags, deletion, moves, labels)
// and the folder-wide ones (marking a folder read, emptying it) then go into the account's
// queue of changes (mail/change_queue.h); folder changes, and a move made online with an
// empty queue, wait for the server (run_server_change), which undoes or withholds the
// local change when the server refuses. No write-back runs detached.
//
// run_server_change loads the account, picks the route by its kind (IMAP for "imap_smtp", JMAP for
// "corvane" and "jmap", nothing for "demo") and reads its password from the vault; no
// account row, no route for the kind, no password or an unreadable vault make the change
// local only. No lock is held while a server is contacted. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"
#include "storage/settings.h"
#include "net/account_ref.h"

namespace corvane::storage {
class CredentialVault;
}
namespace corvane::net::http {
class HttpSessionPool;
}
namespace corvane::net::imap {
class ImapSessionPool;
}

namespace corvane::mail {

// What the mail commands reach beyond the store. Handles are shared with the tasks they
// start; `desktop` must outlive every task (the application does).
struct MailServices {
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;
  std::shared_ptr<net::http::HttpSessionPool> sessions;
  std::shared_ptr<net::imap::ImapSessionPool> imap_pool;
  runtime::DesktopServices* desktop = nullptr;
  // Starts a detached task and hands it the stop its waits honour (the application's,
  // raised when the program is to end); empty: the process-wide executor, whose stop is
  // its shutdown. Tests run them inline.
  using Task = std::function<void(std::stop_token)>;
  std::function<void(std::string name, Task task)> spawn;
  // The clock of the queued changes' back-off and of imported messages without a Date
  // (null: the system clock), and the stop that
  // ends the waits of the server changes and of the queue's sender (the application's
  // background stop).
  runtime::Clock* clock = nullptr;
  std::stop_token stop;
};

// Starts `task` through `services.spawn` (or on the process-wide executor).
void spawn_mail_task(const MailServices& services, std::string name, MailServices::Task task);

// Remote ids and uids that begin with "local-" (byte for byte) exist only here.
bool is_local_remote_id(std::string_view id);

// The one "offline mode?" of storage/settings.h, under the name mail's write-backs use.
using storage::offline_mode_on;

// "mail:updated" (null payload) to every window, then refresh_badge when `badge`.
void announce_mail_change(const MailServices& services, bool badge);

// Recounts unread mail and chat in the background and shows them on the badge, by the one
// road of mail/unread_badge.h. Returns at once.
void refresh_badge(const MailServices& services);

// The route of one change for one kind of server; gets the account, its password and the
// stop that ends its waits on the server (a stopped route fails as cancelled).
using ServerRoute = std::function<Status(const accounts::Account&, std::string_view password,
                                         std::stop_token stop)>;
struct ServerRoutes {
  ServerRoute imap;  // "imap_smtp"; empty: the kind keeps the change local (no vault read)
  ServerRoute jmap;  // "corvane" and "jmap"; likewise
};

enum class ServerOutcome {
  kDone,       // the route ran and succeeded
  kLocalOnly,  // no account, demo or no route for the kind, no password: nothing was sent
};

// The awaited variant; the route gets `services.stop`. Fails with the account read's
// failure or the route's failure.
Result<ServerOutcome> run_server_change(const MailServices& services,
                                        const std::string& account_id,
                                        const ServerRoutes& routes);

// The protocol clients' view of an account; its calls end on `stop`.
net::AccountRef account_ref(const accounts::Account& account, std::stop_token stop = {});

// The UIDVALIDITY the synchronisation stored for an IMAP folder (kv key
// "imap_uidvalidity:{folderId}"), nothing when none or unreadable.
std::optional<std::uint32_t> stored_uid_validity(storage::DbState& db,
                                                 const std::string& folder_id);
inline constexpr const char* kUidValidityKeyPrefix = "imap_uidvalidity:";
// Asks the next synchronisation to fetch the folder anew (kv key
// "imap_full_resync:{folderId}" set to "1"); failures are logged only.
void mark_folder_for_full_resync(storage::DbState& db, const std::string& folder_id);
inline constexpr const char* kFullResyncKeyPrefix = "imap_full_resync:";

// After a successful own Email/set: when the stored Email state of the account (kv key
// "jmap_state:email:{accountId}") equals the answer's oldState, stores its newState. Every
// failure is swallowed.
void advance_email_state(storage::DbState& db, const std::string& account_id,
                         const nlohmann::json& responses, std::string_view call_id);

// Email/set destroy ("del0") and move ("mv0") of one e-mail, with the state advance.
Status destroy_jmap_email(net::http::HttpSessionPool& pool, storage::DbState& db,
                          const accounts::Account& account, std::string_view password,
                          const std::string& email_id, std::stop_token stop = {});
Status move_jmap_email(net::http::HttpSessionPool& pool, storage::DbState& db,
                       const accounts::Account& account, std::string_view password,
                       const std::string& email_id, const std::string& mailbox_id,
                       std::stop_token stop = {});

}  // namespace corvane::mail
