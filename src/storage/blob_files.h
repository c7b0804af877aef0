// Attachment blob files below the data directory's "blobs" folder.
//
// A blob's relative path is "<first two hex digits of the id, lower-cased>/<id>.<ext>",
// or "<id>.<ext>" when the id holds fewer than two hex digits; ext is "cvblob" for
// encrypted files and "bin" for plain ones.
//
// Encrypted files ("CVBLB01"): 8-byte magic, 32 random bytes binding the chunks to the
// file, then chunk records: u32 LE sealed length, last flag, 12-byte nonce, AES-256-GCM
// ciphertext of up to 65536 bytes with its tag. The associated data of a chunk is the 32
// header bytes, the chunk index (u64 LE) and the last flag. Content whose length is a
// multiple of 65536 (also 0) ends with an empty last chunk.
//
// Thread-safety: all functions are thread-safe; concurrent writers of one path each use
// their own temporary file. They block on disk I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/crypto_base.h"

namespace corvane::storage {

inline constexpr const char* kInvalidBlobPathText = "Ungültiger Blob-Pfad";
inline constexpr const char* kBlobFormatText = "Ungültiges Blob-Format";
inline constexpr const char* kBlobTruncatedText = "Abgeschnittene verschlüsselte Anhang-Datei";
inline constexpr const char* kBlobChunkSizeText = "Beschädigte Blob-Chunk-Größe";
inline constexpr const char* kBlobDecryptText =
    "Anhang-Entschlüsselung fehlgeschlagen (manipuliert oder falscher Schlüssel)";

inline constexpr std::size_t kBlobChunkSize = 65536;
inline constexpr std::size_t kBlobMaxReadSealedLength = 65600;

// SHA-256(blob key label || data key). The caller's KeyBytes wipes it.
KeyBytes derive_blob_subkey(KeyView data_key);

// The relative path of an attachment's blob file; extension "cvblob" or "bin".
std::string blob_relative_path(std::string_view attachment_id, std::string_view extension);

// The full path of a stored relative path, or kInvalidBlobPathText for a path that is
// empty, holds "..", a backslash, a colon or NUL, starts with "/", has more than two
// segments, or an empty or "." segment.
[[nodiscard]] Result<std::filesystem::path> resolve_blob_path(const std::filesystem::path& blob_dir,
                                                              std::string_view relative);

// Writes `bytes` as a CVBLB01 file at `path` through a private temporary file, synced
// and renamed into place; an existing file is only replaced by the rename.
[[nodiscard]] Status write_blob_file(ByteView bytes, const std::filesystem::path& path,
                                     KeyView blob_key);
// The same for the content of a plain file, read in 64 KiB pieces.
[[nodiscard]] Status encrypt_file_to_blob(const std::filesystem::path& plain_path,
                                          const std::filesystem::path& path, KeyView blob_key);

// Stores an attachment: encrypted when a key is given, else plain ("bin", 0600).
// Returns the relative path.
[[nodiscard]] Result<std::string> store_attachment_blob(const std::filesystem::path& blob_dir,
                                                        std::string_view attachment_id,
                                                        ByteView bytes,
                                                        std::optional<KeyView> blob_key);

// A blob file written ahead of its batch by stage_blob_file: under a temporary name beside
// its final place ("<final>.tmp.<uuid>", which the start-up sweep removes after a crash),
// its writeback started but not synced. A batch takes it over with BlobBatchWriter::adopt;
// one that never reaches a batch goes with discard_staged_blob.
struct StagedBlobFile {
  std::filesystem::path temporary;
  std::filesystem::path final_path;
  std::string relative;      // the path relative to the blob folder once committed
  bool encrypted = false;    // ".cvblob" under a blob key
  bool created_dir = false;  // its directory or the blob folder was made for it
};

// Writes `bytes` as the file of attachment `attachment_id` to be committed later;
// encrypted under `blob_key` when given. On failure no file is left. Thread-safe.
[[nodiscard]] Result<StagedBlobFile> stage_blob_file(const std::filesystem::path& blob_dir,
                                                     std::string_view attachment_id,
                                                     ByteView bytes,
                                                     std::optional<KeyView> blob_key);
// Removes a staged file that no batch took over, overwritten first when it is encrypted or
// when `overwrite` (plain bytes of a store that turned to encryption meanwhile).
void discard_staged_blob(const StagedBlobFile& staged, bool overwrite);

// Writes the blob files of one batch so that they reach the disk together, at the cost of
// one sync per file and one per directory instead of a file and a directory sync each:
// add() writes each file under a temporary name beside its final place, commit() syncs
// every file, renames each into place and then syncs each directory that received a name
// once (a batch whose ids share their first hex digits, as the mail store's do, has one
// directory to sync). Until commit() succeeds no file stands under its final name; a failed commit(),
// abandon() and the destructor of an uncommitted batch remove every file of the batch,
// temporary or renamed, so a failure leaves nothing behind. After a successful commit()
// the files are durable and belong to the caller (remove them with remove_blob_file).
//
// Not thread-safe: one batch is written by one thread. commit() runs the syncs side by side
// on the calling thread and a few threads kept for the process's batches, so the fault
// hook may be called from several threads.
class BlobBatchWriter {
 public:
  // The steps at which a test may make the writer fail: before writing the n-th file,
  // syncing it, renaming it, or syncing the n-th directory (n counts from 0).
  enum class Step { kWrite, kSync, kRename, kSyncDir };
  using FaultHook = std::function<Status(Step step, std::size_t index)>;

  // `blob_key` encrypts the files (".cvblob"); without one they are plain (".bin", 0600).
  BlobBatchWriter(std::filesystem::path blob_dir, std::optional<KeyView> blob_key,
                  FaultHook fault_hook = nullptr);
  ~BlobBatchWriter();
  BlobBatchWriter(const BlobBatchWriter&) = delete;
  BlobBatchWriter& operator=(const BlobBatchWriter&) = delete;

  // Writes one attachment's bytes to a temporary file; returns the relative path the file
  // will have after commit(). On failure that file is gone; the batch stays usable.
  [[nodiscard]] Result<std::string> add(std::string_view attachment_id, ByteView bytes);
  // Takes a file written ahead by stage_blob_file (with this writer's key) into the batch as
  // if add() had written it: from now on the batch owns it.
  void adopt(const StagedBlobFile& staged);
  [[nodiscard]] Status commit();
  void abandon();

 private:
  struct Pending {
    std::filesystem::path temporary;
    std::filesystem::path final_path;
    bool renamed = false;
  };
  Status sync_and_rename();

  std::filesystem::path blob_dir_;
  std::optional<KeyView> blob_key_;
  FaultHook fault_hook_;
  std::vector<Pending> pending_;
  bool created_dir_ = false;
  bool committed_ = false;
};

// Removes a blob file: overwritten first when encryption is on, else unlinked (a failure
// to unlink is ignored). Fails only for a refused relative path.
[[nodiscard]] Status remove_blob_file(const std::filesystem::path& blob_dir,
                                      std::string_view relative, bool encrypted);

// Decrypts a CVBLB01 file chunk by chunk into `sink` and returns the number of plaintext
// bytes. Every chunk is authenticated before it reaches the sink; what reached the sink
// before a failure stays there. Failures: the system's text for open and read errors
// (a chunk cut short: "failed to fill whole buffer"), kBlobFormatText, kBlobTruncatedText,
// kBlobChunkSizeText, kBlobDecryptText (also for a sealed length below the tag size).
using BlobSink = std::function<Status(ByteView plaintext)>;
[[nodiscard]] Result<std::uint64_t> decrypt_blob_to(const std::filesystem::path& source,
                                                    KeyView blob_key, const BlobSink& sink);
// decrypt_blob_to writing into a file descriptor.
[[nodiscard]] Result<std::uint64_t> decrypt_blob_file(const std::filesystem::path& source,
                                                      int output_fd, KeyView blob_key);

}  // namespace corvane::storage
