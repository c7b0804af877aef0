/*
 * Links local records to their counterparts on the server: it stamps times, loads an account with
 * its password, and creates, replaces or deletes one item per request. A caller first gets a
 * ServerAccount from load_server_account, which yields nothing when a service handle is missing.
 * The write functions dereference the session pool unchecked and so rely on that step. The name
 * upsert_server_item returns is the href a later update or delete needs to address the same item.
 */
#include "groupware/remote_stores.h"

#include "accounts/account_store.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"
#include "net/http/url.h"
#include "net/server_api/server_request.h"

namespace corvane::groupware {

std::string GroupwareServices::now_rfc3339() const {
  runtime::Clock& c = clock != nullptr ? *clock : runtime::system_clock();
  return format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(c.wall_now()));
}

std::optional<ServerAccount> load_server_account(const GroupwareServices& services,
                                                 std::string_view account_id) {
  if (!services.db || !services.vault || !services.sessions) return std::nullopt;
  auto found = accounts::load_account_with_secret(*services.db, *services.vault, account_id);
  if (!found) return std::nullopt;
  // A reference into `found`, which therefore has to live until the fields are copied and the
  // password is moved out.
  accounts::Account& a = found->first;
  ServerAccount out;
  out.account.id = a.id;
  out.account.kind = std::string(accounts::account_kind_text(a.kind));
  out.account.email = a.email;
  out.account.server_url = a.server_url;
  out.account.username = a.username.value_or(std::string());
  out.password = std::move(found->second);
  return out;
}

namespace {

// Only the href is encoded; the collection is taken as a finished path, and its slashes stay
// separators.
std::string item_path(std::string_view collection, std::string_view href) {
  return std::string(collection) + "/" + net::http::percent_encode_component(href);
}

}  // namespace

Result<std::optional<std::string>> upsert_server_item(const GroupwareServices& services,
                                                      const ServerAccount& account,
                                                      std::string_view collection,
                                                      const std::optional<std::string>& remote_href,
                                                      std::string_view member,
                                                      const nlohmann::json& body) {
  // The presence of an href decides both the path and the verb, so the two always agree.
  const bool create = !remote_href.has_value();
  const std::string path = create ? std::string(collection) : item_path(collection, *remote_href);
  CV_ASSIGN_OR_RETURN(nlohmann::json answer,
                      net::server_api::server_api_request(*services.sessions, account.account,
                                                     account.password.view(),
                                                     create ? "POST" : "PUT", path, body));
  // A name that is null, a number or anything else but a text counts as no name, not as an error.
  auto href_in = [](const nlohmann::json& object) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("hrefName");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The request has succeeded by now, so an answer of another shape is still a success, just
  // without a name.
  if (!answer.is_object()) return std::optional<std::string>();
  // A top-level "hrefName" of any type is the answer's word on the name; only its absence
  // sends the search into the wrapper object.
  if (answer.contains("hrefName")) return href_in(answer);
  // With member "event", the answer {"event": {"hrefName": "a.ics"}} gives "a.ics".
  if (auto it = answer.find(member); it != answer.end()) return href_in(*it);
  return std::optional<std::string>();
}

void delete_server_item(const GroupwareServices& services, const ServerAccount& account,
                        std::string_view collection, std::string_view remote_href) {
  // Best effort: the local delete follows whatever the server says.
  (void)net::server_api::server_api_request(*services.sessions, account.account,
                                       account.password.view(), "DELETE",
                                       item_path(collection, remote_href));
}

std::string id_or_new(std::string id) {
  // Trimming serves only this test; an id with spaces around it is returned with them.
  if (unicode::trim_whitespace(id).empty()) return new_uuid_v4();
  return id;
}

}  // namespace corvane::groupware
