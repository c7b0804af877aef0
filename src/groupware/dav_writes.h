// The write side of CalDAV and CardDAV for the groupware changes: which account writes
// to a collection, and the best-effort write and delete of one event or contact.
//
// Edits of an item the server already holds keep what we do not show and what others
// changed: the edit is what the record changed against the item as last read from the
// server (its base, see dav_sync_state.h), only those properties are replaced in the
// server's text, and the PUT carries If-Match with the base's ETag. When the item changed
// meanwhile (412) it is read again and the same changes are merged into the new text,
// once more under its ETag. An item without a stored base (rows of earlier versions) is
// read first and compared against what the server holds. New items are PUT with
// If-None-Match: *, so they never overwrite a resource that exists already.
//
// Never fail: the outcome says whether the server confirmed the write, and if not,
// whether sending again may help (pending) and why not, in words for the user. Blocking;
// thread-safe; no database lock is held during a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/secret.h"
#include "core/time.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/dav_sync_state.h"
#include "groupware/remote_stores.h"
#include "net/dav/dav_client.h"

namespace corvane::groupware {

// An enabled jmap or imap_smtp account with a CalDAV or CardDAV URL and its password, or
// nothing: the store is locked, offline mode is on, no such account, another kind,
// disabled, no URL, no password. Makes no request.
struct DavAccount {
  accounts::Account account;
  SecretString password;
};
std::optional<DavAccount> load_dav_account(const GroupwareServices& services,
                                           std::string_view account_id);

// The account's username trimmed when it is not blank, else its e-mail address.
std::string dav_login_name(const accounts::Account& account);

// The trimmed CalDAV (events) or CardDAV (contacts) URL; nothing when absent or blank.
std::optional<std::string> dav_collection_url(const accounts::Account& account,
                                              net::dav::DavItemKind kind);

// Whether the account keeps items of this kind in a CalDAV/CardDAV collection (a jmap or
// imap_smtp account with that URL), whatever the state of the store or the network: its
// changes are then pending until the server confirms them.
bool writes_to_dav(const GroupwareServices& services, std::string_view account_id,
                   net::dav::DavItemKind kind);

// Where one account's writes go and with which login.
struct DavTarget {
  std::string collection_url;
  net::dav::DavCredentials credentials;
  SysNanos now;
};

struct DavWriteResult {
  std::optional<std::string> href;  // where the item lives, once the server confirmed it
  DavSyncState state;               // what to store with the row after this attempt
  bool gone = false;                // the server deleted the item meanwhile
  bool rebased = false;             // written into a text other than the stored base
  // The edit went into a text other than the base it started from (changes made
  // elsewhere meanwhile): the record as the server now holds it, for the row.
  std::optional<CalendarEvent> merged_event;
  std::optional<Contact> merged_contact;
};

// Writes the record with the state stored before the edit (its base and ETag).
DavWriteResult dav_write_event(const DavTarget& target, const CalendarEvent& event,
                               const DavSyncState& prior);
DavWriteResult dav_write_contact(const DavTarget& target, const Contact& contact,
                                 const DavSyncState& prior);

// The target of the account's collection of that kind; nothing without its URL.
std::optional<DavTarget> dav_target(const GroupwareServices& services, const DavAccount& account,
                                    net::dav::DavItemKind kind);
std::optional<DavTarget> dav_target(const accounts::Account& account, std::string_view password,
                                    const net::http::TestTransport& test, net::dav::DavItemKind kind,
                                    SysNanos now);

// Sends every pending event or contact of the account again and stores each outcome.
// The number the server confirmed.
std::size_t push_pending_dav_items(storage::DbState& db, const DavTarget& target,
                                   std::string_view account_id, net::dav::DavItemKind kind);

// DELETE of the stored href inside the account's collection of that kind, conditional on
// the ETag when one is known. Fails with the words for the user when the server changed
// the item meanwhile (412) or refused; a href outside the collection or an item already
// gone succeeds without a request or with 404.
[[nodiscard]] Status dav_delete(const GroupwareServices& services, const DavAccount& account,
                                net::dav::DavItemKind kind, std::string_view remote_href,
                                const std::optional<std::string>& etag);

}  // namespace corvane::groupware
