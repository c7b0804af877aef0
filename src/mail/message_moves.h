// Moving a message into another folder of its account, and snoozing.
//
// A move is made locally first, then the server is asked and the command waits: a refusal
// undoes the local move and fails with "Server-Verschieben fehlgeschlagen: {}" / "Server
// move failed: {}". For IMAP accounts the moved row carries the provisional uid
// "local-moving-{id}" (set with the folder in one statement, so it never meets a row of
// the target that has the same UID number) until the server's answer gives the new UID:
// from COPYUID, else looked up by Message-ID in the target, else the row goes and the next
// synchronisation brings the message back. The pending move is recorded in kv_settings in
// the same transaction, so that recover_interrupted_moves can put a row whose program died
// mid-move back where its UID is valid. A move made while offline mode is on, or while
// other changes of the account wait in the queue of changes (mail/change_queue.h), is not
// sent now: it joins the queue instead (its entry replaces the pending record in one
// transaction), the command answers null, and the queue's sender moves the message on the
// server later, settles the row's UID as above, or undoes the move when the server
// refuses it. A row moved again while its move still waits changes the queued move's
// target (or drops it when the row is back where it came from). A move and the queue's
// sender of the same account never run at once.
//
// Snoozing is local only. Messages of IMAP accounts stay in their folder while snoozed
// (moving them would need a server move); others go to the account's archive folder.
// Either way the folder lists leave them out until they wake up; the wake-up's unread
// mark is written back to the server like a flag change.
// Thread-safe; every function blocks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/write_back.h"

namespace corvane::mail {

inline constexpr const char* kMovingUidPrefix = "local-moving-";
inline constexpr const char* kPendingMoveKeyPrefix = "imap_pending_move:";

// move_message_special: into the account's folder of that special use, created locally
// (named by the UI language) when missing for "inbox", "archive", "trash" and "junk";
// any other special use without a folder fails with "Zielordner nicht gefunden" /
// "Target folder not found". Answers null.
Result<nlohmann::ordered_json> move_message_special_command(const MailServices& services,
                                                            const std::string& message_id,
                                                            const std::string& special_use,
                                                            bool german);
// move_message_to_folder: into the folder with that id, which must be of the same account.
Result<nlohmann::ordered_json> move_message_to_folder_command(const MailServices& services,
                                                              const std::string& message_id,
                                                              const std::string& folder_id,
                                                              bool german);

inline constexpr const char* kMoveCheckKeyPrefix = "imap_move_check:";

// Puts every row left with a provisional uid by an interrupted move back into its source
// folder with its original uid (or removes it when that place is taken meanwhile), and
// forgets the pending moves. Returns how many rows it put back or removed.
//
// Whether the server made the move before the program died is not known here, so each row
// put back gets a check record ("imap_move_check:{id}"): the next synchronisation of the
// source folder keeps the row when the server still has that UID there, and removes it
// otherwise (the move did happen, and the target folder's copy is the one that stays).
Result<int> recover_interrupted_moves(storage::DbState& db);

// The rows of `folder_id` an interrupted move put back, with the UID each must still have
// on the server.
struct MoveCheck {
  std::string message_id;
  std::string uid;
};
Result<std::vector<MoveCheck>> load_move_checks(storage::DbState& db, const std::string& folder_id);

// Settles one check: with `on_server` false the row goes, when it still is where the check
// put it; the check record goes either way.
Status settle_move_check(storage::DbState& db, const std::string& folder_id,
                         const MoveCheck& check, bool on_server);

// snooze_message / unsnooze_message: answer null; list_snoozed_messages: the entries of
// the scope (all, or one reader window's message) after releasing the due ones.
Result<nlohmann::ordered_json> snooze_message_command(const MailServices& services,
                                                      const std::string& message_id,
                                                      const std::string& until_utc);
Result<nlohmann::ordered_json> unsnooze_message_command(const MailServices& services,
                                                        const std::string& message_id);
Result<nlohmann::ordered_json> list_snoozed_messages_command(
    const MailServices& services, const std::optional<std::string>& only_message_id);

}  // namespace corvane::mail
