// Attachment files that no row names any more, and what an encryption change leaves
// below the data directory when a crash stops it on either side of its commit point.
//
// Leftovers, and who removes them:
//  - plain ".bin" files beside an encrypted store: the plain copies an enable converted,
//    files a plain import wrote ahead of a batch that never committed, the decrypted
//    files of a disable that never committed. Each holds an attachment in the clear, so
//    it is overwritten before it is unlinked.
//  - ".cvblob" files that no row names (an enable, disable or encrypted import that
//    stopped half-way): ciphertext, only unlinked.
//
// The clean-up list "corvane-desktop.cvvfs.blob-cleanup" names files below "blobs" that
// must go for as long as one particular container (by its file id) is the store:
//  - an enable, and the conversion of an older container, write it before their container
//    takes its name: the files the new container's rows do not name. They go at the end
//    of the job or, after a crash, at the next start;
//  - a disable writes it before it decrypts the first file: the plain files it is about
//    to write. Once the container is renamed away (the commit) the list is void and goes;
//    while that container is still the store, the next start removes the files.
// So with a container as the store, a start-up leaves no plain copy of an attachment
// that a job wrote or left, before anything reports the store encrypted.
//
// Not thread-safe against writers of the blob folder: the callers run with no writer
// that could commit rows (at start-up, under the slot mutex of an encryption job, or
// before an unlocked connection is installed). Blocks on disk I/O.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/crypto_base.h"
#include "storage/db_state.h"
#include "storage/page_vfs.h"
#include "storage/sqlite.h"

namespace corvane::storage {

inline constexpr const char* kBlobCleanupFileName = "corvane-desktop.cvvfs.blob-cleanup";

// Blob files by path relative to the blob folder.
struct BlobFileSet {
  std::vector<std::string> plain;      // ".bin"
  std::vector<std::string> encrypted;  // ".cvblob"

  bool empty() const { return plain.empty() && encrypted.empty(); }
  std::size_t size() const { return plain.size() + encrypted.size(); }
};

// The ".bin" and ".cvblob" entries directly in `blob_dir` and in its sub-folders (one
// level, as the blob path rule lays them out) that no row of `attachments` names.
// Temporary files of writes in progress are left out (start-up removes stale ones).
[[nodiscard]] Result<BlobFileSet> find_unreferenced_blob_files(Connection& conn,
                                                               const std::filesystem::path& blob_dir);

// Removes the files: plain ones overwritten first, encrypted ones unlinked. A path the
// blob path rule refuses is skipped. Calls the encryption test hook at
// "blob-cleanup:file" before each file (a failure there keeps that file).
void remove_blob_file_set(const std::filesystem::path& blob_dir, const BlobFileSet& files);

// Writes the clean-up list for the container with `file_id` (atomic, synced).
[[nodiscard]] Status write_blob_cleanup_list(const std::filesystem::path& data_dir,
                                             const FileId& file_id, const BlobFileSet& files);
// Removes the list (no overwrite: it names files, it holds none of their bytes).
void remove_blob_cleanup_list(const std::filesystem::path& data_dir);

// The files a committed job listed, then the list: the end of an enable or conversion.
void run_blob_cleanup(const std::filesystem::path& data_dir, const std::filesystem::path& blob_dir,
                      const BlobFileSet& files);

// The start-up step before the store opens: with a container as the store, a clean-up
// list of that very container is run; any other list goes unread. True when a list was
// found beside a plain store (an interrupted job may have left ".cvblob" files that no
// row names: sweep_plain_store_blobs then runs on the opened store).
bool finish_interrupted_blob_jobs(const DbPaths& paths, bool container_is_store);

// Removes the ".cvblob" files no row of the plain store names.
void sweep_plain_store_blobs(Connection& conn, const std::filesystem::path& blob_dir);

// The first unlock of an encrypted store after start-up: attachments still kept in
// plain files (a conversion of an older container that could not move them) become
// encrypted blob files, then every file no row names is removed. Failures are logged and
// leave files for the next start.
void sweep_encrypted_store_blobs(Connection& conn, const std::filesystem::path& blob_dir,
                                 KeyView blob_key);

}  // namespace corvane::storage
