// Attachment bytes for the frontend: making sure they are local (downloading and caching
// an attachment that is still only on the JMAP server), reading them back (decrypting an
// encrypted blob file), and the two commands get_attachment_base64 (preview, 25 MiB) and
// pick_and_save_attachment (save dialog, then a temporary file beside the target renamed
// into place, so that a failure leaves the target as it was).
//
// A download is capped at 50 MiB. Concurrent loads of one attachment share one transfer.
// Store texts are German only, command texts German/English pairs. Thread-safe; all block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/write_back.h"
#include "storage/db_state.h"

namespace corvane::mail {

inline constexpr std::size_t kMaxAttachmentDownloadBytes = 52428800;
inline constexpr std::int64_t kMaxAttachmentPreviewBytes = 26214400;
inline constexpr const char* kDownloadTooLargeText = "Anhang überschreitet das Limit von 50 MB.";

struct AttachmentContent {
  std::string file_name;
  std::string content_type;
  std::string bytes;
};

// The bytes of an attachment from its row or its blob file; nothing when there is no row.
// With `limit`, reading stops after limit + 1 bytes (the caller sees that it is too long).
Result<std::optional<AttachmentContent>> read_attachment_content(
    storage::DbState& db, const std::string& attachment_id,
    std::optional<std::size_t> limit = std::nullopt);

// Makes the attachment's bytes local: succeeds at once for a missing row, local bytes or
// an attachment without a remote blob id; downloads and caches otherwise.
Status load_attachment_bytes(const MailServices& services, const std::string& attachment_id);
// Callers of load_attachment_bytes waiting right now for the download another caller
// runs for this attachment of the store (for tests and diagnostics).
std::size_t attachment_load_joiners(storage::DbState& db, const std::string& attachment_id);

// Caches downloaded bytes as the attachment's blob file. Fails (and leaves no file) when
// the store was locked, reopened or switched encryption meanwhile; a row that vanished
// meanwhile takes the file away again.
Status cache_downloaded_attachment(storage::DbState& db, const std::string& attachment_id,
                                   const std::string& bytes);

// The commands, after their window guards and the access check (command table).
Result<nlohmann::ordered_json> get_attachment_base64_command(const MailServices& services,
                                                             const std::string& attachment_id);
Result<nlohmann::ordered_json> pick_and_save_attachment_command(
    const MailServices& services, const std::string& attachment_id,
    const std::optional<std::string>& suggested_name, bool german);

}  // namespace corvane::mail
