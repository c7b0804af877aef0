#include "mail/attachment_blobs.h"

#include "storage/blob_files.h"

namespace corvane::mail {
namespace {

class StorageBlobs final : public AttachmentBlobs {
 public:
  Result<std::string> store(const std::filesystem::path& blob_dir,
                            const std::string& attachment_id, std::string_view bytes,
                            std::optional<storage::KeyView> blob_key) override {
    return storage::store_attachment_blob(blob_dir, attachment_id, storage::as_bytes(bytes),
                                          blob_key);
  }

  void remove(const std::filesystem::path& blob_dir, const std::string& relative_path,
              bool overwrite) override {
    // A refused path or a failed removal leaves a file behind; nothing more can be done.
    (void)storage::remove_blob_file(blob_dir, relative_path, overwrite);
  }
};

}  // namespace

AttachmentBlobs& default_attachment_blobs() {
  static StorageBlobs blobs;
  return blobs;
}

}  // namespace corvane::mail
