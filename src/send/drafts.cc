/*
 * Saves drafts and removes the ones they replace. For a corvane account that is online, save_draft
 * first offers the draft to the server; the local store follows in any case and alone decides
 * whether the call succeeds. The remote uid ties the two copies together, and one that begins with
 * "local-" marks a draft without a server copy. What the message row cannot hold goes into a side
 * record in the settings, keyed by the local message id. The new draft is stored before the old
 * one is dropped, so a failed save leaves the old one in place.
 */
#include "send/drafts.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"
#include "mail/attachment_files.h"
#include "mail/folders.h"
#include "mail/message_detail.h"
#include "mail/outgoing/build_message.h"
#include "send/outbox_store.h"
#include "mail/store.h"
#include "mail/write_back.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "net/imap/messages.h"
#include "net/imap/pool.h"
#include "send/send_support.h"
#include "net/server_api/server_request.h"

namespace corvane::send {
namespace {

using accounts::Account;
using accounts::AccountKind;


// Writing, reading and deleting a side record must agree on the key, so all of them build it here.
// The id is the local one of the stored message, not its Message-ID header.
std::string extras_key(std::string_view message_id) {
  return "draft_extras:" + std::string(message_id);
}




// True for an empty text, so the caller checks the length first. The cast matters: isxdigit is
// undefined for a negative char, which a byte of 0x80 or above can be.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Takes four spellings: 32 hex digits, the hyphenated form of 36 characters, and that form after
// "urn:uuid:" (45 characters) or within braces (38). Hex digits may be in either case.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  // Both wrappers are cut off here, so one length check and one loop serve the hyphenated
  // spellings: 45 - 9 = 36 and 38 - 2 = 36.
  if (s.rfind("urn:uuid:", 0) == 0) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8 + 1 + 4 = 13, 18 and 23.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The side record of a draft: what the message row cannot hold.
struct DraftExtras {
  std::vector<std::string> bcc;
  std::optional<send::MailCryptoSendOptions> crypto;
  std::optional<std::string> from_alias;
  // A crypto value with sign and encrypt both false still counts as content, so it is stored and
  // can be told from no value at all.
  bool empty() const { return bcc.empty() && !crypto && !from_alias; }
};

// Reads leniently, field by field: a wrong type leaves that field at its default and the others
// are kept, and entries of bcc that are not strings are skipped. Only a missing or unreadable
// record, or one that is not an object, gives nullopt.
std::optional<DraftExtras> load_extras(storage::DbState& db, std::string_view message_id) {
  Result<std::optional<std::string>> text = storage::get_setting(db, extras_key(message_id));
  if (!text.ok() || !text->has_value()) return std::nullopt;
  Result<nlohmann::json> value = json::parse_strict(**text);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  DraftExtras extras;
  if (auto it = value->find("bcc"); it != value->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) extras.bcc.push_back(e.get<std::string>());
    }
  }
  if (auto it = value->find("crypto"); it != value->end() && !it->is_null()) {
    if (Result<send::MailCryptoSendOptions> o = send::mail_crypto_send_options_from_json(*it); o.ok()) {
      extras.crypto = *o;
    }
  }
  if (auto it = value->find("fromAlias"); it != value->end() && it->is_string()) {
    extras.from_alias = it->get<std::string>();
  }
  return extras;
}

void store_extras(storage::DbState& db, std::string_view message_id, const DraftExtras& extras) {
  // No record is needed for empty extras: draft_extras_json answers a missing one with the same
  // empty values.
  if (extras.empty()) return;
  nlohmann::ordered_json o;
  o["bcc"] = extras.bcc;
  // Goes through the stored text form, so the options' keys and their order are settled in one
  // place. Without options the value is null.
  o["crypto"] = extras.crypto ? nlohmann::ordered_json::parse(send::mail_crypto_send_options_to_text(*extras.crypto))
                              : nlohmann::ordered_json();
  o["fromAlias"] = extras.from_alias ? nlohmann::ordered_json(*extras.from_alias) : nlohmann::ordered_json();
  // The draft itself is already stored when this runs, so a failed write is only logged.
  if (Status s = storage::put_setting(db, extras_key(message_id), json::write_compact(o)); !s.ok()) {
    spdlog::warn("draft side record not stored: {}", s.error().text());
  }
}

// The message goes first. If that fails, the side record must stay, because the draft it belongs
// to is still there.
void drop_local_draft(storage::DbState& db, const std::string& message_id) {
  if (Status s = mail::delete_local_message(db, message_id); !s.ok()) {
    spdlog::warn("replaced draft not removed: {}", s.error().text());
    return;
  }
  // A side record left behind is keyed by a message that is gone: nothing reads it again.
  (void)accounts::delete_setting(db, extras_key(message_id));
}

Result<mail::MailFolder> drafts_folder(storage::DbState& db, const std::string& account_id, bool german) {
  CV_ASSIGN_OR_RETURN(std::optional<mail::MailFolder> found,
                      mail::find_special_folder(db, account_id, "drafts"));
  if (found) return *found;
  // The UI language picks only the display name. The remote id stays "Drafts", so the folder keeps
  // its identity when the language changes.
  CV_ASSIGN_OR_RETURN(std::string id, mail::upsert_folder(db, account_id, "Drafts",
                                                          german ? "Entwürfe" : "Drafts", "drafts",
                                                          2, std::nullopt));
  // Built by hand instead of read back, so only these fields are filled; save_draft_locally needs
  // just the id.
  mail::MailFolder folder;
  folder.id = std::move(id);
  folder.account_id = account_id;
  folder.remote_id = "Drafts";
  folder.special_use = "drafts";
  return folder;
}

// Example: an answer with messageId null and id "x" gives nullopt, because messageId is present
// and decides. save_draft then falls back to a local id.
std::optional<std::string> server_draft_id(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  for (const char* key : {"messageId", "draftMessageId", "id"}) {
    auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return std::nullopt;  // the first key found decides
  }
  return std::nullopt;
}

Result<std::string> save_draft_locally(storage::DbState& db, const runtime::Clock& clock,
                                       const Account& account,
                                       const send::ComposeRequest& request,
                                       const std::string& remote_uid,
                                       const std::optional<std::string>& replaced, bool german) {
  CV_ASSIGN_OR_RETURN(mail::MailFolder folder, drafts_folder(db, account.id, german));
  std::vector<mail::ParsedAttachment> attachments;
  for (const mail::ComposeAttachment& a : request.attachments) {
    Result<std::vector<std::uint8_t>> bytes = base64_decode(unicode::trim_whitespace(a.content_base64));
    if (!bytes.ok()) continue;
    mail::ParsedAttachment part;
    part.file_name = a.file_name;
    part.content_type = a.content_type;
    part.content.assign(bytes->begin(), bytes->end());
    attachments.push_back(std::move(part));
  }
  // This is the Message-ID header, made anew for each save. The id that callers get back is
  // stored.message_id, which the store hands out below.
  const std::string message_id = "<draft-" + new_uuid_v4() + "@" + mail::kOutgoingLocalDomain + ">";
  mail::StoredMessage draft;
  draft.account_id = account.id;
  draft.folder_id = folder.id;
  draft.remote_uid = remote_uid;
  draft.message_id_header = message_id;
  draft.subject = request.subject;
  draft.from_name = account.display_name;
  draft.from_addr = account.email;
  // To and Cc have fields in the row; Bcc does not and travels in the side record.
  draft.to_addrs = send::join_address_entries(request.to);
  draft.cc_addrs = send::join_address_entries(request.cc);
  draft.in_reply_to = request.in_reply_to.value_or(std::string());
  draft.snippet = outgoing_snippet(request.text_body);
  draft.text_body = request.text_body;
  draft.html_body = request.html_body;
  draft.auth_badges = mail::default_auth_badges();
  draft.received_at_utc = now_rfc3339(clock);
  draft.is_read = true;
  // The larger of the two bodies in bytes, without attachments: 200 bytes of text and 900 of HTML
  // give 900.
  draft.size_bytes =
      static_cast<std::int64_t>(std::max(request.text_body.size(), request.html_body.size()));
  draft.attachments = mail::stored_attachments(attachments);
  CV_ASSIGN_OR_RETURN(mail::StoreResult stored, mail::build_and_store_message(db, draft));
  // Has to follow the store, which supplies the id that the record is keyed by.
  store_extras(db, stored.message_id, DraftExtras{request.bcc, request.crypto, request.from_alias});
  // Should the store return the id of the replaced draft, dropping that one would delete what was
  // just saved.
  if (replaced && *replaced != stored.message_id) {
    if (std::optional<PreviousDraft> previous = find_replaced_draft(db, *replaced)) {
      drop_local_draft(db, *replaced);
    }
  }
  return stored.message_id;
}

}  // namespace

// The one place that decides whether a request names a draft at all; the ownership check, the save
// and the removal share it, so a blank id means no draft to each of them.
std::optional<std::string> replaced_draft_id(const std::optional<std::string>& draft_message_id) {
  if (!draft_message_id) return std::nullopt;
  const std::string_view trimmed = unicode::trim_whitespace(*draft_message_id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Guards the removals: an id that names a message outside a drafts folder gives nullopt, as does a
// failed read, and the callers then delete nothing.
std::optional<PreviousDraft> find_replaced_draft(storage::DbState& db, const std::string& message_id) {
  Result<std::optional<mail::MessageDetail>> detail = mail::load_message_detail(db, message_id);
  if (!detail.ok() || !detail->has_value()) return std::nullopt;
  const mail::MessageSummary& s = (*detail)->summary;
  if (s.folder_special_use != "drafts") return std::nullopt;
  return PreviousDraft{s.account_id, s.folder_id, s.remote_uid};
}

// Only a UUID is passed on as the draft to replace. "local-draft-..." has no server copy, and a
// plain number such as "1234" is not a UUID; both give nullopt, and the server request then names
// no draft.
std::optional<std::string> server_draft_replace_id(const std::optional<std::string>& remote_uid) {
  if (!remote_uid || remote_uid->empty() || remote_uid->rfind("local-", 0) == 0) return std::nullopt;
  if (!is_uuid_text(*remote_uid)) return std::nullopt;
  return remote_uid;
}

// An id that no longer exists passes, since there is nothing of another account to protect. A
// lookup that fails does not pass: ownership is then unknown, and the error stops the whole
// request.
Status check_draft_belongs_to_account(storage::DbState& db,
                                      const std::optional<std::string>& draft_message_id,
                                      const std::string& account_id) {
  std::optional<std::string> id = replaced_draft_id(draft_message_id);
  if (!id) return ok_status();
  Result<std::optional<std::pair<std::string, std::string>>> owner =
      mail::find_message_account_and_uid(db, *id);
  if (!owner.ok()) return owner.error();
  if (owner->has_value() && (*owner)->first != account_id) {
    return Error::localized("Der Entwurf gehört zu einem anderen Konto.",
                            "The draft belongs to another account.", ErrorKind::kRefused);
  }
  return ok_status();
}

// The three keys are present in every answer. A draft without a side record yields an empty list
// and two nulls, so the reader needs no case of its own for it.
nlohmann::ordered_json draft_extras_json(storage::DbState& db, const std::string& message_id) {
  const DraftExtras extras = load_extras(db, message_id).value_or(DraftExtras{});
  nlohmann::ordered_json o;
  o["bcc"] = extras.bcc;
  o["crypto"] = extras.crypto
                    ? nlohmann::ordered_json::parse(send::mail_crypto_send_options_to_text(*extras.crypto))
                    : nlohmann::ordered_json();
  o["fromAlias"] = extras.from_alias ? nlohmann::ordered_json(*extras.from_alias) : nlohmann::ordered_json();
  return o;
}

Result<std::string> save_draft(SendServices& services, const send::ComposeRequest& request,
                               const Account& account, bool german) {
  // A draft holds what a message may carry: an attachment over the limit is refused with
  // the limit's text before anything is stored, here or on the server.
  for (const mail::ComposeAttachment& a : request.attachments) {
    const std::string_view text = unicode::trim_whitespace(a.content_base64);
    // Four characters carry three bytes: only a text that may decode to more is decoded.
    if (text.size() / 4 * 3 <= mail::kMaxAttachmentFileBytes) continue;
    // The estimate above ignores padding, so it can be too high: 8 characters ending in "==" are
    // estimated at 6 bytes but hold 4. The decoded size therefore decides.
    Result<std::vector<std::uint8_t>> bytes = base64_decode(text);
    if (bytes.ok() && bytes->size() > mail::kMaxAttachmentFileBytes) {
      return mail::attachment_too_large_error(std::filesystem::path(a.file_name));
    }
  }
  const std::optional<std::string> replaced = replaced_draft_id(request.draft_message_id);
  std::optional<PreviousDraft> previous;
  // Looked up before the save, which drops the old row and with it the remote uid needed for the
  // server request.
  if (replaced) previous = find_replaced_draft(services.db, *replaced);

  // Stays empty when offline, for other account kinds, without a password, after a failed request
  // and when the answer holds no usable id. The draft is then local only.
  std::optional<std::string> server_id;
  if (account.kind == AccountKind::kCorvane && !storage::offline_mode_on(services.db)) {
    Result<std::optional<SecretString>> password = storage::vault_get_secret(services.vault, account.id);
    if (password.ok() && password->has_value()) {
      nlohmann::json body;  // keys in byte order
      // The list comes as ordered JSON. Writing and parsing it again gives the sorting type, so
      // the keys within each attachment are in byte order too.
      body["attachments"] = nlohmann::json::parse(json::write_compact(send::compose_attachments_to_json(request.attachments)));
      body["bcc"] = request.bcc;
      body["cc"] = request.cc;
      if (std::optional<std::string> replace =
              server_draft_replace_id(previous ? std::optional<std::string>(previous->remote_uid) : std::nullopt)) {
        body["draftMessageIdToReplace"] = *replace;
      }
      body["fromAddress"] = request.from_alias ? nlohmann::json(*request.from_alias) : nlohmann::json();
      body["htmlBody"] = request.html_body;
      body["inReplyTo"] = request.in_reply_to ? nlohmann::json(*request.in_reply_to) : nlohmann::json();
      body["subject"] = request.subject;
      body["textBody"] = request.text_body;
      body["to"] = request.to;
      Result<nlohmann::json> answer = net::server_api::server_api_request(
          services.sessions, account_ref(account), (*password)->view(), "POST", "/api/mail/drafts", body);
      if (answer.ok()) {
        server_id = server_draft_id(*answer);
      } else {
        // Not an error for the caller: the draft is still stored locally below.
        spdlog::info("server draft not stored: {}", answer.error().text());
      }
    }
  }
  // The "local-" prefix is what server_draft_replace_id and delete_replaced_draft_on_server test
  // for; change it only together with them.
  const std::string remote_uid = server_id ? *server_id : "local-draft-" + new_uuid_v4();
  return save_draft_locally(services.db, services.sessions.clock(), account, request, remote_uid,
                            replaced, german);
}

// Best effort, for use once the message is sent or queued: failures are logged or passed over, as
// they must not turn a finished send into an error. The draft's account is not compared here;
// compose_message has done so through check_draft_belongs_to_account.
void delete_replaced_draft_on_server(SendServices& services, const Account& account,
                                     const std::optional<std::string>& draft_message_id) {
  std::optional<std::string> id = replaced_draft_id(draft_message_id);
  if (!id) return;
  // Must be read before drop_local_draft, which removes the row these values come from.
  std::optional<PreviousDraft> previous = find_replaced_draft(services.db, *id);
  if (!previous) return;
  Result<std::optional<std::string>> folder_remote =
      mail::find_folder_remote_id(services.db, previous->folder_id);
  drop_local_draft(services.db, *id);
  // The local draft is gone in either case; the server is asked only when online and when the uid
  // names a copy there.
  if (storage::offline_mode_on(services.db) || previous->remote_uid.empty() ||
      previous->remote_uid.rfind("local-", 0) == 0) {
    return;
  }
  Result<std::optional<SecretString>> password = storage::vault_get_secret(services.vault, account.id);
  if (!password.ok() || !password->has_value()) return;
  switch (account.kind) {
    case AccountKind::kCorvane:
    case AccountKind::kJmap: {
      Status destroyed = mail::destroy_jmap_email(services.sessions, services.db, account,
                                                  (*password)->view(), previous->remote_uid);
      if (!destroyed.ok()) spdlog::info("server draft not removed: {}", destroyed.error().text());
      return;
    }
    case AccountKind::kImapSmtp: {
      // An IMAP uid is valid only within its mailbox, so the folder's remote name is required. A
      // failed folder lookup is tested only here because the other kinds do without it.
      if (!folder_remote.ok() || !folder_remote->has_value() || services.imap_pool == nullptr) return;
      Status deleted = net::imap::imap_delete_message(*services.imap_pool, accounts::imap_account(account),
                                                 **folder_remote, previous->remote_uid);
      if (!deleted.ok()) spdlog::info("server draft not removed: {}", deleted.error().text());
      return;
    }
    case AccountKind::kDemo:
      return;
  }
}

}  // namespace corvane::send
