// Calendar and contact files: importing an .ics file into one account's calendar or a
// .vcf file into its contacts, and exporting all events or all contacts of all accounts
// into one file, through the desktop's open and save dialogs.
//
// Imports are local only (no server writes) and store all records of a file in one
// transaction: a failure stores none of them. Records the readers refuse (invalid dates,
// cut-off items, items over a limit) are counted, never dropped without a word. A
// leading byte-order mark is skipped. Exports
// are written with platform::replace_user_file: a temporary file beside the target renamed
// over it, so a failure leaves an existing file as it was, and the chosen folder keeps its
// mode.
//
// Each call blocks (dialog, file and database work); run it on a worker thread, never the
// shell's main thread. Results: the number of records read (import) or written (export),
// nothing when the dialog was cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/file_system.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::groupware {

// Imported files may hold at most this many bytes.
inline constexpr std::uint64_t kMaxImportBytes = 20 * 1024 * 1024;

// What an import stored and what it left out.
struct ImportOutcome {
  std::size_t imported = 0;         // records read and stored
  std::size_t skipped = 0;          // records refused by the reader
  std::size_t photos_left_out = 0;  // cards stored without their too large photo
};

// The answer of an import command: the number of records stored when nothing was left
// out, else {"imported", "skipped", "photosLeftOut", "text"} with the summary for the user
// ("3 importiert, 2 übersprungen (ungültig oder unvollständig)" / "3 imported, 2 skipped
// (invalid or incomplete)", and "; 1 Foto(s) über 4 MB nicht übernommen" / "; 1 photo(s)
// over 4 MB left out").
nlohmann::ordered_json import_answer(const ImportOutcome& outcome, bool german);

// Failures: "Ausgewählte Datei ist ungültig." / "Selected file is invalid."; "ICS-Datei ist
// größer als 20 MB." / "ICS file is larger than 20 MB." (VCF alike); the system's text
// for metadata and read errors; "stream did not contain valid UTF-8"; the store's text
// ("FOREIGN KEY constraint failed" for an account that does not exist).
// `clock` is the wall time the events are read at (the calendar writer's "now").
[[nodiscard]] Result<std::optional<ImportOutcome>> pick_and_import_ics(
    runtime::DesktopServices& desktop, storage::DbState& db, bool german,
    std::string_view account_id, const runtime::Clock& clock,
    platform::FileSystem& fs = platform::real_file_system());
[[nodiscard]] Result<std::optional<ImportOutcome>> pick_and_import_vcf(
    runtime::DesktopServices& desktop, storage::DbState& db, bool german,
    std::string_view account_id, platform::FileSystem& fs = platform::real_file_system());

// Failures: "Ausgewählter Speicherpfad ist ungültig." / "Selected save path is invalid.";
// the store's text; replace_user_file's texts of the write. The calendar's DTSTAMPs are
// the wall time of `clock`.
[[nodiscard]] Result<std::optional<std::size_t>> pick_and_export_ics(
    runtime::DesktopServices& desktop, storage::DbState& db, bool german,
    const runtime::Clock& clock);
[[nodiscard]] Result<std::optional<std::size_t>> pick_and_export_vcf(
    runtime::DesktopServices& desktop, storage::DbState& db, bool german);

}  // namespace corvane::groupware
