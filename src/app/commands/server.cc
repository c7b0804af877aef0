/*
 * Checks what the calling window may ask for, obtains the server account and carries out the
 * request or file transfer with the shared session pool. Most of the bodies take the account their
 * row's guard left in the findings; the request proxy looks it up itself after its window checks.
 * Refusals are worded in the stored UI language, which is why the bodies read it early. File
 * dialogs and the attachment read run on the blocking pool, and a cancelled dialog ends the
 * command as a success without contacting the server.
 */
#include "app/commands/server.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "app/commands/args.h"
#include "app/first_sync.h"
#include "app/meeting_windows.h"
#include "app/server_account.h"
#include "app/window_policy.h"
#include "core/unicode.h"
#include "core/encoding.h"
#include "mail/attachments.h"
#include "mail/folders.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"
#include "net/server_api/cloud_files.h"
#include "net/server_api/proxy_policy.h"
#include "net/server_api/server_request.h"
#include "net/server_api/transfers.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// Takes both wordings so that each refusal keeps its translations side by side. The kind marks it
// as a refusal, unlike the plain errors used when a guard's finding is absent.
Error refusal(bool german, const char* de, const char* en) {
  return Error::message(german ? de : en, ErrorKind::kRefused);
}

// The guard's server account; the row's S mark always finds one before the body runs.
Result<net::server_api::ServerAccountAccess> take_server_account(CommandContext& ctx) {
  // The account, password included, is moved out and the finding emptied, so a command can take it
  // only once; a second call gets this error. Setting the stop token ties the requests made with
  // the account to the command's own stop.
  if (!ctx.findings.server_account) return Error::message("server account not resolved");
  net::server_api::ServerAccountAccess access = std::move(*ctx.findings.server_account);
  ctx.findings.server_account.reset();
  access.account.stop = ctx.stop;
  return access;
}

mail::MailServices mail_services_of(CommandContext& ctx) {
  return app_mail_services(ctx.app, ctx.state);
}

// The base-64 text limit of a drag-and-drop upload: 4/3 of the byte limit, plus slack.
constexpr std::uint64_t kMaxUploadBase64Chars = net::server_api::kMaxDirectTransferBytes * 4 / 3 + 16;

}  // namespace

// The window rules come first and the account lookup after them, so a refused call never gets hold
// of the password. A label that is neither compose nor reader skips both rule blocks and goes
// straight to the lookup.
Result<ojson> cv_api_request_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  const std::string account_id = arg_text(ctx.args, "accountId");
  const std::string method = arg_text(ctx.args, "method");
  const std::string path = arg_text(ctx.args, "path");
  std::optional<json> body;
  // An explicit null counts as no body, so the request is the same as when the argument is left
  // out.
  if (auto it = ctx.args.find("body"); it != ctx.args.end() && !it->is_null()) body = *it;

  if (is_compose_label(ctx.label) && !net::server_api::is_allowed_compose_api_call(method, path)) {
    return refusal(german, "Dieser API-Endpunkt ist aus dem Verfassen-Fenster nicht zulässig.",
                   "This API endpoint is not allowed from the compose window.");
  }
  if (is_reader_label(ctx.label)) {
    // The reader window's message, found by the row's guard.
    if (!ctx.findings.reader_account) return Error::message("reader window without message");
    const ReaderWindowAccount& reader = *ctx.findings.reader_account;
    // The account is compared before the endpoint, since remote_uid identifies the open message
    // only within the reader's own account.
    if (reader.account_id != account_id) {
      return refusal(german,
                     "API-Zugriff auf ein anderes Konto ist aus dem Lese-Fenster nicht zulässig.",
                     "API access to another account is not allowed from the reader window.");
    }
    if (!net::server_api::is_allowed_reader_api_call(method, path, reader.remote_uid)) {
      return refusal(german, "Dieser API-Endpunkt ist aus dem Lese-Fenster nicht zulässig.",
                     "This API endpoint is not allowed from the reader window.");
    }
    // This endpoint names its message in the body and not in the path, so the path rule above
    // cannot tie it to the open message. The query is cut off before comparing, so
    // "/api/mail/ai-assistant/summarize?x=1" is held to the same rule.
    if (net::server_api::api_path_without_query(path) == "/api/mail/ai-assistant/summarize" && body &&
        body->is_object()) {
      auto id = body->find("messageId");
      if (id != body->end() && id->is_string() && id->get_ref<const std::string&>() != reader.remote_uid) {
        return refusal(german,
                       "KI-Zusammenfassung ist im Lese-Fenster nur für die geöffnete Nachricht "
                       "zulässig.",
                       "AI summary in the reader window is only allowed for the open message.");
      }
    }
  }
  CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access,
                      require_server_account(ctx.state, account_id));
  access.account.stop = ctx.stop;
  CV_ASSIGN_OR_RETURN(json answer,
                      net::server_api::server_api_request(*ctx.state.sessions, access.account,
                                                     access.password.view(), method, path, body));
  return ojson(std::move(answer));
}

Result<ojson> save_attachment_to_cloud_files_body(CommandContext& ctx) {
  const std::string attachment_id = arg_text(ctx.args, "attachmentId");
  // Only a failure matters here; the returned value is dropped. The content itself is read from
  // the database below, so this step has to come first.
  CV_RETURN_IF_ERROR(mail::load_attachment_bytes(mail_services_of(ctx), attachment_id));
  const bool german = storage::is_german_ui(*ctx.state.db);
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  // The job holds its own share of the database and its own copy of the id, so it depends on no
  // local of this body.
  CV_ASSIGN_OR_RETURN(
      std::optional<mail::AttachmentContent> content,
      runtime::run_blocking([db, attachment_id] {
        return mail::read_attachment_content(*db, attachment_id,
                                             static_cast<std::size_t>(net::server_api::kMaxDirectTransferBytes));
      }));
  if (!content) return refusal(german, "Anhang nicht gefunden.", "Attachment not found.");
  // The comparison is strict: an attachment of exactly the limit is still uploaded. Testing here
  // keeps an oversized one from causing any request, even the one for the spaces.
  if (content->bytes.size() > net::server_api::kMaxDirectTransferBytes) {
    return refusal(german, "Anhang überschreitet 25 MB für den direkten Cloud-Upload.",
                   "Attachment exceeds 25 MB for direct cloud upload.");
  }
  CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access, take_server_account(ctx));
  net::http::HttpSessionPool& pool = *ctx.state.sessions;
  CV_ASSIGN_OR_RETURN(json spaces, net::server_api::server_api_request(pool, access.account, access.password.view(),
                                                                  "GET", "/api/files/spaces"));
  // The server's list may hold no space that fits. That is answered with a refusal, because the
  // upload needs a space to address.
  std::optional<std::string> space = net::server_api::choose_files_space(spaces);
  if (!space) {
    return refusal(german, "Kein persönlicher Dateien-Bereich auf dem Server gefunden.",
                   "No personal files space found on the server.");
  }
  // The cleaned name serves both as the remote path and as the answer, so the caller learns the
  // name the upload used, which can differ from the attachment's own.
  const std::string name = net::server_api::sanitize_cloud_file_name(content->file_name, german);
  Result<json> uploaded = net::server_api::upload_server_file(pool, access.account, access.password.view(),
                                                        *space, "/" + name, content->content_type,
                                                        std::move(content->bytes));
  // The server's JSON answer is not needed, so only the error is looked at. The content was moved
  // into the upload and must not be used after it.
  if (!uploaded.ok()) return std::move(uploaded).error();
  return ojson(name);
}

Result<ojson> pick_and_download_space_file_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  const std::string account_id = arg_text(ctx.args, "accountId");
  const std::string api_path = arg_text(ctx.args, "apiPath");
  // The same order as in cv_api_request_body, account before endpoint, but with the narrower list
  // for downloads. Both tests run before the dialog opens, so the user is not asked for a target
  // that would then be refused.
  if (is_reader_label(ctx.label)) {
    if (!ctx.findings.reader_account) return Error::message("reader window without message");
    const ReaderWindowAccount& reader = *ctx.findings.reader_account;
    if (reader.account_id != account_id) {
      return refusal(german, "Download für ein anderes Konto ist aus dem Lese-Fenster nicht zulässig.",
                     "Downloads for another account are not allowed from the reader window.");
    }
    if (!net::server_api::is_allowed_reader_download(api_path, reader.remote_uid)) {
      return refusal(german, "Dieser Download-Endpunkt ist aus dem Lese-Fenster nicht zulässig.",
                     "This download endpoint is not allowed from the reader window.");
    }
  }
  CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access, take_server_account(ctx));
  std::optional<std::string> suggested = opt_text_arg(ctx.args, "suggestedName");
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kSave;
  dialog.title = german ? "Datei herunterladen" : "Download File";
  // Trimming only decides whether the name is blank: "   " becomes "download.bin", while " a.txt"
  // is suggested with its space.
  dialog.suggested_name =
      suggested && !unicode::trim_whitespace(*suggested).empty() ? *suggested : "download.bin";
  runtime::DesktopServices& desktop = ctx.app;
  // The dialog waits for the user, so it runs on the blocking pool and not on the command's task.
  CV_ASSIGN_OR_RETURN(runtime::DialogAnswer chosen,
                      runtime::run_blocking([&desktop, dialog] { return desktop.ask_dialog(dialog); }));
  // No answer, an empty list and an empty first path all count as cancelled. The test also guards
  // front(), which must not be called on an empty list.
  if (!chosen || chosen->empty() || chosen->front().empty()) return ojson(nullptr);
  CV_ASSIGN_OR_RETURN(std::uint64_t written,
                      net::server_api::download_server_file(*ctx.state.sessions, access.account,
                                                       access.password.view(), api_path,
                                                       std::filesystem::path(chosen->front())));
  return ojson(written);
}

Result<ojson> pick_and_upload_space_files_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access, take_server_account(ctx));
  const bool german = storage::is_german_ui(*ctx.state.db);
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kOpen;
  dialog.multiple = true;
  dialog.title = german ? "Dateien in Cloud Drive hochladen" : "Upload Files to Cloud Drive";
  runtime::DesktopServices& desktop = ctx.app;
  CV_ASSIGN_OR_RETURN(runtime::DialogAnswer chosen,
                      runtime::run_blocking([&desktop, dialog] { return desktop.ask_dialog(dialog); }));
  // Cancelling answers 0, so the result is a number here, unlike the null of the download command.
  if (!chosen) return ojson(0);
  const std::string space = arg_text(ctx.args, "spaceId");
  const std::string folder = arg_text(ctx.args, "folderPath");
  std::uint64_t uploaded = 0;
  for (const std::string& picked : *chosen) {
    if (picked.empty()) continue;
    const std::filesystem::path path(picked);
    std::string name = path.filename().string();
    // The name becomes part of a remote path and must be valid UTF-8, which a local file name need
    // not be. A path that ends in a separator has no file name at all. The replacement changes
    // only the remote name and the content type derived from it; the file is still read from its
    // real path.
    if (name.empty() || !unicode::is_valid_utf8(name)) name = german ? "datei.bin" : "file.bin";
    Result<json> sent = net::server_api::upload_local_file(*ctx.state.sessions, access.account,
                                                      access.password.view(), space,
                                                      net::server_api::cloud_remote_path(folder, name),
                                                      net::server_api::cloud_content_type_for_extension(name), path);
    // Files go up one after another and the first failure ends the command. If the second of three
    // fails, the first stays on the server, the third is not tried and the answer is the error
    // without a count.
    if (!sent.ok()) return std::move(sent).error();
    ++uploaded;
  }
  return ojson(uploaded);
}

Result<ojson> cv_download_base64_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  const std::string api_path = arg_text(ctx.args, "apiPath");
  // Comparing without the query lets the window pass parameters to the one endpoint it may use.
  // The test comes before the account is taken.
  if (is_compose_label(ctx.label) && net::server_api::api_path_without_query(api_path) != "/api/files/download") {
    return refusal(german, "Dieser Download-Endpunkt ist aus dem Verfassen-Fenster nicht zulässig.",
                   "This download endpoint is not allowed from the compose window.");
  }
  CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access, take_server_account(ctx));
  CV_ASSIGN_OR_RETURN(net::server_api::DownloadedBytes got,
                      net::server_api::download_server_bytes(*ctx.state.sessions, access.account,
                                                        access.password.view(), api_path));
  ojson out = ojson::object();
  out["contentType"] = got.content_type;
  // A JSON string cannot carry arbitrary bytes, hence Base64, which makes the answer a third
  // larger: 3 bytes become 4 characters.
  out["base64"] = base64_encode(std::string_view(got.body));
  return out;
}

Result<ojson> cv_upload_bytes_base64_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(net::server_api::ServerAccountAccess access, take_server_account(ctx));
  const bool german = storage::is_german_ui(*ctx.state.db);
  auto too_large = [german] {
    return refusal(german, "Drag-and-Drop-Upload überschreitet 25 MB. Bitte den Datei-Auswahldialog verwenden.",
                   "Drag-and-drop upload exceeds 25 MB. Please use the file picker dialog.");
  };
  const std::string text = arg_text(ctx.args, "contentBase64");
  const std::string_view trimmed = unicode::trim_whitespace(text);
  // A cheap bound on the text before memory is spent on decoding. With a limit of 300 bytes it
  // would be 300 * 4 / 3 + 16 = 416 characters. White space around the text is not counted.
  if (trimmed.size() > kMaxUploadBase64Chars) return too_large();
  Result<std::vector<std::uint8_t>> bytes = base64_decode(trimmed);
  if (!bytes.ok()) return refusal(german, "Ungültige Base64-Dateidaten.", "Invalid Base64 file data.");
  // The slack in the text bound lets slightly oversized data through: 416 characters can decode to
  // 312 bytes where 300 are allowed. The decoded size therefore decides.
  if (bytes->size() > net::server_api::kMaxDirectTransferBytes) return too_large();
  CV_ASSIGN_OR_RETURN(json answer,
                      net::server_api::upload_server_file(*ctx.state.sessions, access.account, access.password.view(),
                                                     arg_text(ctx.args, "spaceId"),
                                                     arg_text(ctx.args, "remotePath"),
                                                     arg_text(ctx.args, "contentType"),
                                                     std::string(bytes->begin(), bytes->end())));
  return ojson(std::move(answer));
}

// Needs no server account of its own; a failure to open the window is returned unchanged.
Result<ojson> open_meeting_window_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  CV_ASSIGN_OR_RETURN(std::string label,
                      open_meeting_window(ctx.app, *ctx.state.db, arg_text(ctx.args, "url"),
                                          opt_text_arg(ctx.args, "title"), german));
  return ojson(label);
}

}  // namespace corvane::app
