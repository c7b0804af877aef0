// Drafts: storing a new version of a composed message in the account's Drafts folder (and,
// for an online account of our server, on the server), and removing the draft a message
// continues once it has been sent or queued.
//
// A local draft keeps what the message row cannot hold (Bcc, the wish to sign or encrypt,
// the sender alias) in a side record of its own, the settings key "draft_extras:{message
// id}". The draft's detail hands it to the compose window, which shows it; a request that
// continues the draft is the user's final word and is never filled from it (an empty Bcc
// means none).
//
// Blocking; thread-safe. The server requests run without any database lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "core/result.h"
#include "send/compose_request.h"
#include "send/send_services.h"

namespace corvane::send {

// The draft a request continues: its folder id and remote uid, only when the message
// exists and lies in a folder of special use "drafts".
struct PreviousDraft {
  std::string account_id;
  std::string folder_id;
  std::string remote_uid;
};

// `draft_message_id` trimmed; nothing when that leaves nothing.
std::optional<std::string> replaced_draft_id(const std::optional<std::string>& draft_message_id);

// A read failure counts as none.
std::optional<PreviousDraft> find_replaced_draft(storage::DbState& db, const std::string& message_id);

// The remote uid when the server knows it: not empty, not "local-...", and a UUID in one of
// its usual text forms (32 hex digits, the hyphenated form, that form in braces or after
// "urn:uuid:", either case).
std::optional<std::string> server_draft_replace_id(const std::optional<std::string>& remote_uid);

// Refuses a draftMessageId that names a message of another account (German/English);
// an id naming nothing passes.
[[nodiscard]] Status check_draft_belongs_to_account(storage::DbState& db,
                                                    const std::optional<std::string>& draft_message_id,
                                                    const std::string& account_id);

// What a local draft keeps beside its message row, for its detail: {"bcc": [texts],
// "crypto": {"sign", "encrypt", "method"} or null, "fromAlias": text or null}; empty
// values when the draft has no side record (or it cannot be read).
nlohmann::ordered_json draft_extras_json(storage::DbState& db, const std::string& message_id);

// The draft road: returns the local id of the stored draft, or the failing store's text.
[[nodiscard]] Result<std::string> save_draft(SendServices& services, const send::ComposeRequest& request,
                                             const accounts::Account& account, bool german);

// After a send or queue: removes the continued draft locally and, while online, on the
// server. Reports nothing.
void delete_replaced_draft_on_server(SendServices& services, const accounts::Account& account,
                                     const std::optional<std::string>& draft_message_id);

}  // namespace corvane::send
