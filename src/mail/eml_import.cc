#include "mail/eml_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "accounts/account_store.h"
#include "core/ascii.h"
#include "core/random.h"
#include "mail/attachment_files.h"
#include "mail/folders.h"
#include "mail/ingest.h"
#include "mail/mbox_reader.h"
#include "mail/parse.h"
#include "mail/store.h"
#include "mail/store_pipeline.h"
#include "platform/file_system.h"
#include "runtime/executor.h"
#include "storage/database.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;

// An import folder of an earlier version ("Imported") becomes the one of this version when
// it holds nothing but messages of this device: a server mailbox of that name, whose
// messages carry server uids, is left alone.
Status adopt_legacy_import_folder(storage::DbState& db, const std::string& account_id) {
  return db.with_connection([&](storage::Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(
        storage::Statement stmt,
        conn.prepare("UPDATE folders SET remote_id = ?3 WHERE account_id = ?1 AND remote_id = ?2 "
                     "AND NOT EXISTS (SELECT 1 FROM folders WHERE account_id = ?1 AND "
                     "remote_id = ?3) AND NOT EXISTS (SELECT 1 FROM messages m WHERE "
                     "m.folder_id = folders.id AND m.remote_uid NOT LIKE 'local-%')"));
    stmt.bind_text(1, account_id).bind_text(2, kLegacyImportFolderRemoteId);
    stmt.bind_text(3, kImportFolderRemoteId);
    return stmt.run();
  });
}

constexpr std::int32_t kImportFolderSortOrder = 40;

bool has_mbox_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (path.filename().string().starts_with(".") &&
      path.filename().string().find('.', 1) == std::string::npos) {
    return false;  // ".mbox" alone is a name without an extension
  }
  return ascii::iequals(extension, ".mbox");
}

ImportOutcome failed(const ImportContext& context, Error error) {
  ImportOutcome outcome;
  outcome.stored = context.stored;
  // The store's own text speaks of a synchronisation; here a lock (or another switch of
  // the encryption state) stopped an import.
  if (error.code() == ErrorCode::kEncryptionChanged) {
    error = Error::localized(kImportEncryptionChangedGerman, kImportEncryptionChangedEnglish);
  }
  outcome.failure = std::move(error);
  return outcome;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The record of one raw message, or nothing when it does not parse.
std::optional<StoredMessage> imported_record(const ImportContext& context, std::string_view raw) {
  StoredMessage m;
  m.account_id = context.account_id;
  m.folder_id = context.folder_id;
  // Time-ordered, like the message ids: the uid is a key of two indexes of messages, and a
  // random one sent every insert of an import to another page of both, which each batch's
  // commit then wrote again (and journalled).
  m.remote_uid = "local-imp-" + new_uuid_v7();
  m.new_row = true;  // the uid was made just now: no row can hold it
  m.labels = {kImportLabel};
  m.is_read = true;
  m.is_flagged = false;
  const IngestServices services{context.db, context.vault, std::nullopt, context.clock};
  if (!ingest_raw_message(raw, IngestSource::kImport, services, m).ok()) {
    return std::nullopt;  // not a message: skipped, not counted
  }
  return m;
}

// The messages are parsed ahead on worker threads while one thread stores the batches of
// kImportBatchSize in file order; the batches stay what they were without the workers.
ImportOutcome import_mbox(ImportContext& context, const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(context, platform::os_error(errno));
  LineReader reader(fd.get());
  StorePipelineOptions options;
  options.batch_messages = kImportBatchSize;
  options.batch_bytes = SIZE_MAX;
  options.fill_batches = true;
  // Room for the next batch to be parsed while one is stored, and no more: memory stays
  // bounded by about three batches (one committing, the next with its files being synced,
  // and the one after being parsed).
  options.max_pending = kImportBatchSize + 16;
  std::int64_t stored = 0;
  StorePipeline pipeline(context.db, options, [&stored](std::span<const PipelineOutcome> batch) {
    for (const PipelineOutcome& o : batch) stored += o.result.ok() ? 1 : 0;
  });
  std::optional<Error> first_failure;
  std::int64_t too_large = 0;
  std::int64_t position = 0;
  const auto skip = [&](std::uint64_t bytes) {
    ++position;
    ++too_large;
    spdlog::warn("mbox import: message {} of the file skipped, {} bytes is over the limit of {}",
                 position, bytes, kMaxMboxMessageBytes);
  };
  Status read = split_mbox(reader, [&](std::string& message) {
    ++position;
    // After the first store failure the file is still read to its end, but nothing more
    // is stored.
    if (first_failure) return;
    Status submitted =
        pipeline.submit([&context, raw = std::move(message)]() -> Result<StoredMessage> {
          std::optional<StoredMessage> m = imported_record(context, raw);
          if (!m) return Error::message("not a message");
          return *std::move(m);
        });
    message.clear();
    if (!submitted.ok()) first_failure = std::move(submitted).error();
  }, skip);
  Status finished = pipeline.finish();
  context.stored += stored;
  if (!read.ok()) return failed(context, std::move(read).error());
  if (!finished.ok()) return failed(context, std::move(finished).error());
  if (first_failure) return failed(context, std::move(*first_failure));
  ImportOutcome outcome;
  outcome.skipped_too_large = too_large;
  return outcome;
}

ImportOutcome import_eml(ImportContext& context, const fs::path& path) {
  Result<LocalFileInfo> info = local_file_info(path);
  if (!info.ok()) return failed(context, std::move(info).error());
  const Error too_large = Error::localized("EML-Datei ist größer als 50 MB.",
                                           "EML file is larger than 50 MB.", ErrorKind::kMalformed);
  if (info->size > kMaxEmlFileBytes) return failed(context, too_large);
  Result<std::string> bytes = read_local_file(path, kMaxEmlFileBytes);
  if (!bytes.ok()) return failed(context, std::move(bytes).error());
  // The file grew past the limit after its size was looked at.
  if (bytes->size() > kMaxEmlFileBytes) return failed(context, too_large);
  Status stored = store_imported_message(context, *bytes);
  if (!stored.ok()) return failed(context, std::move(stored).error());
  return ImportOutcome{};
}

}  // namespace

Status flush_import_batch(ImportContext& context) {
  if (context.batch.empty()) return ok_status();
  CV_ASSIGN_OR_RETURN(std::vector<StoreResult> ids, store_messages(context.db, context.batch));
  context.stored += static_cast<std::int64_t>(ids.size());
  context.batch.clear();
  return ok_status();
}

Status store_imported_message(ImportContext& context, std::string_view raw) {
  std::optional<StoredMessage> m = imported_record(context, raw);
  if (!m) return ok_status();
  context.batch.push_back(*std::move(m));
  if (context.batch.size() >= kImportBatchSize) return flush_import_batch(context);
  return ok_status();
}

ImportOutcome import_file_into(ImportContext& context, const fs::path& path) {
  ImportOutcome outcome = has_mbox_extension(path) ? import_mbox(context, path) : import_eml(context, path);
  if (outcome.failure) return outcome;
  Status rest = flush_import_batch(context);
  if (!rest.ok()) return failed(context, std::move(rest).error());
  outcome.stored = context.stored;
  return outcome;
}

ImportOutcome import_eml_or_mbox_file(const MailServices& services, const std::string& account_id,
                                      bool german) {
  ImportOutcome outcome;
  if (services.desktop == nullptr) {
    outcome.cancelled = true;
    return outcome;
  }
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kOpen;
  dialog.title = german ? "EML oder MBOX importieren" : "Import EML or MBOX";
  dialog.filters.push_back({german ? "E-Mail Archiv (.eml, .mbox)" : "Email Archive (.eml, .mbox)",
                            {"eml", "mbox"}});
  runtime::DialogAnswer answer = services.desktop->ask_dialog(dialog);
  if (!answer) {
    outcome.cancelled = true;
    return outcome;
  }
  if (answer->size() != 1 || (*answer)[0].empty() || !fs::path((*answer)[0]).is_absolute()) {
    outcome.failure = Error::localized("Ausgewählte Datei ist ungültig.", "Selected file is invalid.",
                                       ErrorKind::kMalformed);
    return outcome;
  }
  const fs::path path((*answer)[0]);
  storage::DbState& db = *services.db;
  Result<std::optional<accounts::Account>> account = accounts::load_account(db, account_id);
  if (!account.ok()) {
    outcome.failure = std::move(account).error();
    return outcome;
  }
  if (!*account) {
    outcome.failure = Error::localized("Konto nicht gefunden.", "Account not found.", ErrorKind::kMalformed);
    return outcome;
  }
  if (Status adopted = adopt_legacy_import_folder(db, account_id); !adopted.ok()) {
    outcome.failure = std::move(adopted).error();
    return outcome;
  }
  Result<std::string> folder =
      upsert_folder(db, account_id, kImportFolderRemoteId, german ? "Importiert" : "Imported", "custom",
                    kImportFolderSortOrder, std::nullopt);
  if (!folder.ok()) {
    outcome.failure = std::move(folder).error();
    return outcome;
  }
  ImportContext context{db, *services.vault, account_id, *folder, {}, 0, services.clock};
  return import_file_into(context, path);
}

std::string skipped_import_text(std::int64_t imported, std::int64_t skipped, bool german) {
  return german ? fmt::format("{} importiert, {} übersprungen (größer als 50 MB)", imported, skipped)
                : fmt::format("{} imported, {} skipped (larger than 50 MB)", imported, skipped);
}

Result<nlohmann::ordered_json> pick_and_import_eml_or_mbox_command(const MailServices& services,
                                                                   const std::string& account_id,
                                                                   bool german) {
  CV_ASSIGN_OR_RETURN(ImportOutcome outcome, runtime::run_blocking([&] {
                        return import_eml_or_mbox_file(services, account_id, german);
                      }));
  if (outcome.cancelled) return nlohmann::ordered_json(nullptr);
  if (outcome.failure) {
    if (outcome.stored > 0) announce_mail_change(services, false);
    return std::move(*outcome.failure);
  }
  announce_mail_change(services, false);
  if (outcome.skipped_too_large == 0) return nlohmann::ordered_json(outcome.stored);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["imported"] = outcome.stored;
  answer["skipped"] = outcome.skipped_too_large;
  answer["text"] = skipped_import_text(outcome.stored, outcome.skipped_too_large, german);
  return answer;
}

}  // namespace corvane::mail
