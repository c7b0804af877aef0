// Bringing a message file (.eml) or a Unix mailbox (.mbox) into an account: the open
// dialog, the account's import folder (remote id "local-imported", a folder of this device
// alone, named "Importiert" / "Imported"; one that earlier versions made as "Imported" with
// only imported messages in it is taken over), and every message stored like mail from a server, in batches of
// kImportBatchSize through store_messages, with the label "Import", read, under a new
// "local-imp-<uuid>" remote uid with a time-ordered UUID (importing a file twice stores it
// twice). Messages that do not parse are skipped and not counted.
//
// A mailbox's messages are parsed (and their crypto analysed) ahead on a few worker threads
// while one thread stores the batches, in file order (mail/store_pipeline.h). Memory stays
// bounded by about two batches, whatever the file's size. Every full batch is committed as it fills, so a failure part-way leaves the
// earlier batches stored; the outcome then reports both the failure and what was stored.
//
// Thread-safe; blocks (dialog, file, store). Texts are German/English pairs except the
// system's and the store's own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/stored_message.h"
#include "mail/write_back.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/vault.h"

namespace corvane::mail {

inline constexpr std::size_t kImportBatchSize = 100;
inline constexpr std::uint64_t kMaxEmlFileBytes = 52428800;
inline constexpr const char* kImportFolderRemoteId = "local-imported";
// The import folder's remote id in stores of earlier versions.
inline constexpr const char* kLegacyImportFolderRemoteId = "Imported";
inline constexpr const char* kImportLabel = "Import";
// When the store was locked, unlocked or its encryption switched while batches were
// being stored (the store's kEncryptionChangedText).
inline constexpr const char* kImportEncryptionChangedGerman =
    "Verschlüsselungsstatus hat sich während des Imports geändert.";
inline constexpr const char* kImportEncryptionChangedEnglish =
    "The encryption status changed during the import.";

// The batch being filled and the running count of one import.
struct ImportContext {
  storage::DbState& db;
  storage::CredentialVault& vault;
  std::string account_id;
  std::string folder_id;
  std::vector<StoredMessage> batch;
  std::int64_t stored = 0;
  // The wall time of a message without a readable Date; null: the system clock.
  const runtime::Clock* clock = nullptr;
};

// Parses one raw message (skipping it silently when it does not parse), takes the bodies
// and attachments of decrypted inner content when the crypto analysis gives some that
// parses, appends the record and stores the batch once it is full. Failure: the store's.
[[nodiscard]] Status store_imported_message(ImportContext& context, std::string_view raw);

// Stores what is left in the batch (nothing when it is empty) and counts it.
[[nodiscard]] Status flush_import_batch(ImportContext& context);

struct ImportOutcome {
  bool cancelled = false;
  std::int64_t stored = 0;       // also when `failure` is set: the batches committed before it
  std::int64_t skipped_too_large = 0;  // mailbox messages over kMaxMboxMessageBytes
  std::optional<Error> failure;
};

// Imports the file at `path` (an .mbox by its extension, ignoring ASCII case; anything
// else is one message) into the context's folder. Failures: the system's text for a file
// that cannot be opened, examined or read; "EML-Datei ist größer als 50 MB." / "EML file
// is larger than 50 MB."; the first store failure (after it the mailbox is still read to
// its end, but no further message is stored), with the import's own pair
// kImportEncryptionChangedGerman / kImportEncryptionChangedEnglish in place of the
// store's text for a switch of the encryption state.
ImportOutcome import_file_into(ImportContext& context, const std::filesystem::path& path);

// The whole import: the open dialog ("EML oder MBOX importieren" / "Import EML or MBOX",
// one filter over "eml" and "mbox"), the import folder, then import_file_into. Cancelled:
// `cancelled`. Failures besides import_file_into's: "Ausgewählte Datei ist ungültig." /
// "Selected file is invalid."; "Konto nicht gefunden." / "Account not found." for an
// unknown account; the folder write's text.
ImportOutcome import_eml_or_mbox_file(const MailServices& services, const std::string& account_id,
                                      bool german);

// "{n} importiert, {k} übersprungen (größer als 50 MB)" / "{n} imported, {k} skipped
// (larger than 50 MB)".
std::string skipped_import_text(std::int64_t imported, std::int64_t skipped, bool german);

// The body of pick_and_import_eml_or_mbox after its guards: null when cancelled, else the
// number stored, or, when mailbox messages over the limit were skipped, the object
// {"imported": n, "skipped": k, "text": skipped_import_text}; "mail:updated" follows every
// such answer, and a failure after stored batches, so that the list shows what was stored.
Result<nlohmann::ordered_json> pick_and_import_eml_or_mbox_command(const MailServices& services,
                                                                   const std::string& account_id,
                                                                   bool german);

}  // namespace corvane::mail
