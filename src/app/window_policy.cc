/*
 * Decides what a window may do, from its label and, for single messages, from the context stored
 * under that label. The label guards compare text only and take the language of a refusal from the
 * cache or the environment. The message guards also look into WindowContexts, so a reader or
 * compose window gets at its message only after its context has been inserted. The last functions
 * lead from a window to its message and account, and from an attachment to its message.
 */
#include "app/window_policy.h"

#include <chrono>

#include "core/mutex.h"
#include "mail/folders.h"
#include "storage/sqlite.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

// The label guards must not read the database: the cache, else the environment.
bool cached_language_is_german() {
  // 1 is German and 2 is not; any other value means the cache holds no answer yet, and the
  // environment's locale decides.
  switch (storage::ui_language_cache()) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return storage::env_locale_is_german();
  }
}

// Reduces a two-language error to one text. The caller passes the language because the guards find
// it differently: the label guards from the cache, the others through the database state.
Error in_language(const Error& pair, bool german) { return Error::message(pair.text(german)); }

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of the string, so a label shorter than the prefix simply compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

Error reader_context_error() {
  return Error::localized("Kein gültiger Nachrichten-Kontext für dieses Lese-Fenster.",
                          "No valid message context for this reader window.");
}

}  // namespace

void WindowContexts::insert(const std::string& label, WindowContext context) {
  MutexLock lock(mu_);
  // A second insert under the same label replaces the first context.
  map_.insert_or_assign(label, std::move(context));
}

void WindowContexts::remove(const std::string& label) {
  MutexLock lock(mu_);
  map_.erase(label);
}

void WindowContexts::clear() {
  MutexLock lock(mu_);
  map_.clear();
}

// Returns a copy, so the caller can go on using the context after the mutex is released, even
// while another thread replaces or removes the entry.
std::optional<WindowContext> WindowContexts::find(const std::string& label) const {
  MutexLock lock(mu_);
  auto it = map_.find(label);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::size_t WindowContexts::size() const {
  MutexLock lock(mu_);
  return map_.size();
}

// The main label must match in full. The other kinds match by prefix, so several windows of one
// kind can each have a label of their own.
bool is_main_label(std::string_view label) { return label == kMainLabel; }
bool is_compose_label(std::string_view label) { return starts_with(label, kComposePrefix); }
bool is_reader_label(std::string_view label) { return starts_with(label, kReaderPrefix); }
bool is_meeting_label(std::string_view label) { return starts_with(label, kMeetingPrefix); }

Error restricted_window_error() {
  return Error::localized("Unzulässiger Aufruf aus einem eingeschränkten Fenster.",
                          "Disallowed call from a restricted window.", ErrorKind::kRefused);
}

Error external_window_error() {
  return Error::localized("Unzulässiger Aufruf aus einem externen Fenster.",
                          "Disallowed call from an external window.", ErrorKind::kRefused);
}

Error vault_locked_error() {
  return Error::localized("Tresor ist gesperrt. Bitte zuerst entsperren.",
                          "Vault is locked. Please unlock first.", ErrorKind::kRefused);
}

Error message_access_error() {
  return Error::localized("Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.",
                          "Access to this message is not allowed in this window.",
                          ErrorKind::kRefused);
}

Status require_main_window(std::string_view label) {
  if (is_main_label(label)) return ok_status();
  return in_language(restricted_window_error(), cached_language_is_german());
}

Status require_main_or_compose_window(std::string_view label) {
  if (is_main_label(label) || is_compose_label(label)) return ok_status();
  return in_language(restricted_window_error(), cached_language_is_german());
}

Status require_app_window(std::string_view label) {
  // Meeting labels have a predicate of their own but are not on this list.
  if (is_main_label(label) || is_compose_label(label) || is_reader_label(label)) {
    return ok_status();
  }
  return in_language(external_window_error(), cached_language_is_german());
}

Status require_unlocked(storage::DbState& db, std::atomic<std::uint64_t>& last_user_activity,
                        const runtime::Clock& clock) {
  if (db.locked.load(std::memory_order_relaxed)) {
    return in_language(vault_locked_error(), storage::is_german_ui(db));
  }
  // Reached only when unlocked, so a call refused by the lock does not count as user activity.
  // Relaxed order is enough for a lone timestamp that publishes no other data.
  last_user_activity.store(runtime::wall_seconds(clock), std::memory_order_relaxed);
  return ok_status();
}

Status check_window_message_access(std::string_view label, storage::DbState& db,
                                   const WindowContexts& contexts,
                                   std::string_view message_id) {
  // The main window may read every message and needs no context.
  if (is_main_label(label)) return ok_status();
  // The language may take the database lock; decide it before the map is locked.
  bool german = storage::is_german_ui(db);
  std::optional<WindowContext> context = contexts.find(std::string(label));
  if (context) {
    // A reader may access only the message it shows, a compose window only the one it replies to.
    // A reader opened for "m1" that asks for "m2" falls through to the error, as does a compose
    // window without a reply.
    if (const auto* reader = std::get_if<ReaderContext>(&*context)) {
      if (reader->message_id == message_id) return ok_status();
    } else if (const auto* compose = std::get_if<ComposeContext>(&*context)) {
      if (compose->reply_to && *compose->reply_to == message_id) return ok_status();
    }
  }
  // A missing context, a context of another kind and a different id all end in the same error, so
  // the answer does not tell them apart.
  return in_language(message_access_error(), german);
}

Status require_main_or_reader_access(std::string_view label, storage::DbState& db,
                                     const WindowContexts& contexts,
                                     std::string_view message_id) {
  if (is_main_label(label)) return ok_status();
  // Stricter than check_window_message_access: a compose window is refused here even for the
  // message it replies to.
  if (is_reader_label(label)) {
    return check_window_message_access(label, db, contexts, message_id);
  }
  return in_language(restricted_window_error(), storage::is_german_ui(db));
}

Result<std::optional<std::string>> reader_window_message_id(std::string_view label,
                                                            storage::DbState& db,
                                                            const WindowContexts& contexts) {
  // Three outcomes to keep apart: an empty success for a label that is not a reader's, the id for
  // a reader with its context, and an error for a reader label without one.
  if (!is_reader_label(label)) return std::optional<std::string>();
  bool german = storage::is_german_ui(db);
  std::optional<WindowContext> context = contexts.find(std::string(label));
  if (context) {
    if (const auto* reader = std::get_if<ReaderContext>(&*context)) {
      return std::optional<std::string>(reader->message_id);
    }
  }
  return in_language(reader_context_error(), german);
}

Result<ReaderWindowAccount> reader_window_account(std::string_view label,
                                                  storage::DbState& db,
                                                  const WindowContexts& contexts) {
  bool german = storage::is_german_ui(db);
  CV_ASSIGN_OR_RETURN(std::optional<std::string> message_id,
                      reader_window_message_id(label, db, contexts));
  // The empty success of reader_window_message_id means "not a reader window"; here, where an
  // account is required, it becomes an error.
  if (!message_id) {
    return in_language(Error::localized("Kein Lese-Fenster.", "Not a reader window."), german);
  }
  using Found = std::optional<std::pair<std::string, std::string>>;
  // The alias Found is needed because the preprocessor would split the macro's arguments at the
  // comma inside the pair type.
  CV_ASSIGN_OR_RETURN(Found found, mail::find_message_account_and_uid(db, *message_id));
  // The context can outlive its message, so an id taken from an open window may no longer be in
  // the database.
  if (!found) {
    return in_language(Error::localized("Nachricht nicht gefunden.", "Message not found."),
                       german);
  }
  return ReaderWindowAccount{std::move(*message_id), std::move(found->first),
                             std::move(found->second)};
}

Result<std::optional<std::string>> find_attachment_message_id(storage::DbState& db,
                                                              std::string_view attachment_id) {
  return db.with_connection(
      [&](storage::Connection& conn) -> Result<std::optional<std::string>> {
        CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                            conn.prepare("SELECT message_id FROM attachments WHERE id = ?1"));
        // Bound as a parameter, the id is compared as a value and never parsed as SQL.
        stmt.bind_text(1, attachment_id);
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        // No row is an empty success, so the caller can tell an unknown attachment from a failed
        // query.
        if (!row) return std::optional<std::string>();
        // The text is copied into a string because SQLite keeps column memory valid only until the
        // statement steps again or is finalized, and the statement ends with this lambda.
        return std::optional<std::string>(std::string(stmt.column_text(0)));
      });
}

}  // namespace corvane::app
