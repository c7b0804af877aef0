// Where the mail store puts attachment bytes: one blob file per attachment below the blob
// directory, encrypted when local encryption is on. The store reaches the files only through
// this interface so that tests can inject failures and watch the files.
//
// Implementations are thread-safe; they are called without the database mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include <optional>

#include "storage/crypto_base.h"

namespace corvane::mail {

class AttachmentBlobs {
 public:
  virtual ~AttachmentBlobs() = default;

  // Writes `bytes` as the file of attachment `attachment_id`; encrypted under `blob_key` when
  // it is given, plain otherwise. Returns the path relative to `blob_dir`. On failure no
  // file is left behind.
  virtual Result<std::string> store(const std::filesystem::path& blob_dir,
                                    const std::string& attachment_id, std::string_view bytes,
                                    std::optional<storage::KeyView> blob_key) = 0;

  // Removes one file (overwriting it first when `overwrite`); failures are dropped.
  virtual void remove(const std::filesystem::path& blob_dir, const std::string& relative_path,
                      bool overwrite) = 0;
};

// The blob files of the storage layer.
AttachmentBlobs& default_attachment_blobs();

}  // namespace corvane::mail
