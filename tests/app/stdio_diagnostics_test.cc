// The diagnostics commands through the program's line transport: crash reports left by an
// earlier run, frontend errors, the report preview, its export through the save dialog and
// the system summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/crash_reports.h"
#include "stdio_program.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

// The path must match the one the program derives from its home directory; the rows and crash
// reports that prepare_store plants are found only if both sides agree on it.
fs::path data_dir(const corvane::testing::TempDir& home) {
  return home / ".local/share/de.corvane.corvane-desktop";
}

// The inner block ends the first program run before this process opens the same database file.
// That run creates the store, so the INSERT finds its accounts table, and a second start then sees
// the planted data as left from before.
void prepare_store(const corvane::testing::TempDir& home) {
  {
    Program first(home.path(), {"--stdio"});
    ASSERT_EQ(first.next_line()["shell"], "window-opened");
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
  }
  auto conn = storage::open_plain_database(data_dir(home) / "corvane-desktop.db");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // One account of each kind named in the preview's account line, in the same order: 'corvane',
  // 'jmap', 'imap_smtp' and 'demo' come back as Corvane, Jmap, ImapSmtp and Demo.
  ASSERT_TRUE(conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                         "('a1', 'corvane', 'S', 's@example.org', '#111111'), "
                         "('a2', 'jmap', 'J', 'j@example.org', '#222222'), "
                         "('a3', 'imap_smtp', 'I', 'i@example.org', '#333333'), "
                         "('a4', 'demo', 'D', 'd@example.org', '#444444')")
                  .ok());
  for (const char* id : {"crash-20261216-080000", "crash-20261216-080100"}) {
    // id[18] is the last digit of the minute: in crash-20261216-080100 it is '1', which gives
    // 2026-12-16T08:01:00+00:00.
    diagnostics::CrashReportEntry e{id, std::string("2026-12-16T08:0") + id[18] + ":00+00:00",
                                    "1.2.17", "linux", "x86_64", "cv-worker-1", "src/x.cc:1:2",
                                    "boom", "#0 f\n#1 g"};
    ASSERT_TRUE(diagnostics::write_crash_report(data_dir(home) / "crash-reports", e));
  }
}

// Binary mode keeps line endings as stored, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StdioDiagnostics, PreviewExportAndSystemInfo) {
  corvane::testing::TempDir home;
  prepare_store(home);
  Program program(home.path(), {"--stdio"});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");

  json crashes = program.call(1, "main", "diag_list_pending_crashes", json::object());
  ASSERT_EQ(crashes["ok"].size(), 2u) << crashes.dump();
  // Newest first, although prepare_store wrote the 08:00 report before the 08:01 one.
  EXPECT_EQ(crashes["ok"][0]["id"], "crash-20261216-080100");
  EXPECT_EQ(crashes["ok"][0]["thread"], "cv-worker-1");

  // The made-up token lets the preview show redaction: `token=abc failed` must come back there as
  // `token=[REDACTED] failed`.
  EXPECT_EQ(program.call(2, "compose-0123456789abcdef0123456789abcdef", "diag_record_frontend_error",
                         {{"source", "compose"}, {"message", "token=abc failed"}})["ok"],
            nullptr);
  // The stored language is German.
  EXPECT_EQ(program.call(3, "Main", "diag_record_frontend_error",
                         {{"source", "x"}, {"message", "y"}})["error"],
            "Unzulässiger Aufruf aus einem externen Fenster.");
  // A compose window may record an error but not read the report, and its refusal differs from the
  // one for the unknown label `Main`.
  EXPECT_EQ(program.call(4, "compose-0123456789abcdef0123456789abcdef", "diag_get_preview",
                         json::object())["error"],
            "Unzulässiger Aufruf aus einem eingeschränkten Fenster.");

  json preview = program.call(5, "main", "diag_get_preview", json::object());
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  // Still one error: the refused call from `Main` must leave no record.
  EXPECT_EQ(preview["ok"]["errorCount"], 1);
  EXPECT_EQ(preview["ok"]["pendingCrashCount"], 2);
  std::string text = preview["ok"]["previewText"];
  // The event's time is not known beforehand, so it is cut out of the text. The last line starting
  // with `[` is the event line; if its newline is at 500 and `] [compose]` at 520, the 18
  // characters from 502 are taken.
  std::string timestamp = text.substr(text.rfind("\n[") + 2, text.find("] [compose]") - text.rfind("\n[") - 2);
  EXPECT_EQ(text,
            "--- Technische Diagnose (bereinigt, keine E-Mail-Inhalte/Passwoerter) ---\n"
            "App: corvane Desktop v1.2.17\n"
            "Plattform: linux / x86_64\n"
            "Verschluesselung: SQLite-WAL\n"
            "Konten: 4 (Corvane, Jmap, ImapSmtp, Demo)\n"
            "Offline-Modus: false | Theme: light | Sprache: de\n"
            "\n--- Absturzberichte (2) ---\n"
            "[2026-12-16T08:01:00+00:00] Thread=cv-worker-1 Ort=src/x.cc:1:2\n"
            "Meldung: boom\n"
            "Stack:\n#0 f\n#1 g\n"
            "[2026-12-16T08:00:00+00:00] Thread=cv-worker-1 Ort=src/x.cc:1:2\n"
            "Meldung: boom\n"
            "Stack:\n#0 f\n#1 g\n"
            "\n--- Letzte Fehlerereignisse (1) ---\n"
            "[" + timestamp + "] [compose] token=[REDACTED] failed\n");
  std::string without =
      program.call(6, "main", "diag_get_preview", {{"includeCrashes", false}})["ok"]["previewText"];
  EXPECT_EQ(without.find("Absturzberichte"), std::string::npos);

  // Export: cancel writes nothing, a path gets the report and its byte length.
  program.send({{"id", 7}, {"window", "main"}, {"cmd", "diag_export_bundle"}, {"args", json::object()}});
  // The export gets no answer yet: the program first writes a dialog line, and the reply must
  // carry the dialog's own id, not the request's.
  json dialog = program.next_line();
  ASSERT_TRUE(dialog.contains("dialog")) << dialog.dump();
  EXPECT_EQ(dialog["title"], "Diagnose- und Absturzbericht speichern");
  EXPECT_EQ(dialog["suggestedName"], "corvane-desktop-diagnose.txt");
  program.send({{"dialogAnswer", dialog["dialog"]}, {"paths", nullptr}});
  EXPECT_EQ(program.answer(7)["ok"], nullptr);
  fs::path target = home / "diag.txt";
  EXPECT_FALSE(fs::exists(target));
  program.send({{"id", 8}, {"window", "main"}, {"cmd", "diag_export_bundle"}, {"args", json::object()}});
  dialog = program.next_line();
  program.send({{"dialogAnswer", dialog["dialog"]}, {"paths", json::array({target.string()})}});
  json saved = program.answer(8);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // Called without options, the export includes the crash section just as the default preview
  // does.
  EXPECT_EQ(read_file(target), text);
  EXPECT_EQ(saved["ok"], text.size());

  json info = program.call(9, "main", "get_system_info", json::object());
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["totalAccounts"], 4);
  EXPECT_EQ(info["ok"]["dbPath"], (data_dir(home) / "corvane-desktop.db").string());
  EXPECT_EQ(info["ok"]["encrypted"], false);

  // Dismissal answers with the number of reports cleared and has to come last, as the preview and
  // export checks above need both still pending.
  EXPECT_EQ(program.call(10, "main", "diag_dismiss_crashes", json::object())["ok"], 2);
  EXPECT_EQ(program.call(11, "main", "diag_list_pending_crashes", json::object())["ok"], json::array());
}

}  // namespace
}  // namespace corvane::app
