/*
 * Gives the frontend its view of crash reports, the error log and system facts, and sends or saves
 * reports built from them. The bodies share the diagnostics object in AppState, whose crash_dir is
 * where listing and dismissing both work. Most call the diagnostics functions directly on the
 * command's task; the system info is read in a job on the blocking pool. No body here emits an
 * event, so a window learns of a change from its own call's answer.
 */
#include "app/commands/diagnostics.h"

#include <chrono>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/commands/args.h"
#include "core/json.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/error_log_record.h"
#include "diagnostics/report.h"
#include "diagnostics/support_ticket.h"
#include "diagnostics/system_info.h"
#include "runtime/executor.h"
#include "net/http/session_pool.h"
#include "storage/ui_language.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

Result<ojson> diag_list_pending_crashes_body(CommandContext& ctx) {
  ojson list = ojson::array();
  // The folder is read anew on each call, so a dismissal shows in the next listing. With no
  // reports the answer is an empty array.
  for (const diagnostics::CrashReportEntry& entry :
       diagnostics::read_pending_crash_reports(ctx.state.diagnostics->crash_dir)) {
    list.push_back(diagnostics::crash_report_json(entry));
  }
  return list;
}

Result<ojson> diag_dismiss_crashes_body(CommandContext& ctx) {
  return ojson(diagnostics::delete_crash_reports(ctx.state.diagnostics->crash_dir));
}

Result<ojson> diag_record_frontend_error_body(CommandContext& ctx) {
  // Kept in a local because the view passed below points into it. A missing detail stays nullopt
  // and so differs from an empty text.
  std::optional<std::string> detail = opt_text_arg(ctx.args, "detail");
  diagnostics::record_frontend_error(*ctx.state.diagnostics, arg_text(ctx.args, "source"),
                                     arg_text(ctx.args, "message"),
                                     detail ? std::optional<std::string_view>(*detail) : std::nullopt,
                                     ctx.state.sessions->clock().wall_now());
  return ojson(nullptr);
}

Result<ojson> diag_get_preview_body(CommandContext& ctx) {
  // Crashes are left out just when the caller sends false; a missing or null flag counts as true.
  bool include_crashes = opt_bool_arg(ctx.args, "includeCrashes").value_or(true);
  return diagnostics::diagnostics_preview_json(
      diagnostics::build_diagnostics_preview(*ctx.state.diagnostics, *ctx.state.db, include_crashes));
}

Result<ojson> diag_export_bundle_body(CommandContext& ctx) {
  bool german = storage::is_german_ui(*ctx.state.db);
  CV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> written,
                      diagnostics::export_diagnostics_report(ctx.app, *ctx.state.diagnostics,
                                                             *ctx.state.db, german));
  // Tests whether a number is there, not its value: a written 0 is answered as 0, while an empty
  // optional gives null.
  return written ? ojson(*written) : ojson(nullptr);
}

Result<ojson> get_system_info_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  // The lambda shares ownership of database and vault, so both stay alive while the job uses them.
  CV_ASSIGN_OR_RETURN(diagnostics::SystemInfo info,
                      runtime::run_blocking([db, vault]() -> Result<diagnostics::SystemInfo> {
                        return diagnostics::read_system_info(*db, *vault);
                      }));
  return diagnostics::system_info_json(info);
}

Result<ojson> diag_submit_support_report_body(CommandContext& ctx) {
  auto arg = ctx.args.find("request");
  // Covers a missing key; a null "request" goes on to the parser, which has to judge it.
  if (arg == ctx.args.end()) return json::missing_field_error("request");
  CV_ASSIGN_OR_RETURN(diagnostics::SupportReportRequest request,
                      diagnostics::support_request_from_json(*arg));
  // Filled after the request has parsed, so a malformed one fails before anything is submitted.
  // The submission gets these four handles instead of the whole AppState.
  diagnostics::SupportTicketServices services;
  services.db = ctx.state.db;
  services.vault = ctx.state.vault;
  services.sessions = ctx.state.sessions;
  services.diagnostics = ctx.state.diagnostics;
  CV_ASSIGN_OR_RETURN(diagnostics::SupportTicketResult result,
                      diagnostics::submit_support_ticket(services, request));
  return diagnostics::support_result_json(result);
}

}  // namespace corvane::app
