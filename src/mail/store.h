// The one write path of mail into the local store, and the one local removal of a message.
//
// Every function takes the DbState and takes its slot mutex itself; never call one while
// holding it. All block; callers run them on the blocking pool. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "mail/attachment_blobs.h"
#include "mail/side_records.h"
#include "mail/stored_message.h"
#include "storage/blob_files.h"
#include "storage/crypto_base.h"
#include "storage/db_state.h"

namespace corvane::mail {

struct StoreResult {
  std::string message_id;
  bool is_new = false;
  friend bool operator==(const StoreResult&, const StoreResult&) = default;
};

inline constexpr const char* kEncryptionChangedText =
    "Verschlüsselungsstatus hat sich während der Synchronisation geändert.";

// Writes a batch of messages in one transaction: rows, bodies, attachments (bytes into new
// blob files written before the transaction, without the mutex, all in one sub-directory
// of the blob folder), labels and full-text rows.
// Returns one (id, is-new) pair per record in input order. An empty batch returns at once.
//
// Failures: the locked-store text; kEncryptionChangedText when the connection was replaced
// or local encryption switched while the blob files were written; a blob write's text; a
// database error's text. On any failure nothing of the batch is stored and the new blob
// files are removed again; the files of replaced attachments are removed only after the
// commit. change_counter rises by one after each committed batch.
Result<std::vector<StoreResult>> store_messages(storage::DbState& db,
                                                const std::vector<StoredMessage>& batch);
Result<std::vector<StoreResult>> store_messages(storage::DbState& db,
                                                const std::vector<StoredMessage>& batch,
                                                AttachmentBlobs& blobs);

// The attachment files of one record written ahead of its batch (stage_attachments), so
// that the record holds no attachment bytes while it waits: each with the attachment's
// index in the record and the id the file is named by.
struct StagedAttachment {
  std::size_t index = 0;
  std::string attachment_id;
  storage::StagedBlobFile file;
};
struct StagedAttachments {
  storage::SlotStamp stamp;  // of the store whose blob key wrote them
  std::vector<StagedAttachment> files;
};

// What stage_attachments writes with: the slot's stamp and, while local encryption is on,
// the blob key (wiped when the value goes). Fails while the store is locked.
struct StagingKey {
  storage::SlotStamp stamp;
  std::optional<storage::KeyBytes> blob_key;
};
Result<StagingKey> note_staging_key(storage::DbState& db);

// Writes the files of `m`'s attachments that have content ahead of its batch and empties
// their content (size_bytes keeps their length). All or nothing: on failure no file is
// left and `m` is unchanged. Takes no mutex; thread-safe when `blobs` is.
//
// `blob_directory` is the first byte of the attachments' ids, which names the sub-directory
// of their files: a caller that gives every record of a batch the same one has one
// directory to sync for the batch. Without it the byte is random.
Result<StagedAttachments> stage_attachments(storage::DbState& db, StoredMessage& m,
                                            const StagingKey& key, AttachmentBlobs& blobs,
                                            std::optional<std::uint8_t> blob_directory = std::nullopt);
// Removes staged files that never reached store_messages; `overwrite` as for
// storage::discard_staged_blob.
void discard_staged(AttachmentBlobs& blobs, const StagedAttachments& staged, bool overwrite);

// store_messages for records whose attachment files were staged ahead: `staged` holds one
// entry per record (or none at all). The call owns the staged files: they become the
// records' blob files, or are removed whatever fails. Files staged under another stamp
// than the slot's now fail the batch with kEncryptionChangedText.
//
// `also` (when given) runs inside the batch's transaction after the records are written:
// its failure rolls the whole batch back, so a caller can tie a change of its own to the
// records (the outbox removes a sent item in the transaction that stores its Sent copy).
Result<std::vector<StoreResult>> store_messages(
    storage::DbState& db, const std::vector<StoredMessage>& batch, AttachmentBlobs& blobs,
    const std::vector<StagedAttachments>& staged,
    const std::function<Status(storage::Connection&)>& also = nullptr);

// store_messages in its two halves, for a caller that writes the files of one batch while
// the transaction of the batch before runs (the store pipeline). write_batch_files takes
// `staged` as store_messages does and writes and syncs the batch's attachment files
// without the database mutex; commit_written_batch then runs the batch's transaction,
// with the same `batch` (which must outlive `written`). Both fail as store_messages does.
// The new files belong to the WrittenBatch: unless its commit succeeded they are removed
// when it goes, so a batch dropped between the halves leaves none behind.
class WrittenBatch {
 public:
  WrittenBatch();
  WrittenBatch(WrittenBatch&&) noexcept;
  WrittenBatch& operator=(WrittenBatch&&) noexcept;
  ~WrittenBatch();

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend Result<WrittenBatch> write_batch_files(storage::DbState&, const std::vector<StoredMessage>&,
                                                AttachmentBlobs&,
                                                const std::vector<StagedAttachments>&);
  friend Result<std::vector<StoreResult>> commit_written_batch(
      storage::DbState&, const std::vector<StoredMessage>&, WrittenBatch&,
      const std::function<Status(storage::Connection&)>&);
};
Result<WrittenBatch> write_batch_files(storage::DbState& db, const std::vector<StoredMessage>& batch,
                                       AttachmentBlobs& blobs,
                                       const std::vector<StagedAttachments>& staged);
Result<std::vector<StoreResult>> commit_written_batch(
    storage::DbState& db, const std::vector<StoredMessage>& batch, WrittenBatch& written,
    const std::function<Status(storage::Connection&)>& also = nullptr);

// Stores `message` alone. Returns (id, is-new) or store_messages' error.
Result<StoreResult> build_and_store_message(storage::DbState& db, const StoredMessage& message);

// The parser's attachments as records to store, each sized by its content.
std::vector<StoredAttachment> stored_attachments(const std::vector<ParsedAttachment>& attachments);

// Whether the account has a message with this remote uid in any folder.
Result<bool> find_message_id_by_remote_uid(storage::DbState& db, const std::string& account_id,
                                           const std::string& remote_uid);

// Removes the message's full-text row, then its row (bodies, attachments and labels go by
// cascade) in one transaction, and after the commit its blob files. An unknown id succeeds.
Status delete_local_message(storage::DbState& db, const std::string& message_id);
Status delete_local_message(storage::DbState& db, const std::string& message_id,
                            AttachmentBlobs& blobs);

}  // namespace corvane::mail
