#include "pst/migration.h"

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "core/ascii.h"
#include "core/random.h"
#include "mail/folders.h"
#include "mail/write_back.h"
#include "pst/imap_append_queue.h"
#include "pst/jmap_import_queue.h"
#include "runtime/executor.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "net/imap/folders.h"
#include "net/jmap/jmap_email_set.h"

namespace corvane::pst {
namespace {

using accounts::AccountKind;

constexpr const char* kMailUpdatedEvent = "mail:updated";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A folder of the target account that receives items. `error` marks a folder whose row
// could not be written: its items fail with that text rather than being stored under a
// folder id that does not exist.
struct TargetFolder {
  std::string id;
  std::string remote_id;
  std::string name;  // the path name it was matched or created under
  std::optional<std::string> error;
};

struct FolderPlan {
  PstFolderInfo folder;
  std::vector<std::uint32_t> item_nids;
};

// One migration's working state; touched only by the migration's own thread.
class MigrationRun {
 public:
  MigrationRun(const PstMigrationServices& services, std::shared_ptr<const PstArchive> archive,
               accounts::Account account, std::optional<SecretString> secret, bool offline,
               bool tree, bool hide)
      : services_(services),
        db_(*services.transfer.db),
        archive_(std::move(archive)),
        account_(std::move(account)),
        secret_(std::move(secret)),
        offline_(offline),
        tree_(tree),
        hide_(hide) {
    // Nothing more goes out once the store is locked or a cancel was asked for, also for
    // items that were taken before.
    auto noting = [this](const std::vector<PstAppendEntry>& entries) { note_on_the_way(entries); };
    auto done = [this](PstAppendDone d) { take(std::move(d)); };
    auto may_send = [this] { return !db_.locked.load() && !cancel_asked(); };
    if (may_reach_server() && account_.kind == AccountKind::kImapSmtp &&
        services_.transfer.imap_pool) {
      queue_ = std::make_unique<PstImapAppendQueue>(
          *services_.transfer.imap_pool, accounts::imap_account(account_), services_.transfer.stop,
          noting, done, may_send);
    } else if (may_reach_server() && services_.transfer.sessions &&
               (account_.kind == AccountKind::kCorvane || account_.kind == AccountKind::kJmap)) {
      net::AccountRef ref = mail::account_ref(account_);
      ref.stop = services_.transfer.stop;
      queue_ = std::make_unique<PstJmapImportQueue>(*services_.transfer.sessions, std::move(ref),
                                                    secret_->clone(), noting, done, may_send);
    }
  }
  // The queue calls back into this object.
  MigrationRun(const MigrationRun&) = delete;
  MigrationRun& operator=(const MigrationRun&) = delete;

  PstMigrationProgress progress;
  ArchiveMigrationState state;

  void emit() {
    if (services_.desktop) emit_migration_progress(*services_.desktop, progress);
  }

  // A cancel request, or the program quitting (the caller's stop), which ends the run the
  // same way: what was copied is stored and remembered, so that a later run resumes.
  bool cancel_asked() const {
    return services_.pst->cancel_requested.load() || services_.transfer.stop.stop_requested();
  }

  // Before every folder and item: a lock ends the run at once, a cancel request after
  // the batch is stored. Nothing when the run goes on.
  std::optional<PstMigrationProgress> stop_point() {
    if (db_.locked.load()) return end_locked();
    if (cancel_asked()) return end_cancelled();
    return std::nullopt;
  }

  // One item: Nothing, or the final record when the run ends before it. A message handed
  // to the append queue is done once the server has answered for it.
  std::optional<PstMigrationProgress> item(std::uint32_t nid, bool may_skip,
                                           const std::string& folder_kind,
                                           const TargetFolder& target,
                                           std::function<Result<PstMailTarget>()> make_target,
                                           bool looked_before = false) {
    if (auto end = stop_point()) return end;
    if (batch_stored_ && !not_found_yet_.empty()) {
      if (auto end = look_again()) return end;
    }
    if (may_skip && state.migrated.count(nid) > 0) {
      ++progress.skipped;
      ++progress.done_items;
      if (progress.done_items % 10 == 0 || progress.done_items == progress.total_items) emit();
      return std::nullopt;
    }
    if (target.error) {
      count_error(*target.error);
      finish_item();
      return std::nullopt;
    }
    PstTransferRequest request;
    request.nid = nid;
    request.folder_item_kind = folder_kind;
    request.target = PstMailTarget{target.id, target.remote_id};
    request.make_mail_target = std::move(make_target);
    const bool noted = may_reach_server();
    if (noted) look_up_journal(request);
    // A message of a killed run not found at the first look is looked for once more after
    // this run's first batch is stored; only then is it sent again.
    request.send_if_not_found = looked_before || batch_stored_;
    // The queue notes its messages itself, just before they go out.
    request.defer_imap_append = noted && queue_ != nullptr;
    if (noted && !request.defer_imap_append && !request.already_sent) {
      note_pending({nid, target.id, target.remote_id, ""});
      write_journal();
    }
    if (noted) {
      // A contact, event, task or note on our server: noted before its local row, so that
      // a run that dies after the answer updates that item next time.
      request.note_written = [this, nid](const std::string& href) {
        note_sent(nid, "", href, "");
        write_journal();
      };
    }
    PstTransferAccount to{&account_, secret_ ? &*secret_ : nullptr, offline_};
    auto outcome = transfer_pst_item(services_.transfer, archive_, to, request);
    if (outcome.ok() && outcome->kind == PstTransferOutcome::Kind::kNotOnServerYet) {
      not_found_yet_.push_back({nid, folder_kind, target, std::move(request.make_mail_target)});
      return std::nullopt;
    }
    if (outcome.ok() && outcome->kind == PstTransferOutcome::Kind::kAppendDeferred) {
      queue_->add({nid, std::move(outcome->mailbox), std::move(outcome->message),
                   std::move(outcome->eml)});
      write_journal_if_changed();
      return std::nullopt;
    }
    if (noted && outcome.ok() && outcome->sent_to_server && !request.already_sent) {
      note_sent(nid, outcome->message.folder_id, outcome->message.remote_uid, target.remote_id);
      write_journal();
    }
    if (!outcome.ok() && stopped(outcome.error())) return std::nullopt;
    if (!outcome.ok()) {
      count_error(outcome.error().text());
    } else if (outcome->kind == PstTransferOutcome::Kind::kStored) {
      count_stored(outcome->stored_kind);
      state.migrated.insert(nid);
      if (hide_) state.hidden.insert(nid);
    } else {
      batch_.add(nid, std::move(outcome->message));
      if (batch_.full()) flush();
    }
    finish_item();
    return std::nullopt;
  }

  // The end of a folder of a tree copy: every message of it answered, the batch stored.
  // A lock or cancel that came meanwhile is seen before the next folder.
  std::optional<PstMigrationProgress> end_folder() {
    if (auto end = settle_not_found()) return end;
    finish_queue();
    if (db_.locked.load()) return std::nullopt;
    flush();
    return std::nullopt;
  }

  // The messages still waiting for their second look, before their folder or the run
  // ends: what is in flight is answered and stored first, which is the time the server
  // gets to finish a killed run's commands.
  std::optional<PstMigrationProgress> settle_not_found() {
    if (not_found_yet_.empty()) return std::nullopt;
    finish_queue();
    if (auto end = stop_point()) return end;
    flush();
    return look_again();
  }

  void flush() {
    if (!batch_.entries.empty()) batch_stored_ = true;
    flush_pst_migration_batch(batch_, db_, state, progress, hide_);
  }
  // Saves the state; the sent record then keeps only what the saved marks do not cover.
  void save() {
    Status saved = save_archive_migration_state(db_, archive_->id, state);
    if (!saved.ok()) {
      progress.last_error = kStateSaveFailedPrefix + saved.error().text();
      return;
    }
    if (journal_.sent.empty() && journal_.pending.empty() && !journal_written_) return;
    auto covered = [&](const PstSentMessage& m) { return state.migrated.count(m.nid) > 0; };
    std::erase_if(journal_.sent, covered);
    std::erase_if(journal_.pending, covered);
    write_journal();
  }

  // Reads what an interrupted run of this archive sent into this account.
  void load_journal() {
    journal_ = load_sent_journal(db_, archive_->id);
    if (journal_.account_id != account_.id) journal_ = PstSentJournal{account_.id, {}, {}};
    journal_written_ = !journal_.sent.empty() || !journal_.pending.empty();
  }

  PstMigrationProgress end_done() {
    if (auto end = settle_not_found()) return std::move(*end);
    finish_queue();
    // A lock while the last answers came (they were not stored), or items taken but not
    // sent because of a lock or cancel: the run ends that way.
    if (db_.locked.load() || (queue_ && queue_->dropped())) {
      if (auto end = stop_point()) return std::move(*end);
    }
    flush();
    save();
    progress.phase = "done";
    emit();
    announce();
    return progress;
  }

  // Nothing more is sent; what is on its way is answered and counted first.
  PstMigrationProgress end_cancelled() {
    if (queue_) queue_->stop_sending();
    flush();
    progress.phase = "cancelled";
    emit();
    save();
    announce();
    return progress;
  }

  // The store was locked: its connection is gone or going, so nothing is stored or saved,
  // the secret is wiped and no further request goes to the server. The copies of the
  // current batch are on the server already; their marks are not, so a later run offers
  // them again. Messages in flight are only awaited (so the server is settled when the
  // run reports its end); the sent record noted them before they went out.
  PstMigrationProgress end_locked() {
    if (queue_) queue_->stop_sending();
    secret_.reset();
    batch_.entries.clear();
    batch_.estimated_bytes = 0;
    progress.phase = "cancelled";
    progress.last_error = storage::kDbLockedText;
    emit();
    return progress;
  }

  const accounts::Account& account() const { return account_; }
  const std::optional<SecretString>& secret() const { return secret_; }
  bool offline() const { return offline_; }

 private:
  bool may_reach_server() const {
    return !offline_ && secret_.has_value() && account_.kind != AccountKind::kDemo;
  }

  // The second look for each message of a killed run that the first did not find; one
  // still not found is sent now.
  std::optional<PstMigrationProgress> look_again() {
    std::vector<NotFoundYet> again = std::move(not_found_yet_);
    not_found_yet_.clear();
    for (NotFoundYet& m : again) {
      if (auto end = item(m.nid, false, m.folder_kind, m.target, std::move(m.make_target), true)) {
        return end;
      }
    }
    return std::nullopt;
  }

  // Counts a done item: the regular batch store and state save, and the progress cadence.
  void finish_item() {
    ++progress.done_items;
    if (progress.done_items % 50 == 0) {
      if (tree_) flush();
      save();
    }
    if (progress.done_items % 5 == 0 || progress.done_items == progress.total_items) emit();
  }

  // A message the queue has an answer for: done, into the batch or counted as failed.
  // Once the store is locked nothing is stored any more; the run is ending.
  void take(PstAppendDone done) {
    if (db_.locked.load()) return;
    const std::uint32_t nid = done.entry.nid;
    if (done.outcome.ok()) {
      note_sent(nid, done.entry.record.folder_id, done.entry.record.remote_uid, done.entry.mailbox);
      batch_.add(nid, std::move(done.entry.record));
      if (batch_.full()) flush();
    } else if (stopped(done.outcome.error())) {
      // It stays noted as on its way: the next run looks for it on the server first.
      return;
    } else {
      // A message whose bytes may have reached the server stays noted as on its way, so a
      // later run looks for it there before sending it again.
      if (!done.may_be_on_server) {
        std::erase_if(journal_.pending, [&](const PstSentMessage& m) { return m.nid == nid; });
      }
      count_error(done.outcome.error().text());
    }
    journal_changed_ = true;
    finish_item();
  }

  void finish_queue() {
    if (!queue_) return;
    queue_->finish();
    write_journal_if_changed();
  }

  // One write for all the answers taken since the last one.
  void write_journal_if_changed() {
    if (journal_changed_ && !db_.locked.load()) write_journal();
  }

  // A message noted as sent by an interrupted run is not sent again; one that was on its
  // way when it stopped is looked for on the server first.
  void look_up_journal(PstTransferRequest& request) const {
    for (const PstSentMessage& m : journal_.sent) {
      if (m.nid == request.nid) {
        request.already_sent = std::make_pair(PstMailTarget{m.folder_id, m.remote_id}, m.uid);
        return;
      }
    }
    for (const PstSentMessage& m : journal_.pending) {
      if (m.nid == request.nid) request.maybe_sent = true;
    }
  }

  void note_pending(PstSentMessage m) {
    std::erase_if(journal_.pending, [&](const PstSentMessage& p) { return p.nid == m.nid; });
    journal_.pending.push_back(std::move(m));
  }

  void note_on_the_way(const std::vector<PstAppendEntry>& entries) {
    for (const PstAppendEntry& e : entries) note_pending({e.nid, e.record.folder_id, e.mailbox, ""});
    write_journal();
  }

  void note_sent(std::uint32_t nid, const std::string& folder_id, const std::string& uid,
                 const std::string& remote_id) {
    std::erase_if(journal_.pending, [&](const PstSentMessage& p) { return p.nid == nid; });
    std::erase_if(journal_.sent, [&](const PstSentMessage& p) { return p.nid == nid; });
    journal_.sent.push_back({nid, folder_id, remote_id, uid});
  }

  // Best effort: without the record a run that dies copies the last messages again.
  void write_journal() {
    (void)save_sent_journal(db_, archive_->id, journal_);
    journal_written_ = true;
    journal_changed_ = false;
  }

  void announce() {
    if (services_.desktop) services_.desktop->emit(kMailUpdatedEvent, nullptr);
  }
  // An item whose copy the program's quitting broke off: neither done nor a fault of the
  // item's, so it is left for the next run.
  bool stopped(const Error& e) const {
    return e.kind() == ErrorKind::kCancelled && services_.transfer.stop.stop_requested();
  }
  void count_error(std::string text) {
    ++progress.errors;
    progress.last_error = std::move(text);
  }
  void count_stored(std::string_view kind) {
    if (kind == "task") {
      ++progress.tasks;
    } else if (kind == "note") {
      ++progress.notes;
    } else if (kind == "calendar") {
      ++progress.events;
    } else if (kind == "contact") {
      ++progress.contacts;
    } else {
      ++progress.emails;
    }
  }

  const PstMigrationServices& services_;
  storage::DbState& db_;
  std::shared_ptr<const PstArchive> archive_;
  accounts::Account account_;
  std::optional<SecretString> secret_;
  bool offline_;
  bool tree_;
  bool hide_;
  PstMigrationBatch batch_;
  PstSentJournal journal_;
  bool journal_written_ = false;  // the record may hold entries on disk
  bool journal_changed_ = false;  // answers taken since the record was last written
  std::unique_ptr<PstSendQueue> queue_;  // IMAP and JMAP accounts the run may reach
  struct NotFoundYet {
    std::uint32_t nid;
    std::string folder_kind;
    TargetFolder target;
    std::function<Result<PstMailTarget>()> make_target;  // valid while its folder runs
  };
  std::vector<NotFoundYet> not_found_yet_;
  bool batch_stored_ = false;  // a batch of this run went to the store
};

// What both commands do first: the archive, the account, offline mode and the secret.
struct MigrationStart {
  std::shared_ptr<const PstArchive> archive;
  accounts::Account account;
  bool offline = false;
  std::optional<SecretString> secret;
};

Result<MigrationStart> start_migration(const PstMigrationServices& services,
                                       const std::string& archive_id,
                                       const std::string& account_id) {
  MigrationStart start;
  CV_ASSIGN_OR_RETURN(start.archive, find_open_archive(*services.pst, archive_id));
  storage::DbState& db = *services.transfer.db;
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account,
                      accounts::load_account(db, account_id));
  if (!account) return target_account_not_found_error();
  start.account = std::move(*account);
  start.offline = storage::offline_mode_on(db);
  if (!start.offline && start.account.kind != AccountKind::kDemo && services.transfer.vault) {
    auto secret = storage::vault_get_secret(*services.transfer.vault, start.account.id);
    if (secret.ok() && *secret) start.secret = std::move(**secret);
  }
  return start;
}

// The folder row of this id when it belongs to the account; a folder of another account,
// or a failed read, counts as none.
std::optional<mail::MailFolder> account_folder(storage::DbState& db, const std::string& folder_id,
                                               const std::string& account_id) {
  auto folder = mail::load_folder(db, folder_id);
  if (!folder.ok() || !*folder || (*folder)->account_id != account_id) return std::nullopt;
  return std::move(**folder);
}

// Matching, reusing or creating the folders of a tree copy.
class FolderMapper {
 public:
  FolderMapper(const PstMigrationServices& services, const MigrationRun& run,
               std::vector<mail::MailFolder> account_folders,
               std::optional<mail::MailFolder> target_parent, bool whole_archive)
      : services_(services),
        run_(run),
        folders_(std::move(account_folders)),
        target_parent_(std::move(target_parent)),
        whole_archive_(whole_archive) {}

  // The target of a mail folder; written into the map unless `remember` is false (the
  // lazy target of mail found in a folder of another kind).
  TargetFolder target_for(const PstFolderInfo& f, bool remember) {
    TargetFolder t = choose(f);
    if (remember) targets_[f.nid] = t;
    return t;
  }

 private:
  struct Parent {
    std::optional<std::string> remote_id;
    std::string name;
  };

  Parent parent_of(const PstFolderInfo& f) const {
    if (auto it = targets_.find(f.parent_nid); it != targets_.end()) {
      return {it->second.remote_id, it->second.name};
    }
    if (target_parent_) return {target_parent_->remote_id, target_parent_->name};
    return {};
  }

  TargetFolder choose(const PstFolderInfo& f) {
    const Parent parent = parent_of(f);
    if (!target_parent_ && whole_archive_ && f.depth == 0 && f.special_use != "custom" &&
        f.special_use != "outbox") {
      for (const mail::MailFolder& m : folders_) {
        if (m.special_use == f.special_use) return {m.id, m.remote_id, m.name, std::nullopt};
      }
    }
    const std::string path = parent.name.empty() ? f.name : parent.name + "/" + f.name;
    // A folder the account has already under the same parent with the same plain name
    // (as a synchronisation or an earlier copy left it) is used as it is.
    for (const mail::MailFolder& m : folders_) {
      const bool same_parent =
          parent.remote_id ? m.parent_remote_id == parent.remote_id
                           : (!m.parent_remote_id || m.parent_remote_id->empty());
      if (same_parent && ascii::iequals(m.name, f.name)) {
        return {m.id, m.remote_id, path, std::nullopt};
      }
    }
    std::string remote_id = create_remote(f, parent).value_or(std::string());
    if (remote_id.empty()) remote_id = kLocalFolderPrefix + new_uuid_v4();
    auto id = mail::upsert_folder(*services_.transfer.db, run_.account().id, remote_id, f.name,
                                  "custom", 55, parent.remote_id);
    if (!id.ok()) return {remote_id, remote_id, path, id.error().text()};
    return {*id, remote_id, path, std::nullopt};
  }

  // The server's name or id of the new folder; nothing when it stays local (offline, no
  // secret, demo, a parent that exists only here, or the server said no).
  std::optional<std::string> create_remote(const PstFolderInfo& f, const Parent& parent) {
    if (run_.offline() || !run_.secret()) return std::nullopt;
    if (parent.remote_id && starts_with(*parent.remote_id, "local-")) return std::nullopt;
    const accounts::Account& account = run_.account();
    const std::string_view secret = run_.secret()->view();
    if (account.kind == AccountKind::kCorvane || account.kind == AccountKind::kJmap) {
      auto id = net::jmap::create_jmap_mailbox(*services_.transfer.sessions, mail::account_ref(account),
                                          secret, f.name, parent.remote_id);
      if (id.ok()) return std::move(*id);
      return std::nullopt;
    }
    if (account.kind == AccountKind::kImapSmtp && services_.transfer.imap_pool) {
      // The server's own hierarchy delimiter joins the levels; a mailbox that is there
      // already (an earlier, interrupted copy) is adopted rather than left aside.
      auto name = net::imap::imap_ensure_mailbox(*services_.transfer.imap_pool,
                                                  accounts::imap_account(account),
                                                  parent.remote_id, f.name,
                                                  services_.transfer.stop);
      if (name.ok()) return std::move(*name);
    }
    return std::nullopt;
  }

  const PstMigrationServices& services_;
  const MigrationRun& run_;
  std::vector<mail::MailFolder> folders_;  // read once at the start, not refreshed
  std::optional<mail::MailFolder> target_parent_;
  bool whole_archive_;
  std::unordered_map<std::uint32_t, TargetFolder> targets_;
};

}  // namespace

Error target_account_not_found_error() {
  return Error::localized("Zielkonto nicht gefunden.", "Target account not found.");
}

Error target_inbox_missing_error() {
  return Error::localized(
      "Das Zielkonto hat noch keinen Posteingang. Bitte das Konto zuerst synchronisieren.",
      "The target account has no inbox yet. Please synchronise the account first.");
}

Result<PstMigrationGuard> begin_pst_migration(const std::shared_ptr<PstState>& state) {
  bool expected = false;
  if (!state->migration_running.compare_exchange_strong(expected, true)) {
    return Error::message(kMigrationRunningText, ErrorKind::kRefused);
  }
  state->cancel_requested.store(false);
  return PstMigrationGuard(state);
}

void cancel_pst_migration(PstState& state) { state.cancel_requested.store(true); }

std::vector<PstFolderInfo> select_pst_folders(const std::vector<PstFolderInfo>& folders,
                                              std::optional<std::uint32_t> root,
                                              bool include_subfolders) {
  if (!root) return folders;
  std::vector<PstFolderInfo> out;
  const PstFolderInfo* found = nullptr;
  for (const PstFolderInfo& f : folders) {
    if (f.nid == *root) {
      found = &f;
      break;
    }
  }
  if (!found) return out;
  out.push_back(*found);
  if (!include_subfolders) return out;
  const std::string prefix = found->path + "/";
  for (const PstFolderInfo& f : folders) {
    if (starts_with(f.path, prefix)) out.push_back(f);
  }
  return out;
}

Result<PstMigrationProgress> migrate_pst_folder_tree(const PstMigrationServices& services,
                                                     const PstFolderTreeRequest& request) {
  CV_ASSIGN_OR_RETURN(PstMigrationGuard guard, begin_pst_migration(services.pst));
  CV_ASSIGN_OR_RETURN(MigrationStart start,
                      start_migration(services, request.archive_id, request.target_account_id));
  const std::vector<PstFolderInfo> selected = select_pst_folders(
      start.archive->folders, request.root_folder_nid, request.include_subfolders);
  if (selected.empty()) return Error::message(kNoFoldersText, ErrorKind::kLocal);

  auto planned = runtime::run_blocking([&]() {
    std::vector<FolderPlan> plan;
    for (const PstFolderInfo& f : selected) {
      plan.push_back({f, list_pst_folder_messages(*start.archive, f.nid)});
    }
    return plan;
  });
  if (!planned.ok()) {
    return Error::message("PST-Planung fehlgeschlagen: " + planned.error().text());
  }
  std::vector<FolderPlan> plan = std::move(planned).value();
  std::uint64_t total = 0;
  for (const FolderPlan& p : plan) total += p.item_nids.size();

  storage::DbState& db = *services.transfer.db;
  MigrationRun run(services, start.archive, std::move(start.account), std::move(start.secret),
                   start.offline, true, request.hide_after_transfer);
  run.state = load_archive_migration_state(db, request.archive_id);
  run.load_journal();
  run.progress.archive_id = request.archive_id;
  run.progress.phase = "preparing";
  run.progress.current_folder = start.archive->file_name;
  run.progress.total_items = total;
  run.emit();

  auto listed = mail::list_folders_with_counts(db, run.account().id);
  std::vector<mail::MailFolder> account_folders =
      listed.ok() ? std::move(listed).value() : std::vector<mail::MailFolder>();
  std::optional<mail::MailFolder> parent;
  if (request.target_parent_folder_id) {
    parent = account_folder(db, *request.target_parent_folder_id, run.account().id);
  }
  FolderMapper mapper(services, run, std::move(account_folders), std::move(parent),
                      !request.root_folder_nid.has_value());
  run.progress.phase = "migrating";

  for (const FolderPlan& p : plan) {
    if (auto end = run.stop_point()) return std::move(*end);
    run.progress.current_folder = p.folder.path;
    run.emit();
    TargetFolder target;
    std::optional<TargetFolder> lazy;
    if (p.folder.item_kind == "mail") target = mapper.target_for(p.folder, true);
    // Mail in a folder of another kind gets a mail folder of that name when the first
    // such item comes, below the same parent as a mail folder would.
    auto make_target = [&]() -> Result<PstMailTarget> {
      if (!lazy) lazy = mapper.target_for(p.folder, false);
      if (lazy->error) return Error::message(*lazy->error);
      return PstMailTarget{lazy->id, lazy->remote_id};
    };
    for (std::uint32_t nid : p.item_nids) {
      if (auto end = run.item(nid, request.skip_already_migrated, p.folder.item_kind, target,
                              make_target)) {
        return std::move(*end);
      }
    }
    if (auto end = run.end_folder()) return std::move(*end);
  }
  return run.end_done();
}

Result<PstMigrationProgress> migrate_pst_items(const PstMigrationServices& services,
                                               const PstItemsRequest& request) {
  CV_ASSIGN_OR_RETURN(PstMigrationGuard guard, begin_pst_migration(services.pst));
  CV_ASSIGN_OR_RETURN(MigrationStart start,
                      start_migration(services, request.archive_id, request.target_account_id));
  storage::DbState& db = *services.transfer.db;
  const std::string account_id = start.account.id;
  std::optional<mail::MailFolder> folder;
  if (request.target_folder_id) {
    CV_ASSIGN_OR_RETURN(auto loaded, mail::load_folder(db, *request.target_folder_id));
    if (loaded && loaded->account_id == account_id) folder = std::move(*loaded);
  } else {
    CV_ASSIGN_OR_RETURN(folder, mail::find_special_folder(db, account_id, "inbox"));
  }
  TargetFolder target;
  if (folder) {
    target = {folder->id, folder->remote_id, folder->name, std::nullopt};
  } else if (start.account.kind == AccountKind::kCorvane ||
             start.account.kind == AccountKind::kJmap) {
    // A JMAP mailbox id is the server's to give; "INBOX" would name nothing there. The
    // account's own inbox, once synchronised, is the fallback.
    CV_ASSIGN_OR_RETURN(auto inbox, mail::find_special_folder(db, account_id, "inbox"));
    if (!inbox) return target_inbox_missing_error();
    target = {inbox->id, inbox->remote_id, inbox->name, std::nullopt};
  } else {
    CV_ASSIGN_OR_RETURN(std::string id, mail::upsert_folder(db, account_id, "INBOX", "Posteingang",
                                                            "inbox", 1, std::nullopt));
    target = {id, "INBOX", "Posteingang", std::nullopt};
  }

  MigrationRun run(services, start.archive, std::move(start.account), std::move(start.secret),
                   start.offline, false, request.hide_after_transfer);
  run.state = load_archive_migration_state(db, request.archive_id);
  run.load_journal();
  run.progress.archive_id = request.archive_id;
  run.progress.phase = "migrating";
  run.progress.current_folder = kSelectedItemsFolder;
  // An item listed twice is copied once: a second APPEND would leave it twice on the
  // server. The first place in the list counts.
  std::vector<std::uint32_t> nids;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t nid : request.item_nids) {
    if (seen.insert(nid).second) nids.push_back(nid);
  }
  run.progress.total_items = nids.size();
  run.emit();
  for (std::uint32_t nid : nids) {
    if (auto end = run.item(nid, false, "mail", target, {})) return std::move(*end);
  }
  return run.end_done();
}

}  // namespace corvane::pst
