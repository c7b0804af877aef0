/*
 * Imports calendar and contact files the user picks, and exports the stored records to a file the
 * user names. An import runs from the dialog through size and encoding checks to the parser and
 * the store; an export runs from the dialog through the query to the writer and the file. An empty
 * optional means the user cancelled, which stays distinct from a count of zero. A failing step
 * returns its error before later steps run. The dialog texts of each format sit in a FileKind, so
 * both formats share pick_text and pick_target.
 */
#include "groupware/file_exchange.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/file_dialogs.h"
#include "groupware/icalendar.h"
#include "groupware/vcard.h"
#include "platform/file_replace.h"

namespace corvane::groupware {
namespace {

// Each field is a const char* and the two constants below fill them by position, so swapped
// strings would still compile. A new field has to go in at the same place in both. The extension
// is written without its dot.
struct FileKind {
  const char* import_title_de;
  const char* import_title_en;
  const char* export_title_de;
  const char* export_title_en;
  const char* filter;
  const char* extension;
  const char* default_name_de;
  const char* default_name_en;
  const char* too_large_de;
  const char* too_large_en;
};

// The 20 MB in these messages is fixed text, while the check compares against kMaxImportBytes, so
// a changed limit needs new wording here and in kVcf.
constexpr FileKind kIcs{"Kalender (.ics) importieren", "Import Calendar (.ics)",
                        "Kalender als .ics exportieren", "Export Calendar as .ics",
                        "iCalendar (.ics)", "ics", "corvane-kalender.ics", "corvane-calendar.ics",
                        "ICS-Datei ist größer als 20 MB.", "ICS file is larger than 20 MB."};
constexpr FileKind kVcf{"Kontakte (.vcf) importieren", "Import Contacts (.vcf)",
                        "Kontakte als .vcf exportieren", "Export Contacts as .vcf",
                        "vCard (.vcf)", "vcf", "corvane-kontakte.vcf", "corvane-contacts.vcf",
                        "VCF-Datei ist größer als 20 MB.", "VCF file is larger than 20 MB."};

// The chosen file's text, or nothing when the dialog was cancelled.
Result<std::optional<std::string>> pick_text(runtime::DesktopServices& desktop,
                                             const FileKind& kind, bool german,
                                             platform::FileSystem& fs) {
  runtime::DialogRequest request;
  request.kind = runtime::DialogKind::kOpen;
  request.title = german ? kind.import_title_de : kind.import_title_en;
  request.filters.push_back({kind.filter, {kind.extension}});
  CV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> path,
                      ask_for_one_path(desktop, request, invalid_file_error()));
  if (!path) return std::optional<std::string>();
  const Error too_large = Error::localized(kind.too_large_de, kind.too_large_en, ErrorKind::kMalformed);
  // Refuses a file already known to be too large before any of its content is held in memory.
  CV_ASSIGN_OR_RETURN(std::uint64_t size, fs.file_size(*path));
  if (size > kMaxImportBytes) return too_large;
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, read_at_most(fs, *path, kMaxImportBytes));
  // The file may have grown since its size was read.
  if (bytes.size() > kMaxImportBytes) return too_large;
  std::string text(bytes.begin(), bytes.end());
  // One bad byte refuses the whole file, so nothing of it reaches the parser. An ü saved as
  // Latin-1, the single byte 0xFC, fails here. A byte-order mark passes, being valid UTF-8, and is
  // removed afterwards.
  if (!unicode::is_valid_utf8(text)) {
    return Error::message("stream did not contain valid UTF-8", ErrorKind::kMalformed);
  }
  // Editors that write a byte-order mark would otherwise hide the first BEGIN line.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return std::optional<std::string>(std::move(text));
}

// Only asks for the path and writes nothing, so the exports can still fail or stop before the
// target is touched.
Result<std::optional<std::filesystem::path>> pick_target(runtime::DesktopServices& desktop,
                                                         const FileKind& kind, bool german) {
  runtime::DialogRequest request;
  request.kind = runtime::DialogKind::kSave;
  request.title = german ? kind.export_title_de : kind.export_title_en;
  request.filters.push_back({kind.filter, {kind.extension}});
  request.suggested_name = german ? kind.default_name_de : kind.default_name_en;
  return ask_for_one_path(desktop, request, invalid_save_path_error());
}

}  // namespace

Result<std::optional<ImportOutcome>> pick_and_import_ics(runtime::DesktopServices& desktop,
                                                         storage::DbState& db, bool german,
                                                         std::string_view account_id,
                                                         const runtime::Clock& clock,
                                                         platform::FileSystem& fs) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> text, pick_text(desktop, kIcs, german, fs));
  if (!text) return std::optional<ImportOutcome>();
  ImportOutcome outcome;
  const std::vector<CalendarEvent> events =
      parse_ics_events(*text, account_id, kDefaultEventColor, runtime::wall_nanos(clock), user_zone_name(),
                       &outcome.skipped);
  // The parsed events go to the store in one call, and an error there returns without a count.
  // Entries the parser skipped do not hold back the others.
  CV_RETURN_IF_ERROR(upsert_calendar_events(db, events));
  outcome.imported = events.size();
  return std::optional<ImportOutcome>(outcome);
}

Result<std::optional<ImportOutcome>> pick_and_import_vcf(runtime::DesktopServices& desktop,
                                                         storage::DbState& db, bool german,
                                                         std::string_view account_id,
                                                         platform::FileSystem& fs) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> text, pick_text(desktop, kVcf, german, fs));
  if (!text) return std::optional<ImportOutcome>();
  VcardReadCounts counts;
  const std::vector<Contact> contacts = parse_vcards(*text, account_id, &counts);
  CV_RETURN_IF_ERROR(upsert_contacts(db, contacts));
  // Filled by position: imported, skipped, photos left out. The last two come from counts, which
  // parse_vcards has filled by now.
  return std::optional<ImportOutcome>(
      ImportOutcome{contacts.size(), counts.skipped, counts.photos_left_out});
}

// The answer has two shapes and its reader must accept both: a bare number when nothing was left
// out, otherwise an object with the counts and a sentence. Twelve clean contacts give 12. With two
// skipped and one photo dropped, the English text is "12 imported, 2 skipped (invalid or
// incomplete); 1 photo(s) over 4 MB left out".
nlohmann::ordered_json import_answer(const ImportOutcome& outcome, bool german) {
  if (outcome.skipped == 0 && outcome.photos_left_out == 0) {
    return nlohmann::ordered_json(outcome.imported);
  }
  std::string text = german ? fmt::format("{} importiert, {} übersprungen (ungültig oder unvollständig)",
                                          outcome.imported, outcome.skipped)
                            : fmt::format("{} imported, {} skipped (invalid or incomplete)",
                                          outcome.imported, outcome.skipped);
  if (outcome.photos_left_out > 0) {
    text += german ? fmt::format("; {} Foto(s) über 4 MB nicht übernommen", outcome.photos_left_out)
                   : fmt::format("; {} photo(s) over 4 MB left out", outcome.photos_left_out);
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["imported"] = outcome.imported;
  answer["skipped"] = outcome.skipped;
  answer["photosLeftOut"] = outcome.photos_left_out;
  answer["text"] = std::move(text);
  return answer;
}

Result<std::optional<std::size_t>> pick_and_export_ics(runtime::DesktopServices& desktop,
                                                       storage::DbState& db, bool german,
                                                       const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> path, pick_target(desktop, kIcs, german));
  if (!path) return std::optional<std::size_t>();
  CV_ASSIGN_OR_RETURN(std::vector<CalendarEvent> events, query_calendar_events(db));
  // The query has succeeded and the calendar text is complete before replace_user_file is called,
  // so a failed query leaves a file already at that path as it was. With no stored events the call
  // is still made, and success returns 0.
  CV_RETURN_IF_ERROR(platform::replace_user_file(*path, write_ics_calendar(events, runtime::wall_nanos(clock))));
  return std::optional<std::size_t>(events.size());
}

Result<std::optional<std::size_t>> pick_and_export_vcf(runtime::DesktopServices& desktop,
                                                       storage::DbState& db, bool german) {
  CV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> path, pick_target(desktop, kVcf, german));
  if (!path) return std::optional<std::size_t>();
  // The query comes after the dialog, so cancelling costs no database work.
  CV_ASSIGN_OR_RETURN(std::vector<Contact> contacts, query_contacts(db, std::nullopt, true));
  CV_RETURN_IF_ERROR(platform::replace_user_file(*path, write_vcard(contacts)));
  return std::optional<std::size_t>(contacts.size());
}

}  // namespace corvane::groupware
