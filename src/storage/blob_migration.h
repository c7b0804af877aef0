// Moving attachment content into encrypted blob files when local encryption is turned on.
#pragma once

#include <filesystem>
#include <vector>

#include "core/result.h"
#include "storage/crypto_base.h"
#include "storage/sqlite.h"

namespace corvane::storage {

// Turns every attachment whose content sits in the `content` column, or in a plain blob
// file named by `blob_path`, into an encrypted ".cvblob" file under `blob_dir`, then points
// the rows at the new files and empties their `content` in one transaction. Rows already
// pointing at an existing ".cvblob" file, and rows with neither content nor a plain file,
// are left alone, so a second run converts nothing.
//
// Returns the full paths of the plain files that were replaced. They are still on disk:
// the caller removes them once it no longer needs the old state (after the commit, and
// after whatever else it does in the same operation).
//
// Failure: the error of the step that failed (a directory, file or SQLite error, or
// "blob chunk encryption failed"). The rows are then unchanged, the plain files stay, and
// every ".cvblob" file written by this call is removed again, so no row points at a
// missing file and no new file is left that no row points at.
//
// REQUIRES: the caller holds `conn` exclusively and no transaction is open on it.
// Blocks on disk I/O; run it on the blocking-task pool.
[[nodiscard]] Result<std::vector<std::filesystem::path>> migrate_attachments_to_blobs(
    Connection& conn, const std::filesystem::path& blob_dir, KeyView blob_key);

}  // namespace corvane::storage
