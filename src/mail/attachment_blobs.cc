/*
 * Stores attachment bytes as blob files, singly or in batches. The storage-backed class can write
 * a file ahead with stage(); the result then goes either into a later store_batch call, which
 * takes the file over, or to discard(). Its batches run through one storage::BlobBatchWriter each,
 * while the base class stores one file after the other through store() and refuses staged files.
 * Both batch versions return the paths in the order of the writes.
 */
#include "mail/attachment_blobs.h"

#include "core/files.h"

namespace corvane::mail {

Result<std::vector<std::string>> AttachmentBlobs::store_batch(
    const std::filesystem::path& blob_dir, const std::vector<BlobWrite>& writes,
    std::optional<storage::KeyView> blob_key) {
  std::vector<std::string> paths;
  for (const BlobWrite& w : writes) {
    // Only a writer that stages ahead is handed staged files.
    if (w.staged != nullptr) {
      // The batch was given every staged file in `writes`, not just this one, so all of them are
      // discarded, along with the files already stored in this call.
      for (const BlobWrite& other : writes) {
        if (other.staged != nullptr) discard(*other.staged, blob_key.has_value());
      }
      for (const std::string& written : paths) remove(blob_dir, written, blob_key.has_value());
      return Error::message("staged blob file handed to a writer that does not stage");
    }
    Result<std::string> path = store(blob_dir, w.attachment_id, w.bytes, blob_key);
    if (!path.ok()) {
      for (const std::string& written : paths) remove(blob_dir, written, blob_key.has_value());
      return std::move(path).error();
    }
    paths.push_back(std::move(path).value());
  }
  return paths;
}

Result<std::string> StorageAttachmentBlobs::store(const std::filesystem::path& blob_dir,
                                                  const std::string& attachment_id,
                                                  std::string_view bytes,
                                                  std::optional<storage::KeyView> blob_key) {
  return storage::store_attachment_blob(blob_dir, attachment_id, storage::as_bytes(bytes),
                                        blob_key);
}

Result<std::vector<std::string>> StorageAttachmentBlobs::store_batch(
    const std::filesystem::path& blob_dir, const std::vector<BlobWrite>& writes,
    std::optional<storage::KeyView> blob_key) {
  // Filled by index because staged and unstaged writes are handled in two passes: for staged,
  // unstaged, staged the slots are filled in the order 0, 2, 1.
  std::vector<std::string> paths(writes.size());
  if (writes.empty()) return paths;
  // The staged files first: from here on the writer owns them, and removes them with the
  // rest of the batch should anything fail.
  storage::BlobBatchWriter writer(blob_dir, blob_key, fault_hook_);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].staged == nullptr) continue;
    writer.adopt(*writes[i].staged);
    paths[i] = writes[i].staged->relative;
  }
  CV_RETURN_IF_ERROR(create_private_dir(blob_dir));
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].staged != nullptr) continue;
    CV_ASSIGN_OR_RETURN(paths[i], writer.add(writes[i].attachment_id, storage::as_bytes(writes[i].bytes)));
  }
  CV_RETURN_IF_ERROR(writer.commit());
  return paths;
}

Result<storage::StagedBlobFile> StorageAttachmentBlobs::stage(
    const std::filesystem::path& blob_dir, const std::string& attachment_id,
    std::string_view bytes, std::optional<storage::KeyView> blob_key) {
  // The atomic count gives each call its own number, from 0, even when several threads stage at
  // once.
  const std::size_t index = staged_count_.fetch_add(1);
  // The hook runs before anything is written, so a failure it injects leaves no file to remove.
  if (fault_hook_) CV_RETURN_IF_ERROR(fault_hook_(storage::BlobBatchWriter::Step::kWrite, index));
  return storage::stage_blob_file(blob_dir, attachment_id, storage::as_bytes(bytes), blob_key);
}

Result<storage::StagedBlobFile> AttachmentBlobs::stage(const std::filesystem::path&,
                                                       const std::string&, std::string_view,
                                                       std::optional<storage::KeyView>) {
  return Error::message("this blob writer does not stage files ahead");
}

void AttachmentBlobs::discard(const storage::StagedBlobFile& staged, bool overwrite) {
  storage::discard_staged_blob(staged, overwrite);
}

void StorageAttachmentBlobs::remove(const std::filesystem::path& blob_dir,
                                    const std::string& relative_path, bool overwrite) {
  // A refused path or a failed removal leaves a file behind; nothing more can be done.
  (void)storage::remove_blob_file(blob_dir, relative_path, overwrite);
}

AttachmentBlobs& default_attachment_blobs() {
  // Built on the first call, without a fault hook, and shared by all callers until the program
  // ends; they get a reference and own nothing.
  static StorageAttachmentBlobs blobs;
  return blobs;
}

}  // namespace corvane::mail
