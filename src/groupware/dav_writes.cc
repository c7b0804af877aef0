/*
 * Sends local edits and deletes of events and contacts to a CalDAV or CardDAV server and turns the
 * answers into the sync state to store. dav_target supplies address and login; dav_write_event and
 * dav_write_contact pass their format's steps to the shared write_item, which talks to the server
 * but leaves the database alone. push_pending_dav_items is the loop that replays waiting rows and
 * saves record and state. Failures worth repeating keep the pending flag, while those a repeat
 * would not cure drop it and leave an error text. A result carries an href only when the write was
 * confirmed or nothing needed sending.
 */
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

// Absent and blank text both come back as absent, so a user name of only spaces falls back to the
// email address and a blank URL means no collection.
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

// A clock supplied with the services takes precedence over the system clock.
SysNanos now_of(const GroupwareServices& services) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      (services.clock ? *services.clock : runtime::system_clock()).wall_now());
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string_view noun(net::dav::DavItemKind kind) {
  return kind == net::dav::DavItemKind::kEvent ? "Der Termin" : "Der Kontakt";
}

// The words shown for a refused write: the server's status, or the transport's own text.
std::string refusal(net::dav::DavItemKind kind, int status) {
  return std::string(kind == net::dav::DavItemKind::kEvent ? "CalDAV" : "CardDAV") +
         " PUT fehlgeschlagen: HTTP " + net::dav::http_status_text(status);
}

// The change stays queued. The prior ETag and base are kept, so the next attempt still works out
// the edit against the same server text; href stays unset, which tells callers that nothing was
// confirmed.
DavWriteResult pending(const DavSyncState& prior, std::string error) {
  DavWriteResult r;
  r.state = prior;
  r.state.pending = true;
  r.state.error = std::move(error);
  return r;
}

// Like pending(), but with the flag cleared, so pending_dav_rows no longer lists the row and the
// same write is not repeated at each sync. The error text stays.
DavWriteResult refused(const DavSyncState& prior, std::string error) {
  DavWriteResult r = pending(prior, std::move(error));
  r.state.pending = false;
  return r;
}

// The server holds `text` now: its ETag (read back when the PUT answer named none, since
// the server may have changed the text on the way in) becomes the base of the next edit.
DavWriteResult confirmed(const DavTarget& target, const std::string& href, std::string text,
                         std::optional<std::string> etag) {
  // When the read back fails, the sent text becomes the base without an ETag. The next edit then
  // finds no complete pair in write_item and fetches the item first.
  if (!etag) {
    if (Result<std::optional<net::dav::DavItem>> back = net::dav::dav_get_item(href, target.credentials);
        back.ok() && back->has_value()) {
      text = std::move((*back)->text);
      etag = std::move((*back)->etag);
    }
  }
  DavWriteResult r;
  r.href = href;
  r.state = DavSyncState{std::move(etag), std::move(text), false, std::nullopt};
  return r;
}

// One item written. `render` makes the text of a new item; `base_of` reads the record
// from a server text; `changed` names the fields the edit changed against such a record;
// `merge` applies the edit's fields to a server text. Render and merge may refuse.
template <typename Render, typename BaseOf, typename Changed, typename Merge>
DavWriteResult write_item(const DavTarget& target, net::dav::DavItemKind kind,
                          const std::optional<std::string>& stored, std::string_view id,
                          const DavSyncState& prior, Render render, BaseOf base_of,
                          Changed changed, Merge merge) {
  Result<std::string> href =
      net::dav::dav_item_href(target.collection_url, stored, id, net::dav::dav_extension(kind));
  // The collection URL may be set right again; until then the change waits.
  if (!href.ok()) return pending(prior, href.error().text());
  const net::dav::DavCredentials& creds = target.credentials;
  // A stored href of only white space counts as none, so the item is created rather than updated.
  const bool known = stored && !unicode::trim_whitespace(*stored).empty();
  const std::string unreadable =
      std::string(noun(kind)) + " hat eine Zeit, die nicht gelesen werden kann, und wurde "
                                "nicht an den Server gesendet.";
  if (!known) {
    std::optional<std::string> text = render();
    if (!text) return refused(prior, unreadable);
    net::dav::DavPrecondition create;
    // Create only when nothing exists at the address. Without this condition the PUT would
    // overwrite an item already stored there.
    create.if_none_match_any = true;
    Result<net::dav::DavWriteAnswer> put = net::dav::dav_put_item_answer(kind, *href, creds, *text, create);
    if (!put.ok()) return pending(prior, put.error().text());
    if (success(put->status)) return confirmed(target, *href, std::move(*text), put->etag);
    // Refused rather than pending: sending again would meet the same occupied address. Other
    // failing statuses, such as 503, keep the change waiting.
    if (put->status == 412) {
      return refused(prior, std::string(noun(kind)) +
                                " wurde nicht gesendet: Auf dem Server liegt unter derselben "
                                "Adresse schon ein anderer Eintrag.");
    }
    return pending(prior, refusal(kind, put->status));
  }
  const std::string gone_text =
      std::string(noun(kind)) + " wurde auf dem Server gelöscht; die Änderung ist nur hier "
                                "gespeichert.";
  // The item was deleted on the server. The local record is kept and is not queued again, and the
  // `gone` flag lets the caller tell this from other refusals.
  auto gone = [&] {
    DavWriteResult r = refused(prior, gone_text);
    r.gone = true;
    return r;
  };
  // The server's text the edit applies to, its ETag, and the fields the edit changed.
  std::string current;
  std::optional<std::string> etag;
  unsigned fields = 0;
  bool rebased = false;
  // Passes on whether the edit was applied to a freshly fetched text; the callers then rebuild the
  // local record from what the server holds.
  auto done = [&](std::string text, std::optional<std::string> new_etag) {
    DavWriteResult r = confirmed(target, *href, std::move(text), std::move(new_etag));
    r.rebased = rebased;
    return r;
  };
  // Both parts are needed: the base to find what the edit changed, the ETag to make sure the
  // server still holds that base. If either is missing, the item is fetched first.
  if (prior.base && prior.etag) {
    current = *prior.base;
    etag = prior.etag;
    // Only fields that differ from the base count as edited. If just the title was changed here
    // and the location on the server, only the title is in `fields`, so the merge leaves the
    // server's location standing.
    fields = changed(base_of(current));
    // Nothing changed that the server holds: no write needed.
    if (fields == 0) return confirmed(target, *href, current, etag);
  } else {
    rebased = true;
    Result<std::optional<net::dav::DavItem>> got = net::dav::dav_get_item(*href, creds);
    if (!got.ok()) return pending(prior, got.error().text());
    if (!got->has_value()) return gone();
    current = std::move((*got)->text);
    etag = std::move((*got)->etag);
    // Without a usable base there is no telling who changed what, so each difference found between
    // the record and the server's text counts as the local edit.
    fields = changed(base_of(current));
  }
  // At most two PUTs. If the first, guarded by ETag "1", is answered 412, the item is read again,
  // say with ETag "2", and the edit is merged into that text and sent with the new guard. A second
  // 412 ends the loop and leaves the change pending.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string> text = merge(current, fields);
    // The edit itself cannot be written into the text, so a repeat would fail the same way and the
    // change is not queued.
    if (!text) return refused(prior, unreadable);
    // Without an ETag there is nothing to guard the edit with; the merge still keeps
    // what the server holds.
    net::dav::DavPrecondition guard;
    guard.if_match = etag;
    Result<net::dav::DavWriteAnswer> put = net::dav::dav_put_item_answer(kind, *href, creds, *text, guard);
    if (!put.ok()) return pending(prior, put.error().text());
    if (success(put->status)) return done(std::move(*text), put->etag);
    if (put->status == 404 || put->status == 410) return gone();
    if (put->status != 412) return pending(prior, refusal(kind, put->status));
    // Leaves before a fetch that no further attempt would use.
    if (attempt == 1) break;
    // Changed on the server since our base: the same edit onto what it holds now.
    Result<std::optional<net::dav::DavItem>> got = net::dav::dav_get_item(*href, creds);
    if (!got.ok()) return pending(prior, got.error().text());
    if (!got->has_value()) return gone();
    // `fields` is deliberately not worked out again: compared with this newer text, changes made
    // on the server would look like local edits and be overwritten with old values.
    current = std::move((*got)->text);
    etag = std::move((*got)->etag);
    rebased = true;
  }
  return pending(prior, std::string(noun(kind)) +
                            " wurde auf dem Server gerade mehrfach geändert; die Änderung wird "
                            "beim nächsten Abgleich erneut gesendet.");
}

// Prefers the record with the wanted id, then the first one, since the server's text may name
// another id, and the fallback only when nothing was parsed. With an empty record as fallback, a
// base that yields no record makes the filled-in fields count as changed.
template <typename Record>
Record pick(std::vector<Record> records, std::string_view id, const Record& fallback) {
  for (Record& r : records) {
    if (r.id == id) return std::move(r);
  }
  if (!records.empty()) return std::move(records.front());
  return fallback;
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

// Returns the account with its password only when a sync could run now. The reason for a refusal
// is not reported, and the vault is asked last, after the checks that need no secret. One
// collection URL of either kind is enough, so the caller still has to check dav_target for the
// kind it wants.
std::optional<DavAccount> load_dav_account(const GroupwareServices& services,
                                           std::string_view account_id) {
  if (!services.db || !services.vault) return std::nullopt;
  storage::DbState& db = *services.db;
  if (db.locked.load(std::memory_order_relaxed)) return std::nullopt;
  if (storage::offline_mode_on(db)) return std::nullopt;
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

// Tells whether the account is set up to write this kind, not whether a write can be sent now:
// unlike load_dav_account it looks at neither offline mode nor the password. A failed account
// lookup answers false.
bool writes_to_dav(const GroupwareServices& services, std::string_view account_id,
                   net::dav::DavItemKind kind) {
  if (!services.db) return false;
  Result<std::optional<accounts::Account>> loaded = accounts::load_account(*services.db, account_id);
  if (!loaded.ok() || !loaded->has_value()) return false;
  const accounts::Account& a = **loaded;
  if (a.kind != accounts::AccountKind::kJmap && a.kind != accounts::AccountKind::kImapSmtp) {
    return false;
  }
  return a.enabled && dav_collection_url(a, kind).has_value();
}

// `now` is fixed in the target, so rendering, parsing and merging within one write all use the
// same time.
std::optional<DavTarget> dav_target(const accounts::Account& account, std::string_view password,
                                    const net::http::TestTransport& test, net::dav::DavItemKind kind,
                                    SysNanos now) {
  std::optional<std::string> collection = dav_collection_url(account, kind);
  if (!collection) return std::nullopt;
  return DavTarget{*collection, net::dav::DavCredentials{dav_login_name(account), password, test}, now};
}

std::optional<DavTarget> dav_target(const GroupwareServices& services, const DavAccount& account,
                                    net::dav::DavItemKind kind) {
  // Built with an empty transport first; credentials() then replaces the login part so that a test
  // transport from the session pool is used when there is one.
  std::optional<DavTarget> t = dav_target(account.account, account.password.view(), {}, kind,
                                          now_of(services));
  if (t) t->credentials = credentials(services, account);
  return t;
}

DavWriteResult dav_write_event(const DavTarget& target, const CalendarEvent& event,
                               const DavSyncState& prior) {
  DavWriteResult r = write_item(
      target, net::dav::DavItemKind::kEvent, event.remote_href, event.id, prior,
      [&] { return write_ics_event_for_dav(event, target.now); },
      [&](const std::string& text) {
        return pick(parse_ics_events(text, event.account_id, event.color, target.now), event.id,
                    CalendarEvent{});
      },
      [&](const CalendarEvent& base) { return changed_event_fields(base, event); },
      [&](const std::string& server, unsigned fields) {
        return merge_ics_event(server, event, target.now, fields);
      });
  // After a rebase the server's text may hold changes made elsewhere, so the event is read anew
  // from the confirmed text. If that text yields no event, pick returns the local one.
  if (r.rebased && r.href && r.state.base) {
    // What the server holds now, with what only this program keeps of the event.
    CalendarEvent merged =
        pick(parse_ics_events(*r.state.base, event.account_id, event.color, target.now),
             event.id, event);
    // The parsed event may carry another id; restoring the local one keeps it tied to the row it
    // came from.
    merged.id = event.id;
    merged.remote_href = r.href;
    merged.color = event.color;
    merged.calendar_slug = event.calendar_slug;
    merged.attendees_json = event.attendees_json;
    merged.show_as = event.show_as;
    r.merged_event = std::move(merged);
  }
  return r;
}

DavWriteResult dav_write_contact(const DavTarget& target, const Contact& contact,
                                 const DavSyncState& prior) {
  DavWriteResult r = write_item(
      target, net::dav::DavItemKind::kContact, contact.remote_href, contact.id, prior,
      [&] { return std::optional<std::string>(write_vcard({contact})); },
      [&](const std::string& text) {
        return pick(parse_vcards(text, contact.account_id), contact.id, Contact{});
      },
      [&](const Contact& base) { return changed_contact_fields(base, contact); },
      [&](const std::string& server, unsigned fields) {
        return merge_vcard(server, contact, fields, target.now);
      });
  if (r.rebased && r.href && r.state.base) {
    // What the server holds now of the fields the card codec reads; the rest as it was.
    Contact merged = pick(parse_vcards(*r.state.base, contact.account_id), contact.id, contact);
    // Works the other way round from the event: it starts from the local contact and takes over
    // the listed fields. Department, birthday, anniversary, website, addresses, URLs and
    // categories therefore keep their local values, and a field added to the card codec must be
    // added here to follow the server.
    Contact kept = contact;
    kept.remote_href = r.href;
    kept.display_name = merged.display_name;
    kept.email = merged.email;
    kept.phone = merged.phone;
    kept.emails_json = merged.emails_json;
    kept.phones_json = merged.phones_json;
    kept.organization = merged.organization;
    kept.role = merged.role;
    kept.notes = merged.notes;
    kept.photo_data_url = merged.photo_data_url;
    r.merged_contact = std::move(kept);
  }
  return r;
}

// Sends the account's waiting rows one by one and returns how many were confirmed. A failure skips
// to the next row, so one bad item does not hold up the rest; a failed listing returns 0, just
// like an empty queue.
std::size_t push_pending_dav_items(storage::DbState& db, const DavTarget& target,
                                   std::string_view account_id, net::dav::DavItemKind kind) {
  const DavTable table = kind == net::dav::DavItemKind::kEvent ? DavTable::kEvents : DavTable::kContacts;
  Result<std::vector<std::string>> ids = pending_dav_rows(db, table, account_id);
  if (!ids.ok()) return 0;
  std::size_t sent = 0;
  for (const std::string& id : *ids) {
    Result<DavSyncState> prior = load_dav_sync_state(db, table, id);
    if (!prior.ok()) continue;
    DavWriteResult r;
    if (kind == net::dav::DavItemKind::kEvent) {
      Result<std::optional<CalendarEvent>> e = load_calendar_event(db, id);
      if (!e.ok() || !e->has_value()) continue;
      r = dav_write_event(target, **e, *prior);
      if (r.merged_event) {
        // The record is saved before the state. If this fails, the row keeps its pending flag and
        // is tried again, instead of being marked as synced with old content. The branch below
        // saves the href of a newly created item; without it the next edit would be sent as
        // another create.
        if (!upsert_calendar_event(db, *r.merged_event).ok()) continue;
      } else if (r.href && (**e).remote_href != r.href) {
        (**e).remote_href = r.href;
        if (!upsert_calendar_event(db, **e).ok()) continue;
      }
    } else {
      Result<std::optional<Contact>> c = load_contact(db, id);
      if (!c.ok() || !c->has_value()) continue;
      r = dav_write_contact(target, **c, *prior);
      if (r.merged_contact) {
        if (!upsert_contact(db, *r.merged_contact).ok()) continue;
      } else if (r.href && (**c).remote_href != r.href) {
        (**c).remote_href = r.href;
        // Same order as for events: a contact that could not be saved stays pending.
        if (!upsert_contact(db, **c).ok()) continue;
      }
    }
    // The state is stored for failed writes too, so their error and flag reach the row, but only
    // confirmed ones count. Three rows answered 201, 503 and 412 on create store three states and
    // return 1, with only the 503 row still pending.
    if (store_dav_sync_state(db, table, id, r.state).ok() && r.href) ++sent;
  }
  return sent;
}

// Deletes the item on the server only; the local row and the pending delete record are left to the
// caller. When the account has no collection URL of this kind, or the href cannot be resolved
// against it, there is no request to send and the call succeeds.
Status dav_delete(const GroupwareServices& services, const DavAccount& account,
                  net::dav::DavItemKind kind, std::string_view remote_href,
                  const std::optional<std::string>& etag) {
  std::optional<std::string> collection = dav_collection_url(account.account, kind);
  if (!collection) return ok_status();
  Result<std::string> href = net::dav::resolve_dav_href(*collection, remote_href);
  if (!href.ok()) return ok_status();
  Result<net::dav::DavWriteAnswer> answer =
      net::dav::dav_delete_item_answer(*href, credentials(services, account), etag);
  if (!answer.ok()) return std::move(answer).error();
  const int s = answer->status;
  // 404 and 410 mean the item is already gone, which is the wanted outcome, so repeating a delete
  // whose answer was lost still succeeds.
  if (success(s) || s == 404 || s == 410) return ok_status();
  // The item no longer matches the ETag the delete was conditional on, so it stays on the server
  // and the user is asked to look again after the next sync.
  if (s == 412) {
    return Error::message(std::string(noun(kind)) +
                              " wurde inzwischen auf dem Server geändert und deshalb nicht "
                              "gelöscht. Bitte nach dem nächsten Abgleich erneut prüfen.",
                          ErrorKind::kRefused);
  }
  return Error::message(std::string(kind == net::dav::DavItemKind::kEvent ? "CalDAV" : "CardDAV") +
                            " DELETE fehlgeschlagen: HTTP " + net::dav::http_status_text(s),
                        ErrorKind::kRefused);
}

}  // namespace corvane::groupware
