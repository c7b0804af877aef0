#include "mail/attachment_blobs.h"

#include <system_error>

#include "storage/atomic_file.h"
#include "storage/crypto_base.h"

namespace corvane::mail {
namespace {

// Relative blob paths are "<two hex digits>/<id>.<ext>": nothing else is ever removed.
bool is_safe_relative_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of("\\:\0", 0, 3) != std::string::npos) return false;
  size_t slash = path.find('/');
  if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) return false;
  std::string first = path.substr(0, slash);
  std::string second = path.substr(slash + 1);
  for (const std::string& segment : {first, second}) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

class StorageBlobs final : public AttachmentBlobs {
 public:
  Result<std::string> store(const std::filesystem::path& blob_dir,
                            const std::string& attachment_id, std::string_view bytes,
                            const storage::LockedKey* data_key) override {
    if (attachment_id.size() < 2) return Error::message("Ungültiger Blob-Pfad");
    if (data_key != nullptr) {
      // TODO(vault): write the encrypted "CVBLB01" file once the blob file format is on
      // main. Until then an encrypted store refuses rather than write bytes in the clear.
      return Error::message("Verschlüsselte Anhang-Dateien sind noch nicht verfügbar");
    }
    std::string relative = attachment_id.substr(0, 2) + "/" + attachment_id + ".bin";
    CV_RETURN_IF_ERROR(storage::write_file_atomic(blob_dir / relative, storage::as_bytes(bytes)));
    return relative;
  }

  void remove(const std::filesystem::path& blob_dir, const std::string& relative_path,
              bool) override {
    if (!is_safe_relative_path(relative_path)) return;
    std::error_code ignored;
    std::filesystem::remove(blob_dir / relative_path, ignored);
  }
};

}  // namespace

AttachmentBlobs& default_attachment_blobs() {
  static StorageBlobs blobs;
  return blobs;
}

}  // namespace corvane::mail
