/*
 * Mirrors the server's mailbox list in the local folder table and answers which folder an e-mail
 * belongs to. Each entry of the list is classified, written as a folder row and entered in a map
 * keyed by server mailbox id; that map then serves the folder choice for e-mails and the search
 * for mailboxes that are gone. Removal compares three things: the folders stored locally, the
 * mailboxes listed now, and the id set kept in the settings from an earlier run. The kept set has
 * to be loaded before the new one is stored, because an overwritten set no longer names the
 * vanished mailboxes.
 */
#include "sync/jmap_mailboxes.h"

#include <array>
#include <vector>

#include "core/ascii.h"
#include "core/json.h"
#include "core/log.h"
#include "core/unicode.h"
#include "mail/folders.h"
#include "storage/blob_files.h"
#include "storage/database.h"
#include "net/jmap/jmap_call.h"

namespace corvane::sync {
namespace {

using nlohmann::json;
using storage::Connection;
using storage::Statement;

// The role and standard_names are compared with lower-cased text, so they must be written in lower
// case here.
struct RoleRow {
  std::string_view role;
  std::string_view special_use;
  std::int32_t sort_order;
  std::string_view german_name;
  std::array<std::string_view, 3> standard_names;  // empty entries unused
};

constexpr RoleRow kRoles[] = {
    {"inbox", "inbox", 1, "Posteingang", {"inbox", "", ""}},
    {"drafts", "drafts", 2, "Entwürfe", {"drafts", "", ""}},
    {"sent", "sent", 3, "Gesendet", {"sent", "sent items", "sent messages"}},
    {"archive", "archive", 4, "Archiv", {"archive", "", ""}},
    {"junk", "junk", 5, "Spam", {"junk", "spam", "junk email"}},
    {"trash", "trash", 6, "Papierkorb", {"trash", "deleted items", "deleted messages"}},
};

// Matches parts of words as well, which is why the stem "entw" covers both "entwurf" and
// "entwürfe".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Removes one folder that mirrored a server mailbox; one already gone counts as removed.
Status remove_folder(storage::DbState& db, const std::string& account_id,
                     const std::string& remote_id) {
  // Filled inside the database callback but used after it, so that files are deleted only once the
  // rows pointing at them are gone for good.
  std::vector<std::string> blobs;
  bool removed_any = false;
  Status removed = db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(
        Statement find,
        conn.prepare_cached("SELECT id FROM folders WHERE account_id = ?1 AND remote_id = ?2"));
    find.bind_text(1, account_id).bind_text(2, remote_id);
    CV_ASSIGN_OR_RETURN(bool found, find.step());
    if (!found) return ok_status();
    // Copied before the reset, since SQLite keeps a column's text only until the statement is
    // stepped, reset or finalised.
    const std::string folder_id(find.column_text(0));
    find.reset();
    // The join needs the message rows, so the paths have to be collected before the folder and its
    // messages are deleted.
    CV_ASSIGN_OR_RETURN(Statement paths,
                        conn.prepare_cached("SELECT a.blob_path FROM attachments a JOIN messages m "
                                            "ON m.id = a.message_id WHERE m.folder_id = ?1 AND "
                                            "length(a.blob_path) > 0"));
    paths.bind_text(1, folder_id);
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, paths.step());
      if (!row) break;
      blobs.emplace_back(paths.column_text(0));
    }
    paths.reset();
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    // The full-text rows are found through the rowids of the folder's messages, so this delete
    // must come before that of the folder. One transaction holds both, which keeps index and
    // folders in step.
    CV_ASSIGN_OR_RETURN(Statement fts,
                        conn.prepare_cached("DELETE FROM messages_fts_v3 WHERE rowid IN (SELECT "
                                            "rowid FROM messages WHERE folder_id = ?1)"));
    CV_RETURN_IF_ERROR(fts.bind_text(1, folder_id).run());
    CV_ASSIGN_OR_RETURN(Statement del, conn.prepare_cached("DELETE FROM folders WHERE id = ?1"));
    CV_RETURN_IF_ERROR(del.bind_text(1, folder_id).run());
    CV_RETURN_IF_ERROR(tx.commit());
    removed_any = true;
    return ok_status();
  });
  if (!removed.ok()) return removed;
  if (!removed_any) return ok_status();
  // Reached only after a committed removal; a folder that was already gone leaves the counter
  // alone.
  db.change_counter.fetch_add(1);
  const bool encrypted = db.encryption_enabled.load();
  // No row points at these files any more: one left behind costs space, never shows.
  for (const std::string& path : blobs) (void)storage::remove_blob_file(db.blob_dir, path, encrypted);
  return ok_status();
}

}  // namespace

std::optional<MailboxClass> classify_mailbox(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  MailboxClass out;
  out.remote_id = std::string(unicode::trim_whitespace(id->get_ref<const std::string&>()));
  if (out.remote_id.empty()) return std::nullopt;

  auto name = entry.find("name");
  // The fallback "Ordner" matches none of the name rules below, so without a known role such an
  // entry becomes a custom folder.
  const std::string received =
      name != entry.end() && name->is_string() ? name->get<std::string>() : std::string("Ordner");
  // Trimmed and lower-cased for comparison only; the display name keeps the received spelling.
  const std::string key = unicode::to_lower(unicode::trim_whitespace(received));
  std::optional<std::string> role;
  // A null role stays unset here, and the name then decides.
  if (auto r = entry.find("role"); r != entry.end() && r->is_string()) {
    role = unicode::to_lower(r->get_ref<const std::string&>());
  }
  if (auto p = entry.find("parentId"); p != entry.end() && p->is_string()) {
    std::string parent(unicode::trim_whitespace(p->get_ref<const std::string&>()));
    // A mailbox naming itself as parent, in whatever ASCII case, is stored without one, so no
    // folder becomes its own parent.
    if (!parent.empty() && !ascii::iequals(parent, out.remote_id)) out.parent_remote_id = parent;
  }

  out.name = received;
  if (role) {
    for (const RoleRow& row : kRoles) {
      if (*role != row.role) continue;
      out.special_use = std::string(row.special_use);
      out.sort_order = row.sort_order;
      // Only a standard name is translated: role "sent" with "Sent Items" gives the key "sent
      // items" and the name "Gesendet", while "Kundenpost" with the same role keeps its name. Both
      // get sort order 3.
      for (std::string_view standard : row.standard_names) {
        if (!standard.empty() && key == standard) out.name = std::string(row.german_name);
      }
      return out;
    }
  }
  // The first matching rule wins, so "Sent archive" becomes a sent folder. "Inbox 2" is not an
  // exact match and ends as custom.
  if (key == "inbox") {
    out.special_use = "inbox";
    out.sort_order = 1;
    out.name = "Posteingang";
  } else if (contains_any(key, {"sent", "gesendet"})) {
    out.special_use = "sent";
    out.sort_order = 3;
  } else if (contains_any(key, {"draft", "entw"})) {
    out.special_use = "drafts";
    out.sort_order = 2;
  } else if (contains_any(key, {"archive", "archiv"})) {
    out.special_use = "archive";
    out.sort_order = 4;
  } else if (contains_any(key, {"junk", "spam"})) {
    out.special_use = "junk";
    out.sort_order = 5;
  } else if (contains_any(key, {"trash", "papierkorb", "deleted"})) {
    out.special_use = "trash";
    out.sort_order = 6;
  } else {
    out.special_use = "custom";
    out.sort_order = 50;
  }
  return out;
}

// The result also holds folders that exist only locally. After a failed listing it is empty, and
// as `previous` in remove_vanished_folders an empty map removes nothing.
MailboxFolderMap stored_mailbox_folders(storage::DbState& db, const std::string& account_id) {
  MailboxFolderMap out;
  Result<std::vector<mail::MailFolder>> folders = mail::list_folders_with_counts(db, account_id);
  if (!folders.ok()) return out;
  for (const mail::MailFolder& f : *folders) out[f.remote_id] = MailboxFolder{f.id, f.special_use};
  return out;
}

Result<MailboxFolderMap> sync_jmap_mailboxes(storage::DbState& db, const std::string& account_id,
                                             const json& list) {
  MailboxFolderMap out;
  // Anything but an array yields an empty map with success, so a caller that must tell this from
  // an account without mailboxes has to check the list itself.
  if (!list.is_array()) return out;
  for (const json& entry : list) {
    std::optional<MailboxClass> c = classify_mailbox(entry);
    if (!c) continue;
    CV_ASSIGN_OR_RETURN(std::string folder_id,
                        mail::upsert_folder(db, account_id, c->remote_id, c->name, c->special_use,
                                            c->sort_order, c->parent_remote_id));
    out[c->remote_id] = MailboxFolder{std::move(folder_id), c->special_use};
  }
  return out;
}

std::string listed_mailboxes_key(std::string_view account_id) {
  return "jmap_mailbox_ids:" + std::string(account_id);
}

std::optional<std::set<std::string>> load_listed_mailboxes(storage::DbState& db,
                                                           const std::string& account_id) {
  Result<std::optional<std::string>> text = storage::get_setting(db, listed_mailboxes_key(account_id));
  // A read error and a missing value are treated alike: without a known earlier list, no folder
  // may be removed.
  if (!text.ok() || !text->has_value()) return std::nullopt;
  Result<json> parsed = corvane::json::parse_strict(**text);
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const json& id : *parsed) {
    if (id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

void store_listed_mailboxes(storage::DbState& db, const std::string& account_id,
                            const MailboxFolderMap& listed) {
  json ids = json::array();
  for (const auto& [id, folder] : listed) ids.push_back(id);
  // When the write fails, the older set stays in force. A mailbox first listed in this run is then
  // missing from it, and its folder is not removed until a later store has included it.
  Status stored = storage::put_setting(db, listed_mailboxes_key(account_id), ids.dump());
  if (!stored.ok()) spdlog::warn("could not keep the listed JMAP mailboxes: {}", stored.error().text());
}

MailboxFolderMap remove_vanished_folders(storage::DbState& db, const std::string& account_id,
                                         const MailboxFolderMap& previous,
                                         const MailboxFolderMap& current,
                                         const std::optional<std::set<std::string>>& listed_before) {
  MailboxFolderMap kept;
  if (!listed_before) return kept;
  for (const auto& [remote_id, folder] : previous) {
    // With previous {a, b, local}, current {a} and listed_before {a, b}, only b is removed: a is
    // still listed, and local never came from the server.
    if (current.count(remote_id) || !listed_before->count(remote_id)) continue;
    Status removed = remove_folder(db, account_id, remote_id);
    if (!removed.ok()) {
      spdlog::warn("the folder of a vanished JMAP mailbox stays until the next sync: {}",
                   removed.error().text());
      // If this id were missing from the next stored set, the check above would skip the folder in
      // later runs and it would stay. One failure does not stop the remaining removals.
      kept.emplace(remote_id, folder);
    }
  }
  return kept;
}

std::optional<MailboxFolder> pick_email_folder(const json& mailbox_ids,
                                               const MailboxFolderMap& folders) {
  if (!mailbox_ids.is_object()) return std::nullopt;
  std::optional<MailboxFolder> kept;
  // nlohmann::json keeps object members in ascending byte order of their keys.
  for (auto it = mailbox_ids.begin(); it != mailbox_ids.end(); ++it) {
    // The type is tested first because get<bool>() throws on a value that is not a boolean.
    if (!it.value().is_boolean() || !it.value().get<bool>()) continue;
    auto known = folders.find(it.key());
    if (known == folders.end()) continue;
    // A lower priority number is better. The comparison is strict, so on a tie the folder found
    // first, with the smaller id, stays chosen.
    if (!kept || net::jmap::folder_priority(known->second.special_use) <
                     net::jmap::folder_priority(kept->special_use)) {
      kept = known->second;
    }
  }
  return kept;
}

}  // namespace corvane::sync
