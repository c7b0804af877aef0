#include "mail/attachment_blobs.h"

#include "core/files.h"

namespace corvane::mail {

Result<std::vector<std::string>> AttachmentBlobs::store_batch(
    const std::filesystem::path& blob_dir, const std::vector<BlobWrite>& writes,
    std::optional<storage::KeyView> blob_key) {
  std::vector<std::string> paths;
  for (const BlobWrite& w : writes) {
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
  std::vector<std::string> paths;
  if (writes.empty()) return paths;
  CV_RETURN_IF_ERROR(create_private_dir(blob_dir));
  storage::BlobBatchWriter writer(blob_dir, blob_key, fault_hook_);
  for (const BlobWrite& w : writes) {
    CV_ASSIGN_OR_RETURN(std::string path, writer.add(w.attachment_id, storage::as_bytes(w.bytes)));
    paths.push_back(std::move(path));
  }
  CV_RETURN_IF_ERROR(writer.commit());
  return paths;
}

void StorageAttachmentBlobs::remove(const std::filesystem::path& blob_dir,
                                    const std::string& relative_path, bool overwrite) {
  // A refused path or a failed removal leaves a file behind; nothing more can be done.
  (void)storage::remove_blob_file(blob_dir, relative_path, overwrite);
}

AttachmentBlobs& default_attachment_blobs() {
  static StorageAttachmentBlobs blobs;
  return blobs;
}

}  // namespace corvane::mail
