// What the groupware changes need besides the database: the vault that holds account
// passwords, the shared server session pool and the clock that stamps creation and change
// times. The write-through to our server goes through here.
//
// Thread-safety: the handles guard their own data; a GroupwareServices may be copied and
// used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/secret.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "net/account_ref.h"

namespace corvane::storage {
class CredentialVault;
}
namespace corvane::net::http {
class HttpSessionPool;
}

namespace corvane::groupware {

struct GroupwareServices {
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;       // null: no server writes
  std::shared_ptr<net::http::HttpSessionPool> sessions;  // null: no server writes
  runtime::Clock* clock = nullptr;                         // null: the system clock

  // The current time as the records write it (RFC 3339, "+00:00").
  std::string now_rfc3339() const;
};

// The server account of this id with a copy of its password, or nothing: the store is
// locked, offline mode is on, no such account, another kind, disabled, no password. Never
// fails; makes no request.
struct ServerAccount {
  net::AccountRef account;
  SecretString password;
};
std::optional<ServerAccount> load_server_account(const GroupwareServices& services,
                                                 std::string_view account_id);

// Sends one item to the server: POST to `collection` for an item without remote href,
// else PUT to `collection` + "/" + the percent-encoded href. Returns the server's name for
// the item (a text under "hrefName" of the answer or of its member `member`), nothing
// when the answer names none, or the request's failure.
[[nodiscard]] Result<std::optional<std::string>> upsert_server_item(
    const GroupwareServices& services, const ServerAccount& account, std::string_view collection,
    const std::optional<std::string>& remote_href, std::string_view member,
    const nlohmann::json& body);

// DELETE of `collection` + "/" + the percent-encoded href; answer and failure dropped.
void delete_server_item(const GroupwareServices& services, const ServerAccount& account,
                        std::string_view collection, std::string_view remote_href);

// A blank id (white space only) gets a new random UUID version 4; any other is kept as is.
std::string id_or_new(std::string id);

}  // namespace corvane::groupware
