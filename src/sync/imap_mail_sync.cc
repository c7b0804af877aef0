#include "sync/imap_mail_sync.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "core/log.h"
#include "mail/change_queue.h"
#include "mail/authserv_domain.h"
#include "mail/folders.h"
#include "mail/ingest.h"
#include "mail/message_moves.h"
#include "mail/store.h"
#include "mail/store_pipeline.h"
#include "storage/database.h"
#include "net/imap/fetch.h"
#include "net/imap/folders.h"
#include "net/imap/messages.h"

namespace corvane::sync {
namespace {

using storage::Connection;
using storage::Statement;

struct LocalFlags {
  bool is_read = false;
  bool is_flagged = false;
  std::string id;  // the message's id in the store
};

// A stored remote uid as a server UID; nothing for our own ("local-...") ids.
std::optional<std::uint64_t> server_uid(std::string_view uid) {
  if (uid.empty() || uid.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), v);
  if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
  return v;
}

// A failure after which the connection's protocol state is unknown (a response may be
// half read): the session is replaced before the next folder.
bool breaks_session(const Error& e) {
  return e.kind() != ErrorKind::kRefused && e.kind() != ErrorKind::kLocal;
}

// The connection of one run, opened again when a folder left it broken.
class RunSession {
 public:
  RunSession(const net::imap::ImapParams& params, const ImapSyncOptions& options,
             std::string_view password)
      : params_(params), options_(options), password_(password) {}

  Status open() {
    session_.reset();
    CV_ASSIGN_OR_RETURN(net::imap::ImapSession s, net::imap::imap_connect(params_, options_.connect));
    CV_RETURN_IF_ERROR(net::imap::imap_login(s, params_.login, password_));
    condstore_ = net::imap::imap_enable_condstore(s);
    session_ = std::move(s);
    return ok_status();
  }
  // Whether SELECT reports HIGHESTMODSEQ on this connection.
  bool condstore() const { return condstore_; }
  bool alive() const { return session_.has_value(); }
  // Before each folder: a fresh connection when the last one broke.
  Status ensure() { return session_ ? ok_status() : open(); }
  net::imap::ImapSession& get() { return *session_; }
  // Notes a failure on the connection; a breaking one drops it.
  void failed(const Error& e) {
    if (breaks_session(e)) session_.reset();
  }
  void logout() {
    if (session_) net::imap::imap_logout(*session_);
    session_.reset();
  }

 private:
  const net::imap::ImapParams& params_;
  const ImapSyncOptions& options_;
  std::string_view password_;
  std::optional<net::imap::ImapSession> session_;
  bool condstore_ = false;
};

Result<std::map<std::string, LocalFlags>> load_local_flags(storage::DbState& db,
                                                           const std::string& account_id,
                                                           const std::string& folder_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::map<std::string, LocalFlags>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("SELECT remote_uid, is_read, is_flagged, id FROM messages "
                                            "WHERE account_id = ?1 AND folder_id = ?2"));
    stmt.bind_text(1, account_id).bind_text(2, folder_id);
    std::map<std::string, LocalFlags> out;
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      if (stmt.column_is_null(0)) continue;
      out[std::string(stmt.column_text(0))] = LocalFlags{
          stmt.column_int64(1) != 0, stmt.column_int64(2) != 0, std::string(stmt.column_text(3))};
    }
    return out;
  });
}

Status apply_flag_updates(storage::DbState& db, const std::string& account_id,
                          const std::string& folder_id,
                          const std::vector<net::imap::ImapFlagEntry>& updates) {
  Status done = db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached("UPDATE messages SET is_read = ?4, is_flagged = ?5 "
                                            "WHERE account_id = ?1 AND folder_id = ?2 AND "
                                            "remote_uid = ?3"));
    for (const net::imap::ImapFlagEntry& e : updates) {
      stmt.reset();
      stmt.bind_text(1, account_id).bind_text(2, folder_id).bind_text(3, e.uid);
      stmt.bind_int64(4, e.seen ? 1 : 0).bind_int64(5, e.flagged ? 1 : 0);
      CV_RETURN_IF_ERROR(stmt.run());
    }
    return tx.commit();
  });
  if (!done.ok()) return done;
  db.change_counter.fetch_add(1);
  return ok_status();
}

// Removes the folder's messages mirrored from the server (not the "local-" ones), each
// with its full-text row and blob files.
Status remove_server_messages(storage::DbState& db, const std::string& account_id,
                              const std::string& folder_id) {
  CV_ASSIGN_OR_RETURN(
      std::vector<std::string> ids,
      db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
        CV_ASSIGN_OR_RETURN(Statement stmt,
                            conn.prepare("SELECT id FROM messages WHERE account_id = ?1 AND "
                                         "folder_id = ?2 AND remote_uid NOT LIKE 'local-%'"));
        stmt.bind_text(1, account_id).bind_text(2, folder_id);
        std::vector<std::string> out;
        for (;;) {
          CV_ASSIGN_OR_RETURN(bool row, stmt.step());
          if (!row) break;
          out.emplace_back(stmt.column_text(0));
        }
        return out;
      }));
  for (const std::string& id : ids) CV_RETURN_IF_ERROR(mail::delete_local_message(db, id));
  if (!ids.empty()) db.change_counter.fetch_add(1);
  return ok_status();
}

// Compares the folder's UIDVALIDITY with the one kept for it; on a change the folder's
// server messages go before the new value is kept, so an interrupted removal is redone.
Status check_uid_validity(storage::DbState& db, const std::string& account_id,
                          const std::string& folder_id, std::optional<std::uint32_t> current) {
  if (!current) return ok_status();
  const std::string key = uid_validity_key(folder_id);
  const std::string value = std::to_string(*current);
  CV_ASSIGN_OR_RETURN(std::optional<std::string> kept, storage::get_setting(db, key));
  if (kept && *kept == value) return ok_status();
  if (kept) {
    spdlog::info("IMAP UIDVALIDITY of a folder changed; its messages are fetched again");
    CV_RETURN_IF_ERROR(remove_server_messages(db, account_id, folder_id));
  }
  return storage::put_setting(db, key, value);
}

// A write-back that found the folder's UIDs no longer valid asks for the folder to be
// fetched anew ("1"): its server messages go first. True when that was asked; the request
// is cleared by the caller once the window is stored.
Result<bool> take_up_full_resync(storage::DbState& db, const std::string& account_id,
                                 const std::string& folder_id) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> asked,
                      storage::get_setting(db, full_resync_key(folder_id)));
  if (!asked || *asked != "1") return false;
  spdlog::info("IMAP folder fetched anew on request");
  CV_RETURN_IF_ERROR(remove_server_messages(db, account_id, folder_id));
  return true;
}

// The record of one fetched message; nothing when it does not parse.
std::optional<mail::StoredMessage> make_record(storage::DbState& db,
                                               storage::CredentialVault& vault,
                                               const std::string& account_id,
                                               const std::string& folder_id,
                                               const std::string& uid,
                                               const std::optional<std::string>& authserv_domain,
                                               const runtime::Clock* clock,
                                               net::imap::FetchedMessage fetched) {
  mail::StoredMessage m;
  m.account_id = account_id;
  m.folder_id = folder_id;
  m.remote_uid = uid;
  m.is_read = fetched.seen;
  m.is_flagged = fetched.flagged;
  const mail::IngestServices services{db, vault, authserv_domain, clock};
  if (!mail::ingest_raw_message(fetched.raw, mail::IngestSource::kImap, services, m).ok()) {
    return std::nullopt;
  }
  return m;
}

// After a failure that broke the connection in the middle of a folder: a fresh one with
// the folder selected again, as long as its UIDs still name the same messages.
Status reopen_folder(RunSession& conn, const net::imap::ImapFolder& folder,
                     std::optional<std::uint32_t> uid_validity) {
  CV_RETURN_IF_ERROR(conn.ensure());
  Result<net::imap::ImapSelectInfo> selected = net::imap::imap_select(conn.get(), folder.remote_id);
  if (!selected.ok()) {
    conn.failed(selected.error());
    return std::move(selected).error();
  }
  if (uid_validity && selected->uid_validity && *selected->uid_validity != *uid_validity) {
    return Error::message("UIDVALIDITY changed during the synchronisation");
  }
  return ok_status();
}

// Fetches the messages one by one and stores them as one batch (one transaction) in fetch
// order; each is parsed and its crypto analysed on a worker thread while the next ones are
// fetched. A failure of one message (too large, a literal that stopped coming, a refused
// or unparsable answer) skips it and the next UID follows, over a fresh connection when
// the failure broke this one; a broken connection ends the fetching, and the messages
// fetched so far are stored; when the store locks meanwhile nothing is stored. Returns the
// count of new unread messages when the folder is the inbox, else 0; failure: the store's.
Result<std::int64_t> fetch_and_store(storage::DbState& db, storage::CredentialVault& vault,
                                     const accounts::Account& account,
                                     const net::imap::ImapFolder& folder, const std::string& folder_id,
                                     std::optional<std::uint32_t> uid_validity,
                                     const std::vector<std::string>& to_fetch, RunSession& conn,
                                     const runtime::Clock* clock) {
  const std::optional<std::string> authserv_domain = mail::receiving_authserv_domain(db, account);
  mail::StorePipelineOptions options;
  options.batch_messages = to_fetch.size();
  options.batch_bytes = SIZE_MAX;
  options.fill_batches = true;
  options.max_pending = to_fetch.size();
  options.wal_autocheckpoint_pages = 0;  // one batch: no checkpoint to put off
  std::vector<char> unread;  // by sequence number
  unread.reserve(to_fetch.size());
  std::int64_t count = 0;
  mail::StorePipeline pipeline(db, options, [&](std::span<const mail::PipelineOutcome> batch) {
    for (const mail::PipelineOutcome& o : batch) {
      if (o.result.ok() && o.result->is_new && unread[o.sequence]) ++count;
    }
  });
  for (const std::string& uid : to_fetch) {
    if (db.locked.load()) break;
    Result<net::imap::FetchedMessage> fetched = net::imap::fetch_imap_message(conn.get(), uid);
    if (!fetched.ok()) {
      const Error& e = fetched.error();
      conn.failed(e);
      if (!net::imap::is_message_fetch_failure(e)) {
        spdlog::warn("IMAP fetch ended for a folder: {}", e.text());
        break;
      }
      spdlog::warn("IMAP message UID {} skipped: {}", uid, e.text());
      if (Status reopened = reopen_folder(conn, folder, uid_validity); !reopened.ok()) {
        spdlog::warn("IMAP fetch ended for a folder: {}", reopened.error().text());
        break;
      }
      continue;
    }
    if (fetched->raw.empty()) continue;
    unread.push_back(fetched->seen ? 0 : 1);
    Status submitted = pipeline.submit(
        [&db, &vault, &account, &folder_id, &authserv_domain, clock, uid,
         message = *std::move(fetched)]() mutable -> Result<mail::StoredMessage> {
          std::optional<mail::StoredMessage> record = make_record(
              db, vault, account.id, folder_id, uid, authserv_domain, clock, std::move(message));
          if (!record) return Error::message("not a message");
          return *std::move(record);
        });
    if (!submitted.ok()) break;  // finish() reports it
  }
  if (db.locked.load()) pipeline.cancel(storage::db_locked_error());
  Status stored = pipeline.finish();
  if (db.locked.load()) return std::int64_t{0};
  if (!stored.ok()) return std::move(stored).error();
  return folder.special_use == "inbox" ? count : 0;
}

// Rows that an interrupted move put back into this folder with their old UID: when the
// server has that UID here no more, the move reached it after all, and the copy that the
// target folder's synchronisation fetches is the one that stays. A check the server does
// not answer waits for the next run.
void settle_interrupted_moves(storage::DbState& db, const std::string& folder_id,
                              net::imap::ImapSession& session, bool folder_empty) {
  Result<std::vector<mail::MoveCheck>> checks = mail::load_move_checks(db, folder_id);
  if (!checks.ok()) return;
  for (const mail::MoveCheck& check : *checks) {
    bool on_server = false;
    if (!folder_empty) {
      Result<bool> exists = net::imap::imap_uid_exists(session, check.uid);
      if (!exists.ok()) {
        spdlog::warn("IMAP move checks deferred: {}", exists.error().text());
        return;
      }
      on_server = *exists;
    }
    if (Status settled = mail::settle_move_check(db, folder_id, check, on_server); !settled.ok()) {
      spdlog::warn("IMAP move check not settled: {}", settled.error().text());
    }
  }
}

// kv_settings key under which the folder's HIGHESTMODSEQ of the last pass is kept.
std::string modseq_key(std::string_view folder_id) {
  return "imap_highestmodseq:" + std::string(folder_id);
}

// The folder's stored server messages that the server no longer has leave the store.
// Inside the window the flags FETCH tells: a stored UID at or above the window's lowest
// that it did not answer is gone. The older ones are asked with one UID SEARCH. With
// CONDSTORE the older ones that stay get the flags changed since the last pass
// (CHANGEDSINCE); the window's flags came with the window already.
Status follow_server_changes(storage::DbState& db, const std::string& account_id,
                             const std::string& folder_id, RunSession& conn,
                             const std::vector<net::imap::ImapFlagEntry>& window,
                             const std::map<std::string, LocalFlags>& local,
                             std::optional<std::uint64_t> highest_modseq,
                             const mail::PendingHolds& holds) {
  std::vector<std::uint64_t> in_window;
  for (const net::imap::ImapFlagEntry& e : window) {
    if (auto v = server_uid(e.uid)) in_window.push_back(*v);
  }
  if (in_window.empty()) return ok_status();
  std::sort(in_window.begin(), in_window.end());
  std::vector<std::string> gone;
  std::vector<std::uint64_t> older;
  std::map<std::uint64_t, const std::pair<const std::string, LocalFlags>*> older_rows;
  for (const auto& row : local) {
    std::optional<std::uint64_t> v = server_uid(row.first);
    // A row with a queued change stays as the user left it until the server has it.
    if (!v || holds.keeps(row.second.id)) continue;
    if (*v >= in_window.front()) {
      if (!std::binary_search(in_window.begin(), in_window.end(), *v)) {
        gone.push_back(row.second.id);
      }
    } else {
      older.push_back(*v);
      older_rows[*v] = &row;
    }
  }
  std::vector<std::uint64_t> older_kept;
  if (!older.empty()) {
    Result<std::vector<std::uint64_t>> existing =
        net::imap::imap_existing_uids(conn.get(), older);
    if (!existing.ok()) {
      conn.failed(existing.error());
      return std::move(existing).error();
    }
    for (std::uint64_t v : older) {
      if (std::binary_search(existing->begin(), existing->end(), v)) {
        older_kept.push_back(v);
      } else {
        gone.push_back(older_rows[v]->second.id);
      }
    }
  }
  for (const std::string& id : gone) CV_RETURN_IF_ERROR(mail::delete_local_message(db, id));
  if (!gone.empty()) {
    spdlog::info("IMAP folder: {} message(s) removed on the server left the store", gone.size());
    db.change_counter.fetch_add(1);
  }

  if (!highest_modseq || !conn.condstore()) return ok_status();
  const std::string key = modseq_key(folder_id);
  CV_ASSIGN_OR_RETURN(std::optional<std::string> kept, storage::get_setting(db, key));
  std::uint64_t since = 1;  // no pass kept one yet: every change counts
  if (kept) {
    if (std::optional<std::uint64_t> v = server_uid(*kept)) since = *v;
  }
  if (!older_kept.empty() && since < *highest_modseq) {
    Result<std::vector<net::imap::ImapFlagEntry>> changed =
        net::imap::fetch_imap_flags_changed_since(conn.get(), older_kept, since);
    if (!changed.ok()) {
      conn.failed(changed.error());
      return std::move(changed).error();
    }
    std::vector<net::imap::ImapFlagEntry> updates;
    for (const net::imap::ImapFlagEntry& e : *changed) {
      auto it = local.find(e.uid);
      if (it == local.end() || holds.keeps(it->second.id)) continue;
      if (it->second.is_read != e.seen || it->second.is_flagged != e.flagged) updates.push_back(e);
    }
    if (!updates.empty()) CV_RETURN_IF_ERROR(apply_flag_updates(db, account_id, folder_id, updates));
  }
  return storage::put_setting(db, key, std::to_string(*highest_modseq));
}

// What one folder's pass came to: its new-message count, or that it was skipped.
struct FolderPass {
  std::int64_t new_messages = 0;
  bool skipped = false;
};

// A folder left out of this run: logged with the step that failed, and counted in the
// run's result.
FolderPass skipped_folder(std::string_view step, const Error& e) {
  spdlog::warn("IMAP folder skipped ({}): {}", step, e.text());
  return FolderPass{0, true};
}

// One folder. Returns the folder's new-message count; an error ends the whole run.
Result<FolderPass> sync_folder(storage::DbState& db, storage::CredentialVault& vault,
                               const accounts::Account& account, const net::imap::ImapFolder& folder,
                               RunSession& conn, const ImapSyncOptions& options) {
  CV_ASSIGN_OR_RETURN(std::string folder_id,
                      mail::upsert_folder(db, account.id, folder.remote_id, folder.name,
                                          folder.special_use, folder.sort_order,
                                          folder.parent_remote_id));
  CV_RETURN_IF_ERROR(conn.ensure());
  net::imap::ImapSession& session = conn.get();

  Result<net::imap::ImapSelectInfo> selected = net::imap::imap_select(session, folder.remote_id);
  if (!selected.ok()) {
    conn.failed(selected.error());
    return skipped_folder("SELECT", selected.error());
  }
  const std::uint64_t n = selected->exists;
  if (n == 0) {
    settle_interrupted_moves(db, folder_id, session, true);
    // An empty folder on the server: none of its server messages is left there.
    if (Status removed = remove_server_messages(db, account.id, folder_id); !removed.ok()) {
      return skipped_folder("emptying", removed.error());
    }
    return FolderPass{};
  }
  if (Status checked = check_uid_validity(db, account.id, folder_id, selected->uid_validity);
      !checked.ok()) {
    return skipped_folder("UIDVALIDITY", checked.error());
  }
  settle_interrupted_moves(db, folder_id, session, false);
  Result<bool> full_resync = take_up_full_resync(db, account.id, folder_id);
  if (!full_resync.ok()) return skipped_folder("full resync", full_resync.error());
  const std::uint64_t window =
      options.window_override ? options.window_override : imap_sync_window(folder.special_use);
  const std::uint64_t start = n < window ? 1 : n - window + 1;
  Result<std::vector<net::imap::ImapFlagEntry>> flags = net::imap::fetch_imap_flags(session, start, n);
  if (!flags.ok()) {
    conn.failed(flags.error());
    return skipped_folder("flags FETCH", flags.error());
  }
  std::reverse(flags->begin(), flags->end());

  Result<std::map<std::string, LocalFlags>> local = load_local_flags(db, account.id, folder_id);
  if (!local.ok()) return skipped_folder("local flags", local.error());
  // What the queue of changes still holds: messages whose flags or place the user changed
  // and the server does not know yet keep the user's state, and a UID that a queued
  // deletion or move takes away is not fetched again.
  Result<mail::PendingHolds> holds = mail::load_pending_holds(db, folder_id);
  if (!holds.ok()) return skipped_folder("pending changes", holds.error());
  std::vector<net::imap::ImapFlagEntry> updates;
  std::vector<std::string> to_fetch;
  for (net::imap::ImapFlagEntry& e : *flags) {
    auto it = local->find(e.uid);
    if (it == local->end()) {
      if (!holds->takes_away(e.uid) &&
          std::find(to_fetch.begin(), to_fetch.end(), e.uid) == to_fetch.end()) {
        to_fetch.push_back(e.uid);
      }
    } else if (holds->keeps(it->second.id)) {
      continue;
    } else if (it->second.is_read != e.seen || it->second.is_flagged != e.flagged) {
      updates.push_back(e);
    }
  }
  if (!updates.empty()) {
    if (Status done = apply_flag_updates(db, account.id, folder_id, updates); !done.ok()) {
      return skipped_folder("flag update", done.error());
    }
  }
  if (Status followed = follow_server_changes(db, account.id, folder_id, conn, *flags, *local,
                                              selected->highest_modseq, *holds);
      !followed.ok()) {
    spdlog::warn("IMAP removals and older flags of a folder not followed: {}",
                 followed.error().text());
    if (!conn.alive()) return FolderPass{0, true};
  }

  std::int64_t count = 0;
  if (!to_fetch.empty()) {
    CV_ASSIGN_OR_RETURN(count, fetch_and_store(db, vault, account, folder, folder_id,
                                               selected->uid_validity, to_fetch, conn, options.clock));
  }
  if (db.locked.load()) return FolderPass{};
  // Done once the window has been fetched anew; what a broken fetch left out has no local
  // row now and comes with the next run anyway.
  if (*full_resync) {
    if (Status cleared = accounts::delete_setting(db, full_resync_key(folder_id)); !cleared.ok()) {
      spdlog::warn("IMAP full resync request not cleared: {}", cleared.error().text());
    }
  }
  return FolderPass{count, false};
}

// Whether the listing is the stand-in INBOX of an empty LIST answer, which says nothing
// about the folders the server has.
bool stand_in_listing(const std::vector<net::imap::ImapFolder>& folders) {
  return folders.size() == 1 && folders[0].remote_id == "INBOX" && !folders[0].delimiter &&
         folders[0].list_flags.empty();
}

// Folders that the server's listing no longer has (deleted or renamed there) go with their
// server messages. One that holds messages of our own ("local-" uids) stays for them, as a
// folder of this device alone (remote id "local-folder-<id>"), so that nothing vanishes and
// nothing asks the server for a mailbox it does not have.
Status follow_folder_removals(storage::DbState& db, const std::string& account_id,
                              const std::vector<net::imap::ImapFolder>& listed) {
  std::set<std::string> names;
  for (const net::imap::ImapFolder& f : listed) names.insert(f.remote_id);
  CV_ASSIGN_OR_RETURN(std::vector<mail::MailFolder> stored,
                      mail::list_folders_with_counts(db, account_id));
  for (const mail::MailFolder& folder : stored) {
    if (names.count(folder.remote_id) || mail::is_local_remote_id(folder.remote_id)) continue;
    spdlog::info("IMAP folder gone from the server's listing; its server copies leave the store");
    CV_RETURN_IF_ERROR(remove_server_messages(db, account_id, folder.id));
    CV_RETURN_IF_ERROR(db.with_connection([&](Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
      CV_ASSIGN_OR_RETURN(Statement left,
                          conn.prepare("SELECT COUNT(*) FROM messages WHERE folder_id = ?1"));
      left.bind_text(1, folder.id);
      CV_ASSIGN_OR_RETURN(bool row, left.step());
      const bool keep = row && left.column_int64(0) > 0;
      {
        CV_ASSIGN_OR_RETURN(
            Statement change,
            conn.prepare(keep ? "UPDATE folders SET remote_id = 'local-folder-' || id, "
                                "parent_remote_id = NULL WHERE id = ?1"
                              : "DELETE FROM folders WHERE id = ?1"));
        change.bind_text(1, folder.id);
        CV_RETURN_IF_ERROR(change.run());
      }
      for (const std::string& key : {uid_validity_key(folder.id), full_resync_key(folder.id),
                                     modseq_key(folder.id)}) {
        CV_ASSIGN_OR_RETURN(Statement forget,
                            conn.prepare_cached("DELETE FROM kv_settings WHERE key = ?1"));
        forget.bind_text(1, key);
        CV_RETURN_IF_ERROR(forget.run());
      }
      return tx.commit();
    }));
    db.change_counter.fetch_add(1);
  }
  return ok_status();
}

}  // namespace

std::string uid_validity_key(std::string_view folder_id) {
  return std::string(kUidValidityKeyPrefix) + std::string(folder_id);
}

std::string full_resync_key(std::string_view folder_id) {
  return std::string(kFullResyncKeyPrefix) + std::string(folder_id);
}

std::size_t imap_sync_window(std::string_view special_use) {
  if (special_use == "inbox") return 80;
  if (special_use == "sent" || special_use == "drafts" || special_use == "archive") return 40;
  return 20;
}

Result<ImapSyncResult> sync_imap_account(storage::DbState& db, storage::CredentialVault& vault,
                                         const accounts::Account& account,
                                         std::string_view password,
                                         const ImapSyncOptions& options) {
  CV_ASSIGN_OR_RETURN(net::imap::ImapParams params, net::imap::imap_params(accounts::imap_account(account)));
  RunSession conn(params, options, password);
  CV_RETURN_IF_ERROR(conn.open());
  CV_ASSIGN_OR_RETURN(std::vector<net::imap::ImapFolder> folders,
                      net::imap::imap_list_folders(conn.get()));
  if (!stand_in_listing(folders) && !db.locked.load()) {
    if (Status followed = follow_folder_removals(db, account.id, folders); !followed.ok()) {
      spdlog::warn("IMAP folders gone from the server not removed: {}", followed.error().text());
    }
  }
  ImapSyncResult result;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const net::imap::ImapFolder& folder = folders[i];
    if (db.locked.load()) break;
    if (options.on_folder) options.on_folder(i + 1, folders.size(), folder);
    // A fatal error drops the connection without LOGOUT.
    CV_ASSIGN_OR_RETURN(FolderPass pass, sync_folder(db, vault, account, folder, conn, options));
    result.new_messages += pass.new_messages;
    if (pass.skipped) ++result.skipped_folders;
  }
  conn.logout();
  return result;
}

}  // namespace corvane::sync
