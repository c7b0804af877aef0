#include "mail/eml_export.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "accounts/account.h"
#include "core/encoding.h"
#include "core/mime_header.h"
#include "core/time.h"
#include "core/unicode.h"
#include "mail/attachments.h"
#include "mail/outgoing/addresses.h"
#include "mail/outgoing/build_message.h"
#include "platform/file_replace.h"
#include "runtime/executor.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

Error attachment_error(const MessageAttachment& attachment, const std::string& reason_de,
                       const std::string& reason_en) {
  return Error::localized(
      fmt::format("Anhang \"{}\" konnte nicht geladen werden: {}", attachment.file_name, reason_de),
      fmt::format("Attachment \"{}\" could not be loaded: {}", attachment.file_name, reason_en));
}

// Every attachment's bytes as a compose record, in the stored order; the first that
// cannot be had fails the export. `load_failures` holds the texts of failed downloads.
Result<std::vector<ComposeAttachment>> export_attachments(
    storage::DbState& db, const MessageDetail& detail,
    const std::vector<std::optional<Error>>& load_failures) {
  std::vector<ComposeAttachment> out;
  for (std::size_t i = 0; i < detail.attachments.size(); ++i) {
    const MessageAttachment& a = detail.attachments[i];
    if (load_failures[i]) {
      return attachment_error(a, load_failures[i]->text(true), load_failures[i]->text(false));
    }
    Result<std::optional<AttachmentContent>> content = read_attachment_content(db, a.id);
    if (!content.ok()) {
      return attachment_error(a, content.error().text(true), content.error().text(false));
    }
    if (!*content) return attachment_error(a, "nicht mehr vorhanden", "no longer there");
    out.push_back({(*content)->file_name, (*content)->content_type,
                   base64_encode(std::string_view((*content)->bytes))});
  }
  return out;
}

// Every "<id>" of the first References field of the stored header block, in order. The
// store keeps only the In-Reply-To id of its own; the thread's whole chain is in the block.
std::optional<std::vector<std::string>> stored_references(const MessageDetail& detail) {
  if (detail.raw_headers.empty()) return std::nullopt;
  std::vector<std::string> ids;
  const std::vector<mime::HeaderField> fields = mime::split_header_fields(detail.raw_headers);
  const mime::HeaderField* field = mime::first_field(fields, "References");
  if (field == nullptr) return ids;
  const std::string text = mime::unfold(field->value);
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    const std::size_t close = text.find('>', at + 1);
    if (close == std::string::npos) break;
    ids.push_back(text.substr(at, close - at + 1));
    at = close + 1;
  }
  return ids;
}

}  // namespace

Result<std::string> rebuild_message_bytes(const MessageDetail& detail,
                                          const std::vector<ComposeAttachment>& attachments,
                                          const runtime::Clock& clock) {
  const MessageSummary& s = detail.summary;
  OutboxItem item;
  item.id = s.id;
  item.account_id = s.account_id;
  item.to_addrs = unicode::trim_whitespace(s.to_addrs).empty() ? std::string(kExportPlaceholderRecipient)
                                                               : s.to_addrs;
  item.cc_addrs = detail.cc_addrs;
  item.subject = s.subject;
  item.html_body = detail.html_body;
  item.text_body = detail.text_body;
  if (!detail.in_reply_to.empty()) item.in_reply_to = detail.in_reply_to;
  nlohmann::json list = nlohmann::json::array();
  for (const ComposeAttachment& a : attachments) {
    list.push_back({{"fileName", a.file_name}, {"contentType", a.content_type}, {"contentBase64", a.content_base64}});
  }
  item.attachments_json = list.dump();
  item.created_at_utc = s.received_at_utc;
  item.status = "queued";

  // Only the stored sender is written; nothing of the user's real account is read.
  accounts::Account sender;
  sender.id = s.account_id;
  sender.kind = accounts::AccountKind::kDemo;
  sender.display_name = s.from_name;
  sender.email = s.from_addr.find('@') != std::string::npos ? s.from_addr : std::string(kExportPlaceholderSender);
  sender.color = "#2563EB";
  sender.enabled = true;

  // The export keeps the stored Message-ID and date, so that the file is the same message
  // to every program that reads it (threads, duplicates).
  BuildOverrides overrides;
  if (!s.message_id_header.empty()) overrides.message_id = s.message_id_header;
  if (Result<std::int64_t> date = parse_rfc3339_unix_seconds(s.received_at_utc); date.ok()) {
    overrides.date_unix = *date;
  }
  if (!unicode::trim_whitespace(detail.reply_to).empty()) overrides.reply_to = detail.reply_to;
  overrides.references = stored_references(detail);
  Result<BuiltMessage> built = build_mime_message(sender, item, clock, overrides);
  // A file that says less than the stored message, with the export reported done, would
  // lose mail without a word: a message the builder refuses is not exported.
  if (!built.ok()) {
    const std::string reason = built.error().text(true);
    return Error::localized("Die Nachricht lässt sich nicht als .eml schreiben: " + reason,
                            "The message cannot be written as .eml: " + reason);
  }
  return std::move(built->bytes);
}

Result<ojson> pick_and_export_eml_command(const MailServices& services, const std::string& message_id,
                                          const std::optional<std::string>& suggested_name,
                                          bool german) {
  storage::DbState& db = *services.db;
  const runtime::Clock& clock = services.clock ? *services.clock : runtime::system_clock();
  CV_ASSIGN_OR_RETURN(std::optional<MessageDetail> detail,
                      runtime::run_blocking([&] { return load_message_detail(db, message_id); }));
  if (!detail) return Error::localized("Nachricht nicht gefunden", "Message not found");
  // Attachments that are only on the server are fetched and cached first, one after
  // another; a failure is kept and reported with the attachment's name.
  std::vector<std::optional<Error>> load_failures;
  for (const MessageAttachment& a : detail->attachments) {
    Status loaded = load_attachment_bytes(services, a.id);
    load_failures.push_back(loaded.ok() ? std::nullopt : std::optional<Error>(std::move(loaded).error()));
  }
  return runtime::run_blocking([&]() -> Result<ojson> {
    CV_ASSIGN_OR_RETURN(std::vector<ComposeAttachment> attachments,
                        export_attachments(db, *detail, load_failures));
    // Built before the dialog: a message that cannot be written asks for no file.
    CV_ASSIGN_OR_RETURN(const std::string bytes, rebuild_message_bytes(*detail, attachments, clock));
    const std::string default_name = german ? "nachricht.eml" : "message.eml";
    runtime::DialogRequest dialog;
    dialog.kind = runtime::DialogKind::kSave;
    dialog.title = german ? "E-Mail als .eml exportieren" : "Export Email as .eml";
    dialog.suggested_name = (suggested_name && !unicode::trim_whitespace(*suggested_name).empty())
                                ? *suggested_name
                                : default_name;
    dialog.filters.push_back({german ? "E-Mail (.eml)" : "Email (.eml)", {"eml"}});
    if (services.desktop == nullptr) return ojson(nullptr);
    runtime::DialogAnswer answer = services.desktop->ask_dialog(dialog);
    if (!answer) return ojson(nullptr);
    if (answer->size() != 1 || (*answer)[0].empty() || !fs::path((*answer)[0]).is_absolute() ||
        fs::path((*answer)[0]).filename().empty()) {
      return Error::localized("Ausgewählter Speicherpfad ist ungültig.", "Selected save path is invalid.");
    }
    CV_RETURN_IF_ERROR(platform::replace_user_file(fs::path((*answer)[0]), bytes));
    const std::string name = fs::path((*answer)[0]).filename().string();
    return ojson(unicode::is_valid_utf8(name) ? name : default_name);
  });
}

}  // namespace corvane::mail
