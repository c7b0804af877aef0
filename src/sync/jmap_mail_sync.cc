/*
 * Synchronises the mail of one JMAP account and then, for accounts of that kind, its calendars and
 * contacts. Run::go picks the way: with a stored state and known folders it asks for the changes
 * since that state; otherwise it fetches the newest e-mails, and if the changes proved unusable it
 * also walks the whole server list. The mailbox answer is applied before e-mails are stored, since
 * it fills the folder map they are sorted by. The stored state is the restart point and is written
 * after the e-mails it covers, so that a broken-off run is repeated from the older one.
 */
#include "sync/jmap_mail_sync.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.h"
#include "mail/write_back.h"
#include "storage/database.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "net/jmap/jmap_session.h"
#include "sync/jmap_changes.h"
#include "sync/jmap_emails.h"
#include "sync/jmap_groupware.h"
#include "sync/jmap_mailboxes.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

std::optional<std::string> read_setting(storage::DbState& db, const std::string& key) {
  Result<std::optional<std::string>> value = storage::get_setting(db, key);
  if (!value.ok()) return std::nullopt;
  return *value;
}

// A lost write is just logged: the older state stays, and the next run asks again for changes it
// has already applied.
void write_setting(storage::DbState& db, const std::string& key, const std::string& value) {
  Status written = storage::put_setting(db, key, value);
  if (!written.ok()) spdlog::warn("could not keep a JMAP state: {}", written.error().text());
}

// The arguments of the answer with this call id when it is `method` with an object.
const json* answer(const json& responses, std::string_view call_id, std::string_view method,
                   json& holder) {
  // The result points into `holder`, which the caller owns: it must outlive the pointer, and each
  // answer still in use needs a holder of its own. A method error comes back under the same call
  // id with the name "error" and so gives null.
  auto found = net::jmap::find_method_response(responses, call_id);
  if (!found || found->first != method || !found->second.is_object()) return nullptr;
  holder = std::move(found->second);
  return &holder;
}

// The "list" array of an Email/get or Mailbox/get answer.
const json* list_of(const json* args) {
  if (!args) return nullptr;
  auto it = args->find("list");
  return it != args->end() && it->is_array() ? &*it : nullptr;
}

std::optional<std::string> string_of(const json* args, const char* key) {
  if (!args) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// With is_ref the argument becomes "#ids", which makes the server fill in the ids from an earlier
// call of the same request; otherwise "ids" carries the list itself. The two fetch flags are
// needed because bodyValues otherwise comes back without the texts.
json full_get(const std::string& account_id, json ids_or_ref, bool is_ref) {
  json args = {{"accountId", account_id},
               {"properties", full_email_properties()},
               {"fetchTextBodyValues", true},
               {"fetchHTMLBodyValues", true}};
  args[is_ref ? "#ids" : "ids"] = std::move(ids_or_ref);
  return args;
}

json result_ref(const char* of, const char* name, const char* path) {
  return json{{"resultOf", of}, {"name", name}, {"path", path}};
}

net::AccountRef stopped_ref(const accounts::Account& account, std::stop_token stop) {
  net::AccountRef ref = mail::account_ref(account);
  ref.stop = std::move(stop);
  return ref;
}

// One synchronisation run for one account. It keeps references and a view of the password, so what
// is passed in that way must outlive it.
class Run {
 public:
  Run(net::http::HttpSessionPool& pool, storage::DbState& db, storage::CredentialVault& vault,
      const accounts::Account& account, std::string_view password, net::jmap::JmapSession session,
      JmapSyncStats* stats, std::stop_token stop, const runtime::Clock* clock)
      : pool_(pool),
        db_(db),
        vault_(vault),
        account_(account),
        ref_(stopped_ref(account, std::move(stop))),
        password_(password),
        session_(std::move(session)),
        stats_(stats),
        clock_(clock) {}

  const net::jmap::JmapSession& session() const { return session_; }

  Result<std::uint64_t> go() {
    std::optional<std::string> email_state = read_setting(db_, jmap_email_state_key(account_.id));
    if (!email_state) email_state = read_setting(db_, jmap_legacy_state_key(account_.id));
    std::optional<std::string> mailbox_state = read_setting(db_, jmap_mailbox_state_key(account_.id));
    if (!mailbox_state) mailbox_state = email_state;
    folders_ = stored_mailbox_folders(db_, account_.id);
    bool fell_back = false;
    // Without known folders the changes could not be sorted into any, so the full path runs, and
    // without the walk. An error of change_path ends the run; an empty result means it gave up,
    // and the walk has to make up for what it missed.
    if (email_state && mailbox_state && !folders_.empty()) {
      CV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> changed, change_path(*email_state));
      if (changed) return *changed;
      fell_back = true;
    }
    if (stats_) stats_->full_path = true;
    return full_path(fell_back);
  }

 private:
  Result<json> call(json calls) {
    CV_ASSIGN_OR_RETURN(net::jmap::JmapCallResult r,
                        net::jmap::jmap_call(pool_, ref_, password_, net::jmap::mail_capabilities(), calls));
    // The result brings a session along. Keeping it lets later calls, and the calendar step
    // through session(), go on with that one.
    session_ = std::move(r.session);
    if (stats_) {
      ++stats_->requests;
      stats_->response_bytes += r.method_responses.dump().size();
    }
    return std::move(r.method_responses);
  }

  Result<std::uint64_t> store(const json& list) {
    if (stats_) stats_->emails_fetched += list.size();
    JmapStoreContext ctx{pool_, session_, db_, vault_, account_, folders_, password_, ref_.stop, clock_};
    return store_jmap_emails(ctx, list);
  }

  // Applies a Mailbox/get answer; `remove` also drops folders whose mailbox vanished.
  Status apply_mailboxes(const json& responses, const char* call_id, bool remove) {
    json holder;
    const json* args = answer(responses, call_id, "Mailbox/get", holder);
    if (!args) return ok_status();
    if (const json* list = list_of(args)) {
      CV_ASSIGN_OR_RETURN(MailboxFolderMap listed, sync_jmap_mailboxes(db_, account_.id, *list));
      if (remove) {
        // An empty listing removes no folders and leaves folders_ as it was. Otherwise the removal
        // compares the old folders_ with the new list, so folders_ may be replaced only after it.
        if (!listed.empty()) {
          MailboxFolderMap still_listed = remove_vanished_folders(
              db_, account_.id, folders_, listed, load_listed_mailboxes(db_, account_.id));
          folders_ = std::move(listed);
          // A folder that could not go stays in the stored set, so the next run removes it.
          still_listed.insert(folders_.begin(), folders_.end());
          store_listed_mailboxes(db_, account_.id, still_listed);
        }
      } else {
        if (!listed.empty()) store_listed_mailboxes(db_, account_.id, listed);
        folders_ = std::move(listed);
      }
    }
    if (auto state = string_of(args, "state")) write_setting(db_, jmap_mailbox_state_key(account_.id), *state);
    return ok_status();
  }

  // The count, or nothing when the full path has to run.
  Result<std::optional<std::uint64_t>> change_path(std::string since) {
    const std::string& acc = session_.mail_account_id;
    // Created e-mails are fetched by reference in the same request, so a round must not report
    // more than one get may return: with a server limit of 50, at most 50 changes are asked for.
    std::uint64_t max_changes = kJmapMaxChanges;
    if (session_.max_objects_in_get) max_changes = std::min(max_changes, *session_.max_objects_in_get);
    std::uint64_t count = 0;
    // Tells whether the latest round got a usable Email/changes answer. A later round that fails
    // resets it, and the full path then runs although earlier rounds are already stored.
    bool succeeded = false;
    for (int round = 0; round < kJmapMaxChangeRounds && !db_.locked.load(); ++round) {
      json calls = json::array();
      if (round == 0) calls.push_back(json::array({"Mailbox/get", {{"accountId", acc}}, "mg_all"}));
      calls.push_back(json::array(
          {"Email/changes", {{"accountId", acc}, {"sinceState", since}, {"maxChanges", max_changes}}, "ec0"}));
      calls.push_back(json::array(
          {"Email/get", full_get(acc, result_ref("ec0", "Email/changes", "/created"), true), "eg_c"}));
      // Mailboxes and keywords are what can change in an existing JMAP e-mail, so these few
      // properties are enough for the updated ones.
      calls.push_back(json::array({"Email/get",
                                   {{"accountId", acc},
                                    {"#ids", result_ref("ec0", "Email/changes", "/updated")},
                                    {"properties", update_email_properties()}},
                                   "eg_u"}));
      Result<json> responses = call(std::move(calls));
      if (!responses.ok()) {
        succeeded = false;
        break;
      }
      if (round == 0) CV_RETURN_IF_ERROR(apply_mailboxes(*responses, "mg_all", true));
      json changes_holder;
      const json* changes = answer(*responses, "ec0", "Email/changes", changes_holder);
      // A state the server can no longer calculate changes from arrives as an error answer and
      // ends here, which sends go() to the full path.
      if (!changes) {
        succeeded = false;
        break;
      }
      succeeded = true;
      if (auto d = changes->find("destroyed"); d != changes->end() && d->is_array()) {
        std::vector<std::string> ids;
        for (const json& id : *d) {
          if (id.is_string()) ids.push_back(id.get<std::string>());
        }
        // If the round breaks off below, the state has not moved and the same ids are reported
        // again, so removing them must be repeatable.
        remove_destroyed_emails(db_, account_.id, ids);
      }
      // Every e-mail of the round must be fetched before the state may move past it.
      json created_holder;
      const json* created = list_of(answer(*responses, "eg_c", "Email/get", created_holder));
      // Leaving here keeps `succeeded` true: the count so far is returned, the state stays before
      // this round, and the next run asks for the same changes again.
      if (!created) break;
      CV_ASSIGN_OR_RETURN(std::uint64_t n, store(*created));
      count += n;
      json updated_holder;
      const json* updated = list_of(answer(*responses, "eg_u", "Email/get", updated_holder));
      if (!updated) break;
      CV_ASSIGN_OR_RETURN(std::vector<std::string> unknown,
                          apply_email_updates(db_, account_.id, folders_, *updated));
      // The ids handed back are fetched with all properties and stored like new e-mails, since the
      // small update answer lacks subject and body.
      if (!unknown.empty()) {
        if (db_.locked.load()) break;
        Result<json> filled = call(json::array(
            {json::array({"Email/get", full_get(acc, net::jmap::json_string_array(unknown), false), "eg_u_fill"})}));
        if (!filled.ok()) break;
        json fill_holder;
        const json* fill = list_of(answer(*filled, "eg_u_fill", "Email/get", fill_holder));
        if (!fill) break;
        CV_ASSIGN_OR_RETURN(std::uint64_t m, store(*fill));
        count += m;
      }
      if (auto next = string_of(changes, "newState")) {
        // Saved per round, so that a failure in a later round does not undo this one. When the
        // rounds run out with more changes waiting, the next run goes on from here.
        write_setting(db_, jmap_email_state_key(account_.id), *next);
        since = *next;
      }
      auto more = changes->find("hasMoreChanges");
      if (more == changes->end() || !more->is_boolean() || !more->get<bool>()) break;
    }
    if (!succeeded) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(count);
  }

  // After the change path gave up (an expired state, say), the 80 newest e-mails alone
  // would leave every older removal and flag change of the server unseen for good, since
  // the new state moves past them: the whole server list is walked instead, page by page
  // with the folders and keywords of each page, and the rows it no longer holds go.
  Status reconcile() {
    const std::string& acc = session_.mail_account_id;
    std::uint64_t page = kJmapReconcilePage;
    // A limit of 0 is ignored: it would ask for empty pages, and an empty first page ends the walk
    // with nothing listed, after which stored rows would be removed.
    if (session_.max_objects_in_get && *session_.max_objects_in_get > 0) {
      page = std::min<std::uint64_t>(page, *session_.max_objects_in_get);
    }
    for (int attempt = 0; attempt < kJmapReconcileAttempts; ++attempt) {
      std::unordered_set<std::string> listed;
      std::optional<std::string> query_state;
      bool consistent = true;
      for (std::uint64_t position = 0;;) {
        if (db_.locked.load()) return Error::message(std::string(storage::kDbLockedText));
        json calls = json::array(
            {json::array({"Email/query",
                          {{"accountId", acc}, {"position", position}, {"limit", page}, {"calculateTotal", true}},
                          "rq"}),
             json::array({"Email/get",
                          {{"accountId", acc},
                           {"#ids", result_ref("rq", "Email/query", "/ids")},
                           {"properties", update_email_properties()}},
                          "rg"})});
        CV_ASSIGN_OR_RETURN(json responses, call(std::move(calls)));
        json query_holder;
        const json* query = answer(responses, "rq", "Email/query", query_holder);
        auto ids = query ? query->find("ids") : json::const_iterator();
        // A page that cannot be read fails the walk; taken for an empty one, it would end the list
        // early and cost rows the server still holds.
        if (!query || ids == query->end() || !ids->is_array()) {
          return Error::message("JMAP Abgleich fehlgeschlagen: Email/query ohne Liste", ErrorKind::kRefused);
        }
        // A list that changed between two pages may have moved an e-mail past a page
        // border; removing by it could drop a row the server still has.
        std::optional<std::string> state = string_of(query, "queryState");
        if (position == 0) {
          query_state = state;
        } else if (state != query_state) {
          consistent = false;
          break;
        }
        json got_holder;
        const json* got = list_of(answer(responses, "rg", "Email/get", got_holder));
        if (!got) return Error::message("JMAP Abgleich fehlgeschlagen: Email/get ohne Liste", ErrorKind::kRefused);
        bool advanced = false;
        for (const json& id : *ids) {
          // insert stands left of || so that it runs for each id; the other way round, the first
          // new id would keep the rest from being recorded.
          if (id.is_string()) advanced = listed.insert(id.get<std::string>()).second || advanced;
        }
        // A page of ids already seen: the server does not page (or the list moved under
        // us), and walking on would never end.
        if (!ids->empty() && !advanced) {
          consistent = false;
          break;
        }
        // The returned ids, which change_path fetches whole, are dropped here: the walk corrects
        // and removes stored rows and downloads no new mail.
        CV_RETURN_IF_ERROR(apply_email_updates(db_, account_.id, folders_, *got));
        // Moves by the ids received, not by the limit, since a server may return fewer: 100 ids at
        // position 200 lead to 300 even if 250 were asked for. Without a total the walk ends at
        // the first empty page.
        position += ids->size();
        std::optional<std::uint64_t> total;
        if (auto t = query->find("total"); t != query->end() && t->is_number_unsigned()) total = t->get<std::uint64_t>();
        if (ids->empty() || (total && position >= *total)) break;
      }
      if (!consistent) continue;
      CV_ASSIGN_OR_RETURN(std::size_t removed, remove_unlisted_emails(db_, account_.id, listed));
      if (stats_) stats_->reconciled_removed += removed;
      return ok_status();
    }
    return Error::message("JMAP Abgleich abgebrochen: die E-Mail-Liste des Servers änderte sich während des Abrufs",
                          ErrorKind::kTransport);
  }

  Result<std::uint64_t> full_path(bool reconcile_all) {
    const std::string& acc = session_.mail_account_id;
    json calls = json::array(
        {json::array({"Mailbox/get", {{"accountId", acc}}, "m0"}),
         json::array({"Email/query",
                      {{"accountId", acc},
                       {"sort", json::array({{{"property", "receivedAt"}, {"isAscending", false}}})},
                       {"limit", kJmapFullPathEmails}},
                      "q0"}),
         json::array({"Email/get", full_get(acc, result_ref("q0", "Email/query", "/ids"), true), "e0"})});
    CV_ASSIGN_OR_RETURN(json responses, call(std::move(calls)));
    // Has to come before store(), which hands folders_ on. Vanished folders are not removed on
    // this path.
    CV_RETURN_IF_ERROR(apply_mailboxes(responses, "m0", false));
    std::uint64_t count = 0;
    json holder;
    // Without an Email/get answer the run still succeeds with 0, and no e-mail state is written,
    // so the next run tries again.
    if (const json* emails = answer(responses, "e0", "Email/get", holder)) {
      if (const json* list = list_of(emails)) {
        CV_ASSIGN_OR_RETURN(count, store(*list));
      }
      std::optional<std::string> state = string_of(emails, "state");
      // Taken before the walk: what changes meanwhile is asked for again from this state.
      if (reconcile_all) CV_RETURN_IF_ERROR(reconcile());
      // Written last: a failed walk returns above and leaves the old state, so the next run does
      // not skip what was missed here.
      if (state) write_setting(db_, jmap_email_state_key(account_.id), *state);
    }
    return count;
  }

  net::http::HttpSessionPool& pool_;
  storage::DbState& db_;
  storage::CredentialVault& vault_;
  const accounts::Account& account_;
  const net::AccountRef ref_;
  std::string_view password_;
  net::jmap::JmapSession session_;
  JmapSyncStats* stats_;
  const runtime::Clock* clock_;
  MailboxFolderMap folders_;
};

}  // namespace

// The key text is a storage format: the state of account "a1" lies under "jmap_state:email:a1",
// and with another prefix the next run would not find it.
std::string jmap_email_state_key(std::string_view account_id) {
  return "jmap_state:email:" + std::string(account_id);
}
std::string jmap_mailbox_state_key(std::string_view account_id) {
  return "jmap_state:mailbox:" + std::string(account_id);
}
// Read when the e-mail key has no value and not written here, so it gives way to the first state
// saved under the e-mail key.
std::string jmap_legacy_state_key(std::string_view account_id) {
  return "jmap_state:" + std::string(account_id);
}

const json& full_email_properties() {
  static const json kProps = json::array(
      {"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt", "sentAt",
       "messageId", "inReplyTo", "from", "to", "cc", "replyTo", "subject", "preview",
       "hasAttachment", "textBody", "htmlBody", "attachments", "bodyValues",
       "header:Authentication-Results:asText:all", kContentTypeProperty});
  return kProps;
}

const json& update_email_properties() {
  static const json kProps = json::array({"id", "mailboxIds", "keywords"});
  return kProps;
}

Result<std::uint64_t> sync_jmap_mail(net::http::HttpSessionPool& pool, storage::DbState& db,
                                     storage::CredentialVault& vault,
                                     const accounts::Account& account, std::string_view password,
                                     JmapSyncStats* stats, std::stop_token stop,
                                     const runtime::Clock* clock) {
  CV_ASSIGN_OR_RETURN(net::jmap::JmapSession session,
                      net::jmap::get_jmap_session(pool, stopped_ref(account, stop), password));
  // The session is moved into the run, which may replace it, hence run.session() below. `stop` is
  // passed as a copy because it is asked again afterwards.
  Run run(pool, db, vault, account, password, std::move(session), stats, stop, clock);
  CV_ASSIGN_OR_RETURN(std::uint64_t count, run.go());
  // Calendars and contacts follow the mail of JMAP accounts; nothing of theirs can fail the
  // run. Accounts of our server get them over its REST API, and a second copy from JMAP
  // would list every event twice.
  if (account.kind == accounts::AccountKind::kJmap && !stop.stop_requested()) {
    sync_jmap_calendars_and_contacts(pool, run.session(), db, account, password, stop);
  }
  return count;
}

}  // namespace corvane::sync
