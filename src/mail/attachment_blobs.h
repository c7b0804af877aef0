// Where the mail store puts attachment bytes: one blob file per attachment below the blob
// directory, encrypted when local encryption is on. The store reaches the files only through
// this interface so that tests can inject failures and watch the files.
//
// Implementations are thread-safe; they are called without the database mutex.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/blob_files.h"
#include "storage/crypto_base.h"

namespace corvane::mail {

// One file of a batch: the attachment's id and its bytes (borrowed), or the file that
// stage() wrote for it ahead of the batch (borrowed; the batch takes the file over).
struct BlobWrite {
  std::string attachment_id;
  std::string_view bytes;
  const storage::StagedBlobFile* staged = nullptr;
};

class AttachmentBlobs {
 public:
  virtual ~AttachmentBlobs() = default;

  // Writes the files of one batch; when it succeeds every file is durable under its final
  // name, and it returns their relative paths in the order of `writes`. On failure none of
  // the batch's files is left. This default writes them one by one through store().
  virtual Result<std::vector<std::string>> store_batch(const std::filesystem::path& blob_dir,
                                                       const std::vector<BlobWrite>& writes,
                                                       std::optional<storage::KeyView> blob_key);

  // Writes `bytes` as the file of attachment `attachment_id`; encrypted under `blob_key` when
  // it is given, plain otherwise. Returns the path relative to `blob_dir`. On failure no
  // file is left behind.
  virtual Result<std::string> store(const std::filesystem::path& blob_dir,
                                    const std::string& attachment_id, std::string_view bytes,
                                    std::optional<storage::KeyView> blob_key) = 0;

  // Removes one file (overwriting it first when `overwrite`); failures are dropped.
  virtual void remove(const std::filesystem::path& blob_dir, const std::string& relative_path,
                      bool overwrite) = 0;

  // Whether stage() writes files ahead of their batch; when not (this default), records
  // keep their attachment bytes until store_batch writes them.
  virtual bool stages_ahead() const { return false; }
  // Writes one attachment's file ahead of its batch (storage::stage_blob_file); on failure
  // no file is left. Only called when stages_ahead().
  virtual Result<storage::StagedBlobFile> stage(const std::filesystem::path& blob_dir,
                                                const std::string& attachment_id,
                                                std::string_view bytes,
                                                std::optional<storage::KeyView> blob_key);
  // Removes a staged file that no batch took over (see storage::discard_staged_blob);
  // failures are dropped.
  virtual void discard(const storage::StagedBlobFile& staged, bool overwrite);
};

// The blob files of the storage layer; a batch goes through storage::BlobBatchWriter.
class StorageAttachmentBlobs : public AttachmentBlobs {
 public:
  // `fault_hook` lets tests fail a step of the batch writer.
  explicit StorageAttachmentBlobs(storage::BlobBatchWriter::FaultHook fault_hook = nullptr)
      : fault_hook_(std::move(fault_hook)) {}

  Result<std::string> store(const std::filesystem::path& blob_dir,
                            const std::string& attachment_id, std::string_view bytes,
                            std::optional<storage::KeyView> blob_key) override;
  Result<std::vector<std::string>> store_batch(const std::filesystem::path& blob_dir,
                                               const std::vector<BlobWrite>& writes,
                                               std::optional<storage::KeyView> blob_key) override;
  void remove(const std::filesystem::path& blob_dir, const std::string& relative_path,
              bool overwrite) override;
  bool stages_ahead() const override { return true; }
  // The fault hook sees a staged write as Step::kWrite, numbered across all staged files.
  Result<storage::StagedBlobFile> stage(const std::filesystem::path& blob_dir,
                                        const std::string& attachment_id, std::string_view bytes,
                                        std::optional<storage::KeyView> blob_key) override;

 private:
  storage::BlobBatchWriter::FaultHook fault_hook_;
  std::atomic<std::size_t> staged_count_{0};
};

AttachmentBlobs& default_attachment_blobs();

}  // namespace corvane::mail
