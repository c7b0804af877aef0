/*
 * On success, turns a composed message into a saved draft, a request to the corvane server, or an
 * outbox item that is flushed at once when online. compose_message tries the roads in a fixed
 * order and returns from the first that applies, so a later road can rely on the earlier ones
 * being ruled out. A replaced draft is removed only after its successor has been stored, queued or
 * taken by the server. quick_reply builds its own request from a stored message and goes straight
 * to the outbox. On the outbox road, after_flush then looks up whether the item is still there to
 * tell sent from queued.
 */
#include "send/compose_send.h"

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "core/ascii.h"
#include "core/json.h"
#include "core/log.h"
#include "core/unicode.h"
#include "mail/message_detail.h"
#include "mail/outgoing/addresses.h"
#include "send/outbox_store.h"
#include "send/server_send_body.h"
#include "storage/settings.h"
#include "storage/ui_language.h"
#include "send/drafts.h"
#include "send/send_support.h"
#include "net/server_api/server_request.h"

namespace corvane::send {
namespace {

using accounts::Account;
using accounts::AccountKind;

// Blank counts as absent: a scheduled time of two spaces gives nullopt, and compose_message then
// goes on to the next road instead of asking the server.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = unicode::trim_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}




Error refusal(const char* german, const char* english) {
  return Error::localized(german, english, ErrorKind::kRefused);
}

// Two failures stay apart: a vault that cannot be read passes its own error on, while a readable
// vault without an entry for the account is a refusal.
Result<SecretString> require_saved_password(storage::CredentialVault& vault, const Account& account) {
  CV_ASSIGN_OR_RETURN(std::optional<SecretString> password, storage::vault_get_secret(vault, account.id));
  if (!password) return refusal("Keine Zugangsdaten gespeichert", "No credentials saved");
  return std::move(*password);
}

// An item the flush took out of the outbox was sent; one still there (or whose presence
// cannot be read) stays queued.
ComposeOutcome after_flush(storage::DbState& db, const std::string& item_id) {
  Result<bool> exists = send::outbox_item_exists(db, item_id);
  if (exists.ok() && !*exists) return {ComposeOutcome::Road::kSent, item_id};
  return {ComposeOutcome::Road::kQueued, item_id};
}

Result<ComposeOutcome> queue_and_flush(SendServices& services, const send::ComposeRequest& request,
                                    const Account& account) {
  CV_ASSIGN_OR_RETURN(mail::OutboxItem item, send::queue_outbox_item(services.db, request, services.sessions.clock()));
  // The item is stored by now. In the other order, a failure to queue would cost the user the
  // draft as well.
  delete_replaced_draft_on_server(services, account, request.draft_message_id);
  services.desktop.emit("outbox:updated", 0);
  // Offline the item just waits in the outbox: the flush is skipped and the outcome is kQueued.
  if (storage::offline_mode_on(services.db)) {
    services.desktop.emit("mail:updated", nullptr);
    return ComposeOutcome{ComposeOutcome::Road::kQueued, item.id};
  }
  CV_RETURN_IF_ERROR(services.flush(account.id));
  services.desktop.emit("mail:updated", nullptr);
  return after_flush(services.db, item.id);
}

}  // namespace

std::string compose_answer(const ComposeOutcome& outcome) {
  switch (outcome.road) {
    case ComposeOutcome::Road::kDraftSaved: return "draft:" + outcome.ref;
    case ComposeOutcome::Road::kScheduled: return "scheduled:" + outcome.ref;
    case ComposeOutcome::Road::kSentUnderAlias: return "sent:alias";
    case ComposeOutcome::Road::kQueued: return "queued:" + outcome.ref;
    case ComposeOutcome::Road::kSent: return "sent:" + outcome.ref;
  }
  // The switch names each road and has no default, so compiler warnings can point at a road added
  // without a text. This line is reached only by a value outside the enumerators.
  return "queued:" + outcome.ref;
}

// save_as_draft wins over a scheduled time, and a scheduled time wins over an alias: a request
// that sets all three is only saved.
Result<ComposeOutcome> compose_message(SendServices& services, send::ComposeRequest request) {
  storage::DbState& db = services.db;
  const bool german = storage::is_german_ui(db);
  CV_ASSIGN_OR_RETURN(std::optional<Account> found, accounts::load_account(db, request.account_id));
  if (!found) return refusal("Konto nicht gefunden", "Account not found");
  const Account& account = *found;

  // A draft of another account is neither continued nor removed.
  CV_RETURN_IF_ERROR(check_draft_belongs_to_account(db, request.draft_message_id, account.id));

  if (request.save_as_draft) {
    CV_ASSIGN_OR_RETURN(std::string id, save_draft(services, request, account, german));
    services.desktop.emit("mail:updated", nullptr);
    return ComposeOutcome{ComposeOutcome::Road::kDraftSaved, std::move(id)};
  }

  const bool server_account = account.kind == AccountKind::kCorvane;

  // The time is not parsed here. The trimmed text goes to the server as it stands and comes back
  // as the outcome's ref.
  if (std::optional<std::string> when = trimmed(request.scheduled_send_utc)) {
    // Our server sends scheduled mail itself, from the unprotected parts: a message that
    // asks to be signed or encrypted never goes that way.
    if (request.is_protected()) {
      return refusal(
          "Signierte oder verschlüsselte Nachrichten können nicht zeitversetzt gesendet werden. "
          "Die Nachricht wurde nicht gesendet.",
          "Signed or encrypted messages cannot be sent at a later time. The message was not sent.");
    }
    if (!server_account) {
      return refusal(
          "Zeitversetzter Versand ist nur mit einem corvane-Konto möglich. Die Nachricht wurde "
          "nicht gesendet.",
          "Scheduled sending is only available for corvane accounts. The message was not sent.");
    }
    // This road has no queue to wait in: the request goes out within this call, so the connection
    // is needed now, not at the scheduled time.
    if (storage::offline_mode_on(db)) {
      return refusal("Zeitversetzter Versand benötigt eine Online-Verbindung zum corvane Server.",
                     "Scheduled sending requires an online connection to the corvane server.");
    }
    CV_ASSIGN_OR_RETURN(SecretString password, require_saved_password(services.vault, account));
    // A default-made JSON value is null, so a request without an alias passes null as its sender.
    const nlohmann::json from = request.from_alias ? nlohmann::json(*request.from_alias) : nlohmann::json();
    // An error returns here, before the draft is touched, so the user still has it for another
    // try.
    CV_RETURN_IF_ERROR(net::server_api::server_api_request(services.sessions, account_ref(account),
                                                      password.view(), "POST", "/api/mail/send",
                                                      server_send_body(request, from, when)));
    // Not needed any longer: delete_replaced_draft_on_server reads the password from the vault
    // itself.
    password.clear();
    delete_replaced_draft_on_server(services, account, request.draft_message_id);
    services.desktop.emit("mail:updated", nullptr);
    return ComposeOutcome{ComposeOutcome::Road::kScheduled, *when};
  }

  if (std::optional<std::string> alias = trimmed(request.from_alias)) {
    std::optional<mail::Mailbox> mailbox = mail::parse_mailbox(*alias);
    if (!mailbox) {
      return refusal("Die Absenderadresse ist keine gültige E-Mail-Adresse.",
                     "The sender address is not a valid e-mail address.");
    }
    // Only the parsed address is compared, and case does not matter. An alias that names the
    // account's own address falls out of this block and takes the outbox road, where neither
    // protection, the account kind nor offline mode is a reason to refuse.
    if (!ascii::iequals(mailbox->address, unicode::trim_whitespace(account.email))) {
      if (request.is_protected()) {
        return refusal(
            "Signierte oder verschlüsselte Nachrichten können nur unter der Adresse des Kontos "
            "gesendet werden. Die Nachricht wurde nicht gesendet.",
            "Signed or encrypted messages can only be sent under the account's own address. The "
            "message was not sent.");
      }
      if (!server_account) {
        return refusal(
            "Versand unter einer anderen Absenderadresse ist nur mit einem corvane-Konto möglich. "
            "Die Nachricht wurde nicht gesendet.",
            "Sending under another sender address is only available for corvane accounts. The "
            "message was not sent.");
      }
      if (storage::offline_mode_on(db)) {
        return refusal(
            "Versand unter einer anderen Absenderadresse benötigt eine Online-Verbindung zum "
            "corvane Server.",
            "Sending under another sender address requires an online connection to the corvane "
            "server.");
      }
      CV_ASSIGN_OR_RETURN(SecretString password, require_saved_password(services.vault, account));
      // The trimmed alias is sent whole, not just the address parsed from it. There is no time to
      // pass: a request with one has returned above.
      CV_RETURN_IF_ERROR(net::server_api::server_api_request(services.sessions, account_ref(account),
                                                        password.view(), "POST", "/api/mail/send",
                                                        server_send_body(request, *alias, std::nullopt)));
      password.clear();
      delete_replaced_draft_on_server(services, account, request.draft_message_id);
      services.desktop.emit("mail:updated", nullptr);
      return ComposeOutcome{ComposeOutcome::Road::kSentUnderAlias, std::string()};
    }
  }
  return queue_and_flush(services, request, account);
}

// Works byte by byte. That suits UTF-8, where the bytes of a multi-byte character are all 0x80 or
// above and cannot match a case here.
std::string quick_reply_html(std::string_view text) {
  std::string out = "<div>";
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // CR LF thus makes one line break, not two; a CR without an LF vanishes.
      case '\r': break;
      case '\n': out += "<br />"; break;
      default: out.push_back(c);
    }
  }
  return out + "</div>";
}

// Example: in " ; a, b" the first piece is blank, start moves to 2, and the piece up to the comma
// at 4 gives "a".
std::string first_listed_address(std::string_view text) {
  std::size_t start = 0;
  // start may equal the size, after a trailing separator or for an empty text. substr then yields
  // an empty piece and start moves past the end, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = unicode::trim_whitespace(text.substr(start, end - start));
    if (!piece.empty()) return std::string(piece);
    start = end + 1;
  }
  return std::string();
}

// The lower-case copy serves only the comparison; the result keeps the subject's own spelling.
// "AW: Plan" stays as it is, while "Review" becomes "Re: Review", since the prefix includes the
// colon.
std::string quick_reply_subject(std::string_view subject) {
  const std::string lower = unicode::to_lower(subject);
  // German clients answer with "AW:" or "Antw:" and forward with "WG:": a subject that
  // already carries one of them is not prefixed again.
  for (const char* prefix : {"re:", "aw:", "antw:", "wg:"}) {
    if (lower.rfind(prefix, 0) == 0) return std::string(subject);
  }
  return "Re: " + std::string(subject);
}

// The account id comes from the message being answered, and there is no draft to replace. The
// outbox steps are therefore those of queue_and_flush without the removal.
Result<ComposeOutcome> quick_reply(SendServices& services, const std::string& message_id,
                                   const std::string& text_body) {
  storage::DbState& db = services.db;
  const std::string text(unicode::trim_whitespace(text_body));
  if (text.empty()) {
    return refusal("Nachrichtentext darf nicht leer sein.", "Message body cannot be empty.");
  }
  // Counts bytes, not characters: 65536 pass, 65537 do not, and an umlaut takes two.
  if (text.size() > kQuickReplyMaxBytes) {
    return refusal("Schnellantwort darf maximal 64 KB groß sein.", "Quick reply may be at most 64 KB.");
  }
  CV_ASSIGN_OR_RETURN(std::optional<mail::MessageDetail> detail, mail::load_message_detail(db, message_id));
  if (!detail) return refusal("Nachricht nicht gefunden.", "Message not found.");
  // A reference into detail, which must stay alive and unchanged until the last use of s below.
  const mail::MessageSummary& s = detail->summary;
  if (s.folder_special_use == "drafts") {
    return refusal("Auf einen Entwurf kann keine Schnellantwort gesendet werden.",
                   "Cannot send a quick reply to a draft.");
  }
  // A message in the sent folder is answered to the first address it went to, not to its sender.
  // If that list is blank, and in other folders, Reply-To comes next and then From.
  std::string recipient;
  if (s.folder_special_use == "sent") recipient = first_listed_address(s.to_addrs);
  if (recipient.empty()) recipient = std::string(unicode::trim_whitespace(detail->reply_to));
  if (recipient.empty()) recipient = std::string(unicode::trim_whitespace(s.from_addr));
  if (recipient.empty()) {
    return refusal("Kein gültiger Antwort-Empfänger vorhanden.", "No valid reply recipient available.");
  }
  send::ComposeRequest request;
  request.account_id = s.account_id;
  request.to = {recipient};
  request.subject = quick_reply_subject(s.subject);
  request.html_body = quick_reply_html(text);
  request.text_body = text;
  // Trimming only decides whether there is an id; the header itself is passed on as stored.
  if (!unicode::trim_whitespace(s.message_id_header).empty()) request.in_reply_to = s.message_id_header;

  CV_ASSIGN_OR_RETURN(mail::OutboxItem item, send::queue_outbox_item(db, request, services.sessions.clock()));
  services.desktop.emit("outbox:updated", 0);
  if (storage::offline_mode_on(db)) {
    services.desktop.emit("mail:updated", nullptr);
    return ComposeOutcome{ComposeOutcome::Road::kQueued, item.id};
  }
  CV_RETURN_IF_ERROR(services.flush(s.account_id));
  services.desktop.emit("mail:updated", nullptr);
  return after_flush(db, item.id);
}

}  // namespace corvane::send
