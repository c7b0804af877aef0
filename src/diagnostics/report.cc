/*
 * Assembles a plain-text diagnosis from the store's state, the error log and the pending crash
 * reports, and hands it out as a preview or writes it to a file the user picks. Preview and export
 * share one path: the crash and error lists are read first, the report text is built from them,
 * and the export then saves that text unchanged. The counts beside the text come from the whole
 * lists, while the text itself shows only a capped selection.
 */
#include "diagnostics/report.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "accounts/account_store.h"
#include "config/app_context.h"
#include "config/platform_names.h"
#include "diagnostics/error_log_record.h"
#include "diagnostics/redact.h"
#include "platform/file_replace.h"
#include "runtime/executor.h"
#include "storage/settings.h"

namespace corvane::diagnostics {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReportCrashes = 2;
constexpr std::size_t kReportErrors = 8;
// Both character caps count Unicode scalar values, so a cut never splits a UTF-8 sequence.
constexpr std::size_t kReportBacktraceChars = 900;
constexpr std::size_t kReportDetailChars = 180;

std::string_view report_kind_name(accounts::AccountKind kind) {
  switch (kind) {
    case accounts::AccountKind::kCorvane: return "Corvane";
    case accounts::AccountKind::kJmap: return "Jmap";
    case accounts::AccountKind::kImapSmtp: return "ImapSmtp";
    case accounts::AccountKind::kDemo: return "Demo";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new kind lacks its case.
  return "ImapSmtp";
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order; plain
// json would sort the keys.
nlohmann::ordered_json diagnostics_preview_json(const DiagnosticsPreview& preview) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appVersion"] = config::kVersion;
  out["os"] = config::kPlatformOs;
  out["arch"] = config::kPlatformArch;
  out["errorCount"] = preview.error_count;
  out["pendingCrashCount"] = preview.pending_crash_count;
  out["previewText"] = preview.preview_text;
  return out;
}

// Event and crash texts are flattened or cut here but not redacted, so callers must pass entries
// that are already cleaned.
std::string build_diagnostics_report(storage::DbState& db,
                                     const std::vector<FrontendErrorEntry>& errors,
                                     const std::vector<CrashReportEntry>& crashes) {
  std::string out = "--- Technische Diagnose (bereinigt, keine E-Mail-Inhalte/Passwoerter) ---\n";
  out += fmt::format("App: corvane Desktop v{}\n", config::kVersion);
  out += fmt::format("Plattform: {} / {}\n", config::kPlatformOs, config::kPlatformArch);
  out += fmt::format("Verschluesselung: {}\n", db.encryption_enabled.load()
                                                   ? "AES-256-GCM Page-VFS (CVVFS02)"
                                                   : "SQLite-WAL");
  // A locked store skips both reads and the report goes on without them. Each result is tested on
  // its own, so a failed account list still leaves the settings line.
  if (!db.locked.load()) {
    if (Result<std::vector<accounts::Account>> list = accounts::list_accounts_with_unread(db);
        list.ok()) {
      std::string kinds;
      for (const accounts::Account& account : *list) {
        if (!kinds.empty()) kinds += ", ";
        kinds += report_kind_name(account.kind);
      }
      // Kinds are listed once per account, repeats included: two JMAP accounts and a demo give
      // "Konten: 3 (Jmap, Jmap, Demo)", no accounts give "Konten: 0 (keine)".
      out += fmt::format("Konten: {} ({})\n", list->size(), kinds.empty() ? "keine" : kinds);
    }
    if (Result<storage::AppSettings> settings = storage::load_app_settings(db); settings.ok()) {
      out += fmt::format("Offline-Modus: {} | Theme: {} | Sprache: {}\n",
                         settings->offline_mode ? "true" : "false", settings->theme,
                         settings->language);
    }
  }
  if (!crashes.empty()) {
    out += fmt::format("\n--- Absturzberichte ({}) ---\n", crashes.size());
    // The list is newest first, so counting from the front picks the latest ones. The heading
    // gives the full number: with five crashes it says 5 and two follow.
    for (std::size_t i = 0; i < std::min(crashes.size(), kReportCrashes); ++i) {
      const CrashReportEntry& crash = crashes[i];
      out += fmt::format("[{}] Thread={} Ort={}\n", flatten_line_breaks(crash.timestamp_utc),
                         flatten_line_breaks(crash.thread), flatten_line_breaks(crash.location));
      out += fmt::format("Meldung: {}\n", flatten_line_breaks(crash.message));
      if (!crash.backtrace.empty()) {
        out += "Stack:\n" + truncate_chars(crash.backtrace, kReportBacktraceChars) + "\n";
      }
    }
  }
  if (!errors.empty()) {
    out += fmt::format("\n--- Letzte Fehlerereignisse ({}) ---\n", errors.size());
    // Errors are oldest first, so the tail is wanted: 11 entries start at index 3 and print 3 to
    // 10. The comparison keeps the unsigned subtraction from wrapping when there are fewer than
    // eight.
    std::size_t first = errors.size() > kReportErrors ? errors.size() - kReportErrors : 0;
    for (std::size_t i = first; i < errors.size(); ++i) {
      const FrontendErrorEntry& error = errors[i];
      // Any window can record an error; its fields must not add lines that pass for
      // sections of the report.
      out += fmt::format("[{}] [{}] {}", flatten_line_breaks(error.timestamp),
                         flatten_line_breaks(error.source), flatten_line_breaks(error.message));
      if (!error.detail.empty()) {
        // Flattening puts one space for a break, so it cannot lengthen the cut text.
        out += " | " + flatten_line_breaks(truncate_chars(error.detail, kReportDetailChars));
      }
      out += "\n";
    }
  }
  return out;
}

DiagnosticsPreview build_diagnostics_preview(DiagnosticsState& state, storage::DbState& db,
                                             bool include_crashes) {
  std::vector<CrashReportEntry> crashes = read_pending_crash_reports(state.crash_dir);
  std::vector<FrontendErrorEntry> errors = snapshot_error_log(state);
  DiagnosticsPreview preview;
  preview.error_count = errors.size();
  preview.pending_crash_count = crashes.size();
  // The conditional yields a temporary copy of the list, which lives until the builder returns.
  preview.preview_text =
      build_diagnostics_report(db, errors, include_crashes ? crashes : std::vector<CrashReportEntry>{});
  return preview;
}

Result<std::optional<std::uint64_t>> export_diagnostics_report(runtime::DesktopServices& desktop,
                                                               DiagnosticsState& state,
                                                               storage::DbState& db, bool german) {
  // Built before the dialog opens, so the file shows the state at the time of the call, however
  // long the user takes to answer.
  std::string text = build_diagnostics_preview(state, db, true).preview_text;
  return runtime::run_blocking([&]() -> Result<std::optional<std::uint64_t>> {
    runtime::DialogRequest dialog;
    dialog.kind = runtime::DialogKind::kSave;
    dialog.title = german ? "Diagnose- und Absturzbericht speichern"
                          : "Save Diagnostics and Crash Report";
    dialog.suggested_name =
        german ? "corvane-desktop-diagnose.txt" : "corvane-desktop-diagnostics.txt";
    dialog.filters.push_back({german ? "Textdatei (.txt)" : "Text File (.txt)", {"txt"}});
    runtime::DialogAnswer answer = desktop.ask_dialog(dialog);
    // Cancelling is a success with an empty optional, which callers can tell from an error.
    if (!answer) return std::optional<std::uint64_t>();
    // The size test comes first because the later tests read element 0. A path ending in a
    // separator, such as "/tmp/", has an empty filename and is refused.
    if (answer->size() != 1 || !fs::path((*answer)[0]).is_absolute() ||
        fs::path((*answer)[0]).filename().empty()) {
      return Error::localized("Ausgewählter Speicherpfad ist ungültig.",
                              "Selected save path is invalid.");
    }
    CV_RETURN_IF_ERROR(platform::replace_user_file(fs::path((*answer)[0]), text));
    // Reached only after the write succeeded; the size is in bytes, not characters.
    return std::optional<std::uint64_t>(text.size());
  });
}

}  // namespace corvane::diagnostics
