// The synchronisation of one account on our server: mail through JMAP first (its failure
// only logged) or else through the REST API, then at most every kGroupwarePassInterval
// per account the calendar events, contacts (with photos), tasks and notes, and on every
// pass the chat channel list.
//
// Nothing is deleted locally except the chat channel list, which is replaced whole. Only
// the mail path's failures reach the result; a failed groupware or chat request skips
// its step, a failed local write skips its item. A store that gets locked mid-pass ends
// the pass at the next folder, contact or step with what was done so far.
//
// Blocking; call from a task, never while holding the database slot. The caller
// serialises passes of one account (run_account_sync); passes of different accounts may
// run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/account_ref.h"
#include "net/http/session_pool.h"

namespace corvane::sync {

inline constexpr std::chrono::seconds kGroupwarePassInterval{300};
inline constexpr int kMaxPhotoDownloadsPerPass = 120;
inline constexpr std::size_t kMaxServerPhotoBytes = 1'024'000;

// The number of new unread inbox messages, or the mail path's error. The groupware
// throttle runs on the pool's monotonic clock; its time is taken before the pass, so a
// failed pass counts too.
[[nodiscard]] Result<std::uint64_t> sync_server_account(net::http::HttpSessionPool& pool,
                                                        storage::DbState& db,
                                                        storage::CredentialVault& vault,
                                                        const accounts::Account& account,
                                                        std::string_view password,
                                                        std::stop_token stop = {});

// The REST mail path alone (folders, message listings, new messages with their details).
// A stop request ends it with Error::cancelled().
[[nodiscard]] Result<std::uint64_t> sync_server_rest_mail(net::http::HttpSessionPool& pool,
                                                          storage::DbState& db,
                                                          const accounts::Account& account,
                                                          std::string_view password,
                                                          std::stop_token stop = {});

// The groupware pass (events, contacts, tasks, notes) and the chat step, without the
// throttle. Failures are dropped.
void sync_server_groupware(net::http::HttpSessionPool& pool, storage::DbState& db,
                           const accounts::Account& account, std::string_view password,
                           std::stop_token stop = {});
void sync_server_chat_channels(net::http::HttpSessionPool& pool, storage::DbState& db,
                               const accounts::Account& account, std::string_view password,
                               std::stop_token stop = {});

// "image/png", "image/jpeg", "image/webp" or "image/gif" from the first bytes, else from
// the answer's content type; nothing when neither names one of them.
std::optional<std::string> server_photo_type(std::string_view bytes, std::string_view content_type);

// The server-side reference of an account.
net::AccountRef server_account_ref(const accounts::Account& account);

}  // namespace corvane::sync
