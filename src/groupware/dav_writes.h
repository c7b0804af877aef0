// The write side of CalDAV and CardDAV for the groupware changes: which account writes
// to a collection, and the best-effort write and delete of one event or contact.
//
// Edits of an item the server already holds keep what we do not show: the item is read
// first, only the properties our codecs manage are replaced, and the PUT carries If-Match
// with the ETag it was read under (a changed item answers 412 and the remote write is
// dropped). New items are PUT with If-None-Match: *, so they never overwrite a resource
// that exists already.
//
// Never fail: every problem (URL policy, transport, status) ends the remote step and the
// caller keeps its change local. Blocking; thread-safe; no database lock is held during
// a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/secret.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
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

// Writes the event to the account's CalDAV collection; the absolute href it now lives
// under, or nothing when the write was skipped or failed.
std::optional<std::string> dav_write_event(const GroupwareServices& services,
                                           const DavAccount& account, const CalendarEvent& event);
std::optional<std::string> dav_write_contact(const GroupwareServices& services,
                                             const DavAccount& account, const Contact& contact);

// DELETE of the stored href inside the account's collection of that kind; dropped when
// the href does not resolve there.
void dav_delete(const GroupwareServices& services, const DavAccount& account,
                net::dav::DavItemKind kind, std::string_view remote_href);

}  // namespace corvane::groupware
