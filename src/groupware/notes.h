// Notes: the record NoteItem (its JSON form and its row of notes), the one write path
// upsert_note, and the commands' work: search, save (written through to our server for
// server accounts) and delete.
//
// Store functions take the shared DbState and hold its slot mutex for their one
// statement; they block and belong on the blocking pool. Failures: the locked-store text
// while no connection is open, else the database's own text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "groupware/remote_stores.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::groupware {

struct NoteItem {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string title;
  std::string body;
  std::string category;
  std::string updated_at_utc;

  friend bool operator==(const NoteItem&, const NoteItem&) = default;
};

// All seven keys in field order (id, accountId, remoteHref, title, body, category,
// updatedAtUtc); an absent remote href as null.
nlohmann::ordered_json note_to_json(const NoteItem& note);
// Every key but remoteHref required; a wrong JSON type fails, naming the key.
[[nodiscard]] Result<NoteItem> note_from_json(const nlohmann::json& object);
[[nodiscard]] Result<NoteItem> note_from_row(const storage::Statement& row);

// Inserts the note or updates the row with its id: a null remote href keeps the stored
// one; account_id is never changed by an update.
[[nodiscard]] Status upsert_note(storage::DbState& db, const NoteItem& note);
[[nodiscard]] Result<std::optional<NoteItem>> load_note(storage::DbState& db, std::string_view id);

// Notes of every account, latest change first. A query, trimmed and with its ASCII
// letters lower-cased (the stored side is folded the same way by the database), filters
// by LIKE '%query%' over title, body and category; "%" and "_" keep their LIKE meaning.
[[nodiscard]] Result<std::vector<NoteItem>> query_notes(storage::DbState& db,
                                                        std::optional<std::string_view> query);

// list_notes: query_notes on the blocking pool, as a JSON array.
[[nodiscard]] Result<nlohmann::ordered_json> list_notes(const GroupwareServices& services,
                                                        std::optional<std::string> query);

// save_note: a blank id gets a new UUID; updatedAtUtc always becomes the current time;
// for a server account the note is first sent to the server (POST without remote href,
// else PUT) and a name the server returns becomes its remote href; a failed or skipped
// server write is dropped. Then upsert_note on the blocking pool. Returns the note.
[[nodiscard]] Result<NoteItem> save_note(const GroupwareServices& services, NoteItem note);

// delete_note: a stored note with a remote href of a server account is deleted on the
// server first (best effort); then the row goes. An unknown id succeeds.
[[nodiscard]] Status delete_note(const GroupwareServices& services, std::string_view id);

}  // namespace corvane::groupware
