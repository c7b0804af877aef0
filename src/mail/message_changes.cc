/*
 * Applies flag, deletion and label changes to the local store and prepares the matching change for
 * the message's server. The three commands share one path: a single blocking job looks up where
 * the message lives, writes the store and queues a QueuedChange; after the job they announce the
 * change and, if something was queued, start that account's sender. A message without a usable
 * server address ends after the store write. The JMAP senders take a patch of keyword paths, built
 * here from flags or from encoded labels, to one shared Email/set routine.
 */
#include "mail/message_changes.h"

#include <algorithm>
#include <memory>
#include <set>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "core/ascii.h"
#include "core/json.h"
#include "core/unicode.h"
#include "mail/change_queue.h"
#include "mail/folders.h"
#include "mail/message_moves.h"
#include "mail/snooze.h"
#include "mail/store.h"
#include "runtime/executor.h"
#include "net/imap/messages.h"
#include "net/jmap/jmap_email_set.h"
#include "net/jmap/jmap_session.h"

namespace corvane::mail {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using storage::Connection;

// One Email/set update of one e-mail with `patch` under `call_id`: refused entries end it,
// a clean answer advances the stored Email state.
Status update_jmap_email(const MailServices& services, const accounts::Account& account,
                         std::string_view password, const std::string& email_id,
                         const json& patch, std::string_view call_id, std::stop_token stop) {
  // The stop token travels inside `ref`, so it covers both the session lookup and the update
  // below.
  const net::AccountRef ref = account_ref(account, std::move(stop));
  CV_ASSIGN_OR_RETURN(net::jmap::JmapSession session,
                      net::jmap::get_jmap_session(*services.sessions, ref, password));
  (void)session;  // only its failure matters: send_email_set finds the session in the pool
  // A patch is empty when both flags are absent or when a label change had no labels before and
  // has none after. It succeeds without an Email/set call, but only after the session lookup, so a
  // session failure still reaches the caller.
  if (patch.empty()) return ok_status();
  CV_ASSIGN_OR_RETURN(json responses,
                      net::jmap::send_email_set(*services.sessions, ref, password,
                                           json{{"update", json{{email_id, patch}}}}, call_id));
  // Must stay ahead of the advance: with a refused entry the function returns here, and the stored
  // Email state does not move on for a change the server did not make.
  CV_RETURN_IF_ERROR(net::jmap::check_email_set_response(responses, call_id));
  // The advance swallows its own failures: a state not advanced only costs the next
  // synchronisation a longer look.
  runtime::run_blocking([db = services.db, &account, &responses, call_id] {
    advance_email_state(*db, account.id, responses, call_id);
  }).ok();
  return ok_status();
}

// Keywords that already mean something to mail servers. Both keyword builders ask here, so that a
// user's label "$Seen" becomes "$label_$Seen" and does not mark the message as read.
bool is_system_keyword(std::string_view keyword) {
  for (std::string_view system : {"$seen", "$flagged", "$answered", "$draft", "$forwarded",
                                  "$junk", "$notjunk", "$phishing"}) {
    if (ascii::iequals(keyword, system)) return true;
  }
  return false;
}

// What replace_message_labels found besides writing: `previous` is the label list before the
// replacement, which label_keyword_patch needs to know what to remove; `account_and_uid` stays
// empty when its lookup fails.
struct LabelJobResult {
  std::vector<std::string> previous;
  std::optional<std::pair<std::string, std::string>> account_and_uid;
};

// Reads labels_json leniently. Text that does not parse or is no array gives an empty list, and a
// single item that is no string discards the whole list: ["a", 1] gives nothing, not "a". The
// caller then sees no previous labels and removes no keywords for them.
std::vector<std::string> parse_label_list(std::string_view text) {
  std::vector<std::string> out;
  Result<json> parsed = corvane::json::parse_strict(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const json& item : *parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Labels are held twice, as a JSON list in the message row and as rows of message_labels; this
// replaces both and returns the old list, which therefore has to be read before the update
// overwrites it.
Result<LabelJobResult> replace_message_labels(storage::DbState& db, const std::string& message_id,
                                              const std::vector<std::string>& labels) {
  LabelJobResult result;
  CV_ASSIGN_OR_RETURN(result.previous,
                      db.with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
                        CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                                            conn.prepare_cached(
                                                "SELECT labels_json FROM messages WHERE id = ?1"));
                        stmt.bind_text(1, message_id);
                        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
                        // An unknown message is no error at this point. The update and the delete
                        // below then match no row, so with an empty label list the whole call
                        // succeeds without changing anything; with labels it is the insert that
                        // fails.
                        if (!row) return std::vector<std::string>();
                        return parse_label_list(stmt.column_text(0));
                      }));
  auto found = find_message_account_and_uid(db, message_id);
  if (found.ok()) result.account_and_uid = std::move(*found);
  // Normalized once for both places, so the JSON list and the rows hold the same texts.
  const std::vector<std::string> normalized = normalize_labels(labels);
  const std::string text = json(normalized).dump();
  Status written = db.with_connection([&](Connection& conn) -> Status {
    // Every failure below returns before the commit, so the JSON list and the label rows do not
    // drift apart.
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    {
      CV_ASSIGN_OR_RETURN(storage::Statement update,
                          conn.prepare_cached("UPDATE messages SET labels_json = ?2 WHERE id = ?1"));
      update.bind_text(1, message_id).bind_text(2, text);
      CV_RETURN_IF_ERROR(update.run());
    }
    {
      CV_ASSIGN_OR_RETURN(storage::Statement clear,
                          conn.prepare_cached("DELETE FROM message_labels WHERE message_id = ?1"));
      clear.bind_text(1, message_id);
      CV_RETURN_IF_ERROR(clear.run());
    }
    for (const std::string& label : normalized) {
      // OR IGNORE passes over a row that is already there, but in SQLite it does not cover foreign
      // keys: a label for an unknown message still fails.
      CV_ASSIGN_OR_RETURN(storage::Statement insert,
                          conn.prepare_cached("INSERT OR IGNORE INTO message_labels (message_id, "
                                              "label) VALUES (?1, ?2)"));
      insert.bind_text(1, message_id).bind_text(2, label);
      CV_RETURN_IF_ERROR(insert.run());
    }
    return tx.commit();
  });
  CV_RETURN_IF_ERROR(written);
  // Counted only after the commit, so that a failed write does not pass for a change.
  db.change_counter.fetch_add(1);
  return result;
}

}  // namespace

// The inner join means that a message whose folder row is missing is reported like an unknown one,
// with an empty optional; an error stands only for a failed query.
Result<std::optional<MessageLocation>> find_message_location(storage::DbState& db,
                                                             const std::string& message_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<MessageLocation>> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT m.account_id, m.folder_id, f.remote_id, "
                                            "m.remote_uid FROM messages m "
                                            "JOIN folders f ON f.id = m.folder_id "
                                            "WHERE m.id = ?1"));
    stmt.bind_text(1, message_id);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<MessageLocation>();
    // Copied into strings of their own, because SQLite's column text does not outlive the
    // statement's next step or reset.
    return std::optional<MessageLocation>(
        MessageLocation{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                        std::string(stmt.column_text(2)), std::string(stmt.column_text(3))});
  });
}

namespace {

// Whether the message has an address on its server that a queued change can name: a
// server UID, or the provisional uid of a move on its way (queued or awaited), whose
// settling gives the later entries the UID it gets. An entry whose move left it without
// one is dropped unsent.
bool server_addressable(const std::string& message_id, const MessageLocation& location) {
  // The provisional uid has to carry this message's own id: the prefix followed by another id does
  // not count.
  return !is_local_remote_id(location.remote_uid) ||
         location.remote_uid == kMovingUidPrefix + message_id;
}

// Fills in what the kinds of change share, with the address as it is at this moment. The caller
// adds the rest: `seen` and `flagged` for flags, `keywords` for labels, nothing for a deletion.
QueuedChange change_at(const std::string& message_id, const MessageLocation& location,
                       QueuedChangeKind kind) {
  QueuedChange c;
  c.account_id = location.account_id;
  c.message_id = message_id;
  c.kind = kind;
  c.folder_id = location.folder_id;
  c.folder_remote_id = location.folder_remote_id;
  c.remote_uid = location.remote_uid;
  return c;
}

}  // namespace

Status send_jmap_flags(const MailServices& services, const accounts::Account& account,
                       std::string_view password, const std::string& email_id,
                       std::optional<bool> seen, std::optional<bool> flagged,
                       std::stop_token stop) {
  json patch = json::object();
  // In a JMAP patch null removes a keyword, and true is the only value a present one may have.
  // Marking as unread therefore sends "keywords/$seen": null, not false; an absent flag adds no
  // key and stays untouched on the server.
  if (seen) patch["keywords/$seen"] = *seen ? json(true) : json(nullptr);
  if (flagged) patch["keywords/$flagged"] = *flagged ? json(true) : json(nullptr);
  return update_jmap_email(services, account, password, email_id, patch, "u0", std::move(stop));
}

Result<ojson> set_message_flags_command(const MailServices& services,
                                        const std::string& message_id, std::optional<bool> read,
                                        std::optional<bool> flagged) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> account_id,
                      runtime::run_blocking([db = services.db, &message_id, read,
                                             flagged]() -> Result<std::optional<std::string>> {
                        // The result is judged only after the flags are written: a failed lookup,
                        // an unknown message or one without a server address keeps the change
                        // local and does not fail the command.
                        auto location = find_message_location(*db, message_id);
                        CV_RETURN_IF_ERROR(set_message_flag(*db, message_id, read, flagged));
                        if (read || flagged) db->change_counter.fetch_add(1);
                        if (!location.ok() || !*location ||
                            !server_addressable(message_id, **location)) {
                          return std::optional<std::string>();
                        }
                        QueuedChange c = change_at(message_id, **location, QueuedChangeKind::kFlags);
                        c.seen = read;
                        c.flagged = flagged;
                        CV_RETURN_IF_ERROR(enqueue_change(*db, c));
                        return std::optional<std::string>(c.account_id);
                      }));
  announce_mail_change(services, true);
  // Started after the job has returned, when the entry is already in the queue.
  if (account_id) start_change_sender(services, *account_id);
  return ojson(nullptr);
}

// Works through the messages on the calling thread. One that cannot be located or queued is
// skipped, and the others still go out.
void write_back_wake_ups(const MailServices& services, const std::vector<std::string>& message_ids) {
  // A set, so that an account with several woken messages has its sender started once, after the
  // loop has queued them.
  std::set<std::string> accounts;
  for (const std::string& id : message_ids) {
    auto location = find_message_location(*services.db, id);
    if (!location.ok() || !*location || !server_addressable(id, **location)) {
      continue;
    }
    QueuedChange c = change_at(id, **location, QueuedChangeKind::kFlags);
    // `flagged` stays absent, so the server's flagged mark is not touched.
    c.seen = false;
    if (Status queued = enqueue_change(*services.db, c); !queued.ok()) {
      spdlog::warn("the unread mark of a woken message was not queued for the server: {}",
                   queued.error().text());
      continue;
    }
    accounts.insert(c.account_id);
  }
  for (const std::string& account_id : accounts) start_change_sender(services, account_id);
}

Result<ojson> delete_message_command(const MailServices& services,
                                     const std::string& message_id) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> account_id,
                      runtime::run_blocking([db = services.db,
                                             &message_id]() -> Result<std::optional<std::string>> {
                        // The address and the queue entry must be taken before
                        // delete_local_message: afterwards the row that find_message_location
                        // reads is gone.
                        auto location = find_message_location(*db, message_id);
                        std::optional<QueuedChange> change;
                        if (location.ok() && *location &&
                            server_addressable(message_id, **location)) {
                          change = change_at(message_id, **location, QueuedChangeKind::kDelete);
                        }
                        // A failure here returns before anything is queued, so the server's copy
                        // is not deleted while the local one remains.
                        CV_RETURN_IF_ERROR(delete_local_message(*db, message_id));
                        if (!change) return std::optional<std::string>();
                        CV_RETURN_IF_ERROR(enqueue_change(*db, *change));
                        return std::optional<std::string>(change->account_id);
                      }));
  announce_mail_change(services, true);
  if (account_id) start_change_sender(services, *account_id);
  return ojson(nullptr);
}

// The limit counts bytes, not characters, and a longer label is dropped, not shortened: 33 times
// "ä" is 66 bytes in UTF-8 and disappears. "Work", " work ", "Home" becomes "Work", "Home", since
// the first spelling wins.
std::vector<std::string> normalize_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& label : labels) {
    std::string_view trimmed = unicode::trim_whitespace(label);
    if (trimmed.empty() || trimmed.size() > 64) continue;
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const std::string& kept) { return ascii::iequals(kept, trimmed); });
    if (!seen) out.emplace_back(trimmed);
  }
  return out;
}

namespace {

// "_" must stay out of this set because it opens an escape, and "/" and "~" because they have a
// meaning in the patch path "keywords/...". Bytes from 0x80 on match no range, whether char is
// signed or not, and so get escaped.
bool kept_in_keyword(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '$' || c == '-' || c == '.';
}

// The -1 for anything else is what keyword_to_label tests to recognise a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> label_to_keyword(std::string_view label) {
  // Labels that went through normalize_labels have at most 64 bytes, so the cut matters only for
  // other input.
  const std::string_view trimmed = unicode::trim_whitespace(label).substr(0, 64);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '$' && !is_system_keyword(trimmed) &&
      std::all_of(trimmed.begin(), trimmed.end(), kept_in_keyword)) {
    return std::string(trimmed);
  }
  std::string keyword = "$label_";
  for (char c : trimmed) {
    if (kept_in_keyword(c)) {
      keyword.push_back(c);
    } else {
      // Without the cast a signed char would format the byte C3 as a negative number. "a_b c"
      // comes out as "$label_a_5Fb_20c".
      keyword += fmt::format("_{:02X}", static_cast<unsigned char>(c));
    }
  }
  return keyword;
}

// This form loses characters: "Ärger" and "rger" both give "$label_rger". It is therefore used
// here only to remove keywords, not to set them. A label with no kept character, such as "***",
// has none.
std::optional<std::string> legacy_label_keyword(std::string_view label) {
  std::string kept;
  for (char c : unicode::trim_whitespace(label)) {
    if (kept.size() == 64) break;
    if (kept_in_keyword(c) || c == '_') kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.front() == '$' && !is_system_keyword(kept)) return kept;
  return "$label_" + kept;
}

// Decodes all or nothing: the first character that fits neither a kept one nor a whole escape
// returns the input unchanged, never a half-decoded label.
std::string keyword_to_label(std::string_view encoded) {
  std::string label;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (kept_in_keyword(c)) {
      label.push_back(c);
      continue;
    }
    // The bound makes sure both digits exist before either is read; `low` is looked at only when
    // `high` is a digit. In "_C3_84rger" the escapes give 12 * 16 + 3 = 195 and 8 * 16 + 4 = 132,
    // the two UTF-8 bytes of "Ä".
    const int high = c == '_' && i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(encoded[i + 2]) : -1;
    if (low < 0) return std::string(encoded);
    label.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // A text that was never encoded can still contain something like an escape: "a_FFb" decodes to
  // the byte FF, which is not UTF-8, so the text itself is the label.
  if (!unicode::is_valid_utf8(label)) return std::string(encoded);
  return label;
}

// Removals come first so that additions win where both name the same key. Going from "Ärger" and
// "rger" to "rger" alone, the legacy keyword of "Ärger" sets "$label_rger" to null, and the second
// loop sets it back to true. For this reason the second loop must also write the labels that did
// not change.
json label_keyword_patch(const std::vector<std::string>& previous,
                         const std::vector<std::string>& labels) {
  json patch = json::object();
  for (const std::string& old_label : previous) {
    if (std::find(labels.begin(), labels.end(), old_label) != labels.end()) continue;
    if (auto keyword = label_to_keyword(old_label)) patch["keywords/" + *keyword] = nullptr;
    // The keyword an earlier version wrote for it goes too.
    if (auto legacy = legacy_label_keyword(old_label)) patch["keywords/" + *legacy] = nullptr;
  }
  for (const std::string& label : labels) {
    if (auto keyword = label_to_keyword(label)) patch["keywords/" + *keyword] = true;
  }
  return patch;
}

Status send_jmap_keywords(const MailServices& services, const accounts::Account& account,
                          std::string_view password, const std::string& email_id,
                          const json& patch, std::string_view call_id, std::stop_token stop) {
  return update_jmap_email(services, account, password, email_id, patch, call_id, std::move(stop));
}

Result<ojson> set_message_labels_command(const MailServices& services,
                                         const std::string& message_id,
                                         const std::vector<std::string>& labels) {
  CV_ASSIGN_OR_RETURN(
      std::optional<std::string> account_id,
      runtime::run_blocking([db = services.db, &message_id,
                             labels]() -> Result<std::optional<std::string>> {
        auto location = find_message_location(*db, message_id);
        CV_ASSIGN_OR_RETURN(LabelJobResult job, replace_message_labels(*db, message_id, labels));
        if (!job.account_and_uid || !location.ok() || !*location ||
            is_local_remote_id(job.account_and_uid->second)) {
          return std::optional<std::string>();
        }
        // Labels reach only JMAP servers (as keywords); on other kinds they stay local.
        CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account,
                            accounts::load_account(*db, job.account_and_uid->first));
        // An account that no longer exists ends like one of another kind: the labels are stored,
        // nothing is queued and the command succeeds.
        if (!account || (account->kind != accounts::AccountKind::kJmap &&
                         account->kind != accounts::AccountKind::kCorvane)) {
          return std::optional<std::string>();
        }
        QueuedChange c = change_at(message_id, **location, QueuedChangeKind::kLabels);
        c.remote_uid = job.account_and_uid->second;
        // The server gets the labels as they were stored, never the raw input.
        c.keywords = label_keyword_patch(job.previous, normalize_labels(labels));
        CV_RETURN_IF_ERROR(enqueue_change(*db, c));
        return std::optional<std::string>(c.account_id);
      }));
  // False where flags and deletions pass true: a label change leaves the badge count as it was.
  announce_mail_change(services, false);
  if (account_id) start_change_sender(services, *account_id);
  return ojson(nullptr);
}

}  // namespace corvane::mail
