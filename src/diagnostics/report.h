// The diagnostics report: a short plain text for support, without mail content or secrets
// (version and platform, storage mode, account kinds, three settings, the newest crash
// reports and the latest frontend errors). Its texts are German whatever the UI language.
//
// Thread-safety: the functions read the store through DbState (taking its slot mutex
// themselves) and must run on the blocking pool or a command task, never while the caller
// holds the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/diagnostics_state.h"
#include "diagnostics/error_log.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::diagnostics {

struct DiagnosticsPreview {
  std::size_t error_count = 0;
  std::size_t pending_crash_count = 0;
  std::string preview_text;
};

// Keys in the fixed order appVersion, os, arch, errorCount, pendingCrashCount, previewText.
nlohmann::ordered_json diagnostics_preview_json(const DiagnosticsPreview& preview);

// The report text for these errors (oldest first) and crash reports (newest first; empty
// for none). Lines it cannot read (accounts, settings) are left out. Never fails.
std::string build_diagnostics_report(storage::DbState& db,
                                     const std::vector<FrontendErrorEntry>& errors,
                                     const std::vector<CrashReportEntry>& crashes);

// The pending crash reports are counted whether or not they go into the text.
DiagnosticsPreview build_diagnostics_preview(DiagnosticsState& state, storage::DbState& db,
                                             bool include_crashes);

// Asks where to save the report (crash reports included) and writes it there with
// platform::replace_user_file (a temporary beside the target, renamed over it: a failed
// write leaves an existing file intact, and the chosen folder is left as it is).
// The number of bytes written, or nothing when the user cancelled.
// Errors: "Ausgewählter Speicherpfad ist ungültig." / "Selected save path is invalid." for
// an answer that is no local path; replace_user_file's texts when writing fails.
// REQUIRES: not on the shell's main thread (the dialog waits for the user).
[[nodiscard]] Result<std::optional<std::uint64_t>> export_diagnostics_report(
    runtime::DesktopServices& desktop, DiagnosticsState& state, storage::DbState& db,
    bool german);

}  // namespace corvane::diagnostics
