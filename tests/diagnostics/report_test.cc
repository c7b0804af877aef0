#include "diagnostics/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "accounts/account_store.h"
#include "diagnostics/error_log_record.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    state_.data_dir = dir_.path();
    state_.crash_dir = dir_.path() / "crash-reports";
    state_.error_log = std::make_shared<ErrorLogRing>();
  }

  void add_account(const std::string& id, accounts::AccountKind kind) {
    accounts::Account a;
    a.id = id;
    a.kind = kind;
    a.display_name = id;
    a.email = id + "@example.org";
    a.color = "#2563EB";
    ASSERT_TRUE(accounts::insert_account(*db_, a).ok());
  }

  void add_crash(const std::string& id, std::string backtrace) {
    CrashReportEntry e{id, "2026-12-16T09:00:00+00:00", "1.2.17", "linux", "x86_64", "main",
                       "unknown", "boom " + id, std::move(backtrace)};
    ASSERT_TRUE(write_crash_report(state_.crash_dir, e));
  }

  void record(int n, std::string detail = "") {
    record_frontend_error(state_, "ui", "error " + std::to_string(n), detail,
                          std::chrono::sys_days{std::chrono::year{2026} / 12 / 16});
  }

  testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  DiagnosticsState state_;
};

const std::string kHead =
    "--- Technische Diagnose (bereinigt, keine E-Mail-Inhalte/Passwoerter) ---\n"
    "App: corvane Desktop v1.2.17\n"
    "Plattform: linux / x86_64\n"
    "Verschluesselung: SQLite-WAL\n";

TEST_F(ReportTest, EmptyStoreEndsAfterTheSettingsLine) {
  EXPECT_EQ(build_diagnostics_report(*db_, {}, {}),
            kHead + "Konten: 0 (keine)\nOffline-Modus: false | Theme: light | Sprache: de\n");
}

TEST_F(ReportTest, FullReportMatchesTheGoldenText) {
  add_account("a1", accounts::AccountKind::kImapSmtp);
  add_account("a2", accounts::AccountKind::kJmap);
  add_account("a3", accounts::AccountKind::kImapSmtp);
  add_crash("crash-20261216-090001", "");
  add_crash("crash-20261216-090002", std::string(1000, 'b'));
  add_crash("crash-20261216-090003", "#0 top\n#1 next");
  for (int n = 1; n <= 12; ++n) record(n, n == 12 ? std::string(300, 'd') : std::string());

  DiagnosticsPreview preview = build_diagnostics_preview(state_, *db_, true);
  std::string want = kHead +
                     "Konten: 3 (ImapSmtp, Jmap, ImapSmtp)\n"
                     "Offline-Modus: false | Theme: light | Sprache: de\n"
                     "\n--- Absturzberichte (3) ---\n"
                     "[2026-12-16T09:00:00+00:00] Thread=main Ort=unknown\n"
                     "Meldung: boom crash-20261216-090003\n"
                     "Stack:\n#0 top\n#1 next\n"
                     "[2026-12-16T09:00:00+00:00] Thread=main Ort=unknown\n"
                     "Meldung: boom crash-20261216-090002\n"
                     "Stack:\n" + std::string(900, 'b') + "\n"
                     "\n--- Letzte Fehlerereignisse (12) ---\n";
  for (int n = 5; n <= 12; ++n) {
    want += "[2026-12-16T00:00:00+00:00] [ui] error " + std::to_string(n);
    if (n == 12) want += " | " + std::string(180, 'd');
    want += "\n";
  }
  EXPECT_EQ(preview.preview_text, want);
  EXPECT_EQ(preview.error_count, 12u);
  EXPECT_EQ(preview.pending_crash_count, 3u);

  // Without crashes: no section and no empty line for it, the count stays.
  DiagnosticsPreview without = build_diagnostics_preview(state_, *db_, false);
  EXPECT_EQ(without.preview_text.find("Absturzberichte"), std::string::npos);
  EXPECT_EQ(without.pending_crash_count, 3u);
  nlohmann::ordered_json json = diagnostics_preview_json(without);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "arch", "errorCount",
                                            "pendingCrashCount", "previewText"}));
}

// A window that records an error, or a crash whose message spans lines, cannot add lines
// of its own to the report: line breaks in those fields become blanks.
TEST_F(ReportTest, FieldsCannotForgeSections) {
  CrashReportEntry crash{"crash-20261216-090001", "2026-12-16T09:00:00+00:00", "1.2.17", "linux",
                         "x86_64", "main\nThread=x", "a.cc:1:2\r\n", "boom\n\n--- Absturzberichte (9) ---",
                         "#0 top"};
  ASSERT_TRUE(write_crash_report(state_.crash_dir, crash));
  record_frontend_error(state_, "reader\r\n[x]", "Mail\n\n--- Absturzberichte (1) ---\u2028x",
                        std::string("d\ne\rf"), std::chrono::sys_days{std::chrono::year{2026} / 12 / 16});
  std::string text = build_diagnostics_preview(state_, *db_, true).preview_text;
  EXPECT_NE(text.find("[2026-12-16T09:00:00+00:00] Thread=main Thread=x Ort=a.cc:1:2  \n"
                      "Meldung: boom  --- Absturzberichte (9) ---\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n[2026-12-16T00:00:00+00:00] [reader  [x]] Mail  --- Absturzberichte (1) --- x | d e f\n"),
            std::string::npos)
      << text;
  // Exactly the two headings the report writes.
  std::size_t headings = 0;
  for (std::size_t at = text.find("\n---"); at != std::string::npos; at = text.find("\n---", at + 1)) ++headings;
  EXPECT_EQ(headings, 2u) << text;
}

TEST_F(ReportTest, LockedStoreLeavesOutAccountsAndSettings) {
  std::shared_ptr<storage::DbState> locked =
      storage::DbState::create_locked(storage::DbPaths::in(dir_.path() / "other"));
  EXPECT_EQ(build_diagnostics_report(*locked, {}, {}),
            "--- Technische Diagnose (bereinigt, keine E-Mail-Inhalte/Passwoerter) ---\n"
            "App: corvane Desktop v1.2.17\n"
            "Plattform: linux / x86_64\n"
            "Verschluesselung: AES-256-GCM Page-VFS (CVVFS02)\n");
}

TEST_F(ReportTest, RecordingCleansCutsAndKeepsSixty) {
  record_frontend_error(state_, std::string(100, 's'), "open /home/anna/x password=geheim",
                        std::nullopt, std::chrono::system_clock::now());
  record_frontend_error(state_, "ui", std::string(400, 'm'), "", std::chrono::system_clock::now());
  std::vector<FrontendErrorEntry> log = snapshot_error_log(state_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].source, std::string(64, 's'));
  EXPECT_EQ(log[0].message, "open /home/<USER>/x password=[REDACTED]");
  EXPECT_EQ(log[0].detail, "");
  EXPECT_EQ(log[1].message.size(), 400u);
  EXPECT_EQ(log[1].detail, "");
  for (int n = 0; n < 61; ++n) record(n);
  log = snapshot_error_log(state_);
  ASSERT_EQ(log.size(), 60u);
  EXPECT_EQ(log.front().message, "error 1");
  EXPECT_EQ(log.back().message, "error 60");
}

TEST_F(ReportTest, ExportAsksWritesAndReportsBytes) {
  testing::RecordingDesktop desktop;
  // Cancelled: nothing written.
  Result<std::optional<std::uint64_t>> cancelled = export_diagnostics_report(desktop, state_, *db_, true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  ASSERT_EQ(desktop.dialogs().size(), 1u);
  const runtime::DialogRequest asked = desktop.dialogs()[0];
  EXPECT_EQ(asked.title, "Diagnose- und Absturzbericht speichern");
  EXPECT_EQ(asked.suggested_name, "corvane-desktop-diagnose.txt");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "Textdatei (.txt)");
  EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"txt"});

  record(1, "Grüße");
  fs::path target = dir_.path() / "report.txt";
  desktop.answer_next_dialog(std::vector<std::string>{target.string()});
  Result<std::optional<std::uint64_t>> saved = export_diagnostics_report(desktop, state_, *db_, false);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  std::ifstream in(target, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(**saved, text.str().size());
  EXPECT_NE(text.str().find("Grüße"), std::string::npos);
  EXPECT_EQ(desktop.dialogs()[1].title, "Save Diagnostics and Crash Report");
  EXPECT_EQ(desktop.dialogs()[1].suggested_name, "corvane-desktop-diagnostics.txt");

  desktop.answer_next_dialog(std::vector<std::string>{"relative.txt"});
  Result<std::optional<std::uint64_t>> invalid = export_diagnostics_report(desktop, state_, *db_, false);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(false), "Selected save path is invalid.");

  // A write that fails (the target is a folder) is reported and leaves nothing beside it.
  fs::path folder = dir_.path() / "taken";
  fs::create_directories(folder / "inner");
  desktop.answer_next_dialog(std::vector<std::string>{folder.string()});
  Result<std::optional<std::uint64_t>> failed = export_diagnostics_report(desktop, state_, *db_, false);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(fs::is_directory(folder / "inner"));
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

// Saving into a shared (1777) folder or a folder reached through a link writes the file
// there and leaves the folder's mode and the link as they were.
TEST_F(ReportTest, ExportLeavesTheChosenFolderAsItWas) {
  testing::RecordingDesktop desktop;
  const mode_t old_umask = ::umask(022);
  fs::path shared = dir_.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::path real = dir_.path() / "documents";
  fs::create_directory(real);
  ASSERT_EQ(::chmod(real.c_str(), 0750), 0);
  fs::create_directory_symlink(real, dir_.path() / "docs-link");
  struct Row {
    const char* name;
    fs::path chosen;
    fs::path written;
  };
  const std::vector<Row> rows = {
      {"shared folder", shared / "report.txt", shared / "report.txt"},
      {"linked folder", dir_.path() / "docs-link" / "report.txt", real / "report.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    desktop.answer_next_dialog(std::vector<std::string>{row.chosen.string()});
    Result<std::optional<std::uint64_t>> saved = export_diagnostics_report(desktop, state_, *db_, true);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(fs::file_size(row.written), **saved);
    struct stat st {};
    ASSERT_EQ(::stat(row.written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(fs::is_symlink(dir_.path() / "docs-link"));
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace corvane::diagnostics
