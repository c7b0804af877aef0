#include "groupware/dav_writes.h"

#include "accounts/account_store.h"
#include "core/unicode.h"
#include "groupware/icalendar.h"
#include "groupware/vcard.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::groupware {
namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = unicode::trim_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

net::dav::DavCredentials credentials(const GroupwareServices& services, const DavAccount& account) {
  net::dav::DavCredentials c{dav_login_name(account.account), account.password.view(), {}};
  if (services.sessions) c.test = services.sessions->test_transport();
  return c;
}

// PUT of a new text, or of the server's text with our edit merged in. `render` makes the
// new text; `merge` applies the edit to the server's text. Both may refuse (nothing).
template <typename Render, typename Merge>
std::optional<std::string> write_item(const GroupwareServices& services, const DavAccount& account,
                                      net::dav::DavItemKind kind, const std::optional<std::string>& stored,
                                      std::string_view id, Render render, Merge merge) {
  std::optional<std::string> collection = dav_collection_url(account.account, kind);
  if (!collection) return std::nullopt;
  Result<std::string> href =
      net::dav::dav_item_href(*collection, stored, id, net::dav::dav_extension(kind));
  if (!href.ok()) return std::nullopt;
  const net::dav::DavCredentials creds = credentials(services, account);
  std::optional<std::string> text;
  net::dav::DavPrecondition precondition;
  const bool known = stored && !unicode::trim_whitespace(*stored).empty();
  if (known) {
    Result<std::optional<net::dav::DavItem>> current = net::dav::dav_get_item(*href, creds);
    if (!current.ok()) return std::nullopt;
    if (current->has_value()) {
      text = merge((*current)->text);
      if (!text) return std::nullopt;
      // Without an ETag there is nothing to guard the edit with; the merge still keeps
      // what the server holds.
      precondition.if_match = (*current)->etag;
    } else {
      // Gone on the server: written anew where it was.
      text = render();
      precondition.if_none_match_any = true;
    }
  } else {
    text = render();
    precondition.if_none_match_any = true;
  }
  if (!text) return std::nullopt;
  if (!net::dav::dav_put_item(kind, *href, creds, *text, precondition).ok()) return std::nullopt;
  return std::move(href).value();
}

}  // namespace

std::string dav_login_name(const accounts::Account& account) {
  if (std::optional<std::string> user = trimmed(account.username)) return *user;
  return account.email;
}

std::optional<std::string> dav_collection_url(const accounts::Account& account,
                                              net::dav::DavItemKind kind) {
  return trimmed(kind == net::dav::DavItemKind::kEvent ? account.caldav_url : account.carddav_url);
}

std::optional<DavAccount> load_dav_account(const GroupwareServices& services,
                                           std::string_view account_id) {
  if (!services.db || !services.vault) return std::nullopt;
  storage::DbState& db = *services.db;
  if (db.locked.load(std::memory_order_relaxed)) return std::nullopt;
  if (Result<storage::AppSettings> settings = storage::load_app_settings(db);
      settings.ok() && settings->offline_mode) {
    return std::nullopt;
  }
  Result<std::optional<accounts::Account>> loaded = accounts::load_account(db, account_id);
  if (!loaded.ok() || !loaded->has_value()) return std::nullopt;
  accounts::Account& a = **loaded;
  if (a.kind != accounts::AccountKind::kJmap && a.kind != accounts::AccountKind::kImapSmtp) {
    return std::nullopt;
  }
  if (!a.enabled) return std::nullopt;
  if (!dav_collection_url(a, net::dav::DavItemKind::kEvent) &&
      !dav_collection_url(a, net::dav::DavItemKind::kContact)) {
    return std::nullopt;
  }
  Result<std::optional<SecretString>> secret = storage::vault_get_secret(*services.vault, a.id);
  if (!secret.ok() || !secret->has_value()) return std::nullopt;
  return DavAccount{std::move(a), SecretString((*secret)->view())};
}

std::optional<std::string> dav_write_event(const GroupwareServices& services,
                                           const DavAccount& account, const CalendarEvent& event) {
  const SysNanos now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      (services.clock ? *services.clock : runtime::system_clock()).wall_now());
  return write_item(
      services, account, net::dav::DavItemKind::kEvent, event.remote_href, event.id,
      [&] { return write_ics_event_for_dav(event, now); },
      [&](const std::string& server) { return merge_ics_event(server, event, now); });
}

std::optional<std::string> dav_write_contact(const GroupwareServices& services,
                                             const DavAccount& account, const Contact& contact) {
  return write_item(
      services, account, net::dav::DavItemKind::kContact, contact.remote_href, contact.id,
      [&] { return std::optional<std::string>(write_vcard({contact})); },
      [&](const std::string& server) { return merge_vcard(server, contact); });
}

void dav_delete(const GroupwareServices& services, const DavAccount& account,
                net::dav::DavItemKind kind, std::string_view remote_href) {
  std::optional<std::string> collection = dav_collection_url(account.account, kind);
  if (!collection) return;
  Result<std::string> href = net::dav::resolve_dav_href(*collection, remote_href);
  if (!href.ok()) return;
  (void)net::dav::dav_delete_item(kind, *href, credentials(services, account));
}

}  // namespace corvane::groupware
