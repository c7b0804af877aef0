#include "storage/blob_migration.h"

#include <string>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "storage/blob_files.h"
#include "storage/encryption_files.h"

namespace corvane::storage {

namespace {

namespace fs = std::filesystem;

struct AttachmentRow {
  std::string id;
  std::string blob_path;
  bool has_content = false;
};

struct Conversion {
  std::string id;
  std::string relative;  // the new ".cvblob" path stored in the row
};

// Whether a stored relative path names an entry that exists. A path that does not resolve,
// or cannot be examined, counts as missing: the row then falls back to its content.
std::optional<fs::path> existing_blob(const fs::path& blob_dir, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  Result<fs::path> full = resolve_blob_path(blob_dir, relative);
  if (!full.ok()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*full, ec) || ec) return std::nullopt;
  return *std::move(full);
}

Result<std::vector<AttachmentRow>> read_rows(Connection& conn) {
  CV_ASSIGN_OR_RETURN(Statement select,
                      conn.prepare("SELECT id, blob_path, length(content) > 0 FROM attachments"));
  std::vector<AttachmentRow> rows;
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool has_row, select.step());
    if (!has_row) break;
    rows.push_back({std::string(select.column_text(0)), std::string(select.column_text(1)),
                    select.column_int64(2) != 0});
  }
  return rows;
}

Status write_content_blob(Connection& conn, const std::string& id, const fs::path& target,
                          KeyView blob_key) {
  CV_ASSIGN_OR_RETURN(Statement select,
                      conn.prepare("SELECT content FROM attachments WHERE id = ?1"));
  select.bind_text(1, id);
  CV_ASSIGN_OR_RETURN(bool has_row, select.step());
  // The rows were read a moment ago by the holder of the connection; a row gone missing
  // means someone else wrote to it, and converting from a guess would be worse than failing.
  if (!has_row) return Error::message("attachment vanished during blob migration");
  return write_blob_file(select.column_blob(0), target, blob_key);
}

Status update_rows(Connection& conn, const std::vector<Conversion>& conversions) {
  CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(conn, "BEGIN DEFERRED"));
  CV_ASSIGN_OR_RETURN(Statement update,
                      conn.prepare("UPDATE attachments SET blob_path = ?2, content = ?3 "
                                   "WHERE id = ?1"));
  for (const Conversion& c : conversions) {
    update.reset();
    update.bind_text(1, c.id).bind_text(2, c.relative).bind_blob(3, {});
    CV_RETURN_IF_ERROR(update.run());
  }
  return tx.commit();
}

// Removes the encrypted files this run wrote, so that a failed run leaves none behind.
// They hold only ciphertext, so a plain unlink suffices; a failure to unlink is ignored
// because the original error is the one the caller must see.
void remove_written(const std::vector<fs::path>& written) {
  for (const fs::path& path : written) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

}  // namespace

Result<std::vector<fs::path>> migrate_attachments_to_blobs(Connection& conn,
                                                           const fs::path& blob_dir,
                                                           KeyView blob_key) {
  CV_RETURN_IF_ERROR(create_private_dir(blob_dir));
  // Every row is read before anything is written, so the updates below never interleave
  // with an open SELECT on the same table.
  CV_ASSIGN_OR_RETURN(std::vector<AttachmentRow> rows, read_rows(conn));

  std::vector<fs::path> plain_files;
  std::vector<fs::path> written;
  std::vector<Conversion> conversions;
  auto fail = [&](Error error) -> Result<std::vector<fs::path>> {
    remove_written(written);
    return error;
  };

  for (const AttachmentRow& row : rows) {
    if (row.blob_path.ends_with(".cvblob") && existing_blob(blob_dir, row.blob_path)) continue;

    if (Status step = enc::fault("migrate:blob"); !step.ok()) return fail(std::move(step).error());
    std::string relative = blob_relative_path(row.id, "cvblob");
    Result<fs::path> target = resolve_blob_path(blob_dir, relative);
    if (!target.ok()) return fail(std::move(target).error());

    if (std::optional<fs::path> plain = existing_blob(blob_dir, row.blob_path)) {
      // Recorded before the write: a write that fails after its rename would otherwise
      // leave a file behind that no row points at.
      written.push_back(*target);
      Status status = encrypt_file_to_blob(*plain, *target, blob_key);
      if (!status.ok()) return fail(std::move(status).error());
      plain_files.push_back(*std::move(plain));
    } else if (row.has_content) {
      written.push_back(*target);
      Status status = write_content_blob(conn, row.id, *target, blob_key);
      if (!status.ok()) return fail(std::move(status).error());
    } else {
      continue;
    }
    conversions.push_back({row.id, std::move(relative)});
  }

  if (conversions.empty()) return plain_files;
  Status updated = update_rows(conn, conversions);
  if (!updated.ok()) return fail(std::move(updated).error());
  return plain_files;
}

}  // namespace corvane::storage
