// The mail synchronisation of one JMAP account (RFC 8620, RFC 8621): the server's
// mailboxes become local folders, new e-mails local messages; changed e-mails update
// their messages, destroyed e-mails and vanished mailboxes are removed locally.
//
// Two state strings per account are kept in kv_settings ("jmap_state:email:{id}" and
// "jmap_state:mailbox:{id}"; the older "jmap_state:{id}" is only read), so that later runs
// ask only for changes: the change path runs Email/changes (at most 10 rounds of at most
// min(100, maxObjectsInGet) changes, each round one request) and applies them. Without a
// usable state, or when the server cannot answer a change query, the full path fetches
// the mailboxes and the 80 most recently received e-mails; when a change path gave up, the
// full path then walks the server's whole e-mail list (ids with folders and keywords),
// applies folder and keyword changes and removes the rows the server no longer has, and
// only then stores the new state.
//
// The Email state moves forward only after every e-mail a round reported was fetched and
// stored: a round whose Email/get calls fail ends the run without moving it, so the next
// run asks for the same changes again (their application is idempotent).
//
// Blocking; call from a task, never while holding the database slot. The caller
// serialises runs of one account (run_account_sync).
#pragma once

#include <cstdint>
#include <string>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::sync {

inline constexpr std::size_t kJmapFullPathEmails = 80;
inline constexpr std::size_t kJmapMaxChanges = 100;
inline constexpr int kJmapMaxChangeRounds = 10;
// The walk over the whole server list after the change path gave up: ids per request (at
// most the server's maxObjectsInGet), and how often a list that changed while it was
// walked is walked again before the run fails.
inline constexpr std::uint64_t kJmapReconcilePage = 500;
inline constexpr int kJmapReconcileAttempts = 3;

std::string jmap_email_state_key(std::string_view account_id);    // "jmap_state:email:{id}"
std::string jmap_mailbox_state_key(std::string_view account_id);  // "jmap_state:mailbox:{id}"
std::string jmap_legacy_state_key(std::string_view account_id);   // "jmap_state:{id}"

// The raw Content-Type header of an e-mail. Servers may refuse the Text form for it (RFC
// 8621 allows that form only for unstructured fields; Cyrus answers invalidArguments and
// so fails the whole Email/get); the raw form is allowed for every header field.
inline constexpr const char* kContentTypeProperty = "header:Content-Type";

// The property lists of whole e-mails and of change checks.
const nlohmann::json& full_email_properties();
const nlohmann::json& update_email_properties();

// What one run did, for benchmarks and tests.
struct JmapSyncStats {
  std::uint64_t requests = 0;        // JMAP API requests (raw downloads not counted)
  std::uint64_t response_bytes = 0;  // their method responses as compact JSON
  std::uint64_t emails_fetched = 0;  // whole e-mails received (entries of full Email/get lists)
  bool full_path = false;            // the run ended on the full path
  std::uint64_t reconciled_removed = 0;  // remote ids removed by the walk over the server list
};

// Synchronises the account's mail; returns the number of newly stored unread messages in
// inbox folders. Fails with the first error of: the session, the full path's request,
// writing folders, storing e-mails, applying updates, the walk over the server list. A stop
// request ends every request of it with Error::cancelled().
Result<std::uint64_t> sync_jmap_mail(net::http::HttpSessionPool& pool, storage::DbState& db,
                                     storage::CredentialVault& vault,
                                     const accounts::Account& account, std::string_view password,
                                     JmapSyncStats* stats = nullptr, std::stop_token stop = {},
                                     const runtime::Clock* clock = nullptr);

}  // namespace corvane::sync
