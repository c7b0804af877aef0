// The encrypted database container: an ordinary SQLite database whose pages are sealed
// one by one with AES-256-GCM underneath SQLite, by our own VFS "cvenc" layered over the
// platform's default VFS.
//
// File layout (integers little-endian):
//  - a 128-byte header at offset 0. The container ("corvane-desktop.cvvfs") starts with
//    the main header: "CVVFS02\0", Argon2id memory/iterations/lanes (u32 each), a 32-byte
//    salt, the nonce and the sealed data key, and the 16-byte file id. Every other file
//    written through the VFS (the rollback journal, temporary files) starts with an
//    auxiliary header: the magic, zero parameters, its own file id (at 20 and again at
//    112), and 32 random bytes sealed under the file's key to prove it.
//  - page n (4096 bytes of SQLite's view) as a frame of 4126 bytes at 128 + n * 4126:
//    a fresh 12-byte nonce, the sealed 4096 data bytes followed by the page's valid
//    length (u16), the 16-byte tag. The associated data is the file id and n (u64).
//    A file's logical size is (frames - 1) * 4096 + the last frame's valid length.
//
// Crash tolerance: the tail of a file may be torn by a crash during an append. A main
// file counts only its complete frames, and a last frame that does not authenticate is
// taken as a full page that reads as corrupt (the hot journal rewrites or truncates it).
// A journal ends at its last authentic frame; a journal shorter than its header, or with
// a header of zero bytes, is empty. A bad frame followed by a good one is SQLITE_CORRUPT.
//
// Keys: a process-wide registry maps a directory to its data key. Every file the VFS
// opens by name takes the key of the directory that holds it, so the container, its
// journal and its siblings share it; unnamed and temporary files get a throw-away key.
// Removing an entry makes every open file of that directory refuse to read and write.
//
// Locking: while a connection is the only one of this process on a container, the VFS
// keeps the file's SHARED lock between its transactions (each transaction then skips the
// hot-journal probe and the change-counter read). Meanwhile other processes still read,
// but a writer of another process gets SQLITE_BUSY. The lock goes when a second
// connection of this process opens the same file, when the key of its directory is
// removed or replaced, and when the connection closes.
//
// Thread-safety: the registry functions are thread-safe. A connection on the VFS is used
// by one thread at a time (SQLite serialises the calls on each file).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "storage/crypto_base.h"
#include "storage/locked_key.h"
#include "storage/sqlite.h"

namespace corvane::storage {

inline constexpr const char* kPageVfsName = "cvenc";
inline constexpr std::size_t kVfsHeaderSize = 128;
inline constexpr std::size_t kVfsPageSize = 4096;
inline constexpr std::size_t kVfsFrameSize = kGcmNonceSize + kVfsPageSize + 2 + kGcmTagSize;
static_assert(kVfsFrameSize == 4126);

using FileId = std::array<std::uint8_t, 16>;

// Argon2id costs written into new headers, and the ranges accepted when reading one.
struct KdfParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 4;
};
bool kdf_params_acceptable(const KdfParams& params);

// The fields of a main header that can be read without the password.
struct ContainerHeader {
  KdfParams kdf;
  std::array<std::uint8_t, 32> kdf_salt{};
  FileId file_id{};
};

// Checks 128 header bytes as a main header: the magic and the Argon2id ranges. Errors:
// "Ungültiges CVVFS02-Headerformat." (too short or wrong magic),
// "Ungültige oder beschädigte Argon2id-Header-Parameter.".
[[nodiscard]] Result<ContainerHeader> parse_container_header(ByteView header);

// Reads the first 128 bytes of the file at `path` and checks them as above; a file that
// cannot be read gives the system's reason.
[[nodiscard]] Result<ContainerHeader> read_container_header(const std::filesystem::path& path);

// The result of unwrapping a main header with the password.
struct OpenedHeader {
  SharedKey dek;
  ContainerHeader header;
};

// 32 random bytes for a new data key.
KeyBytes new_random_key();

// Argon2id (version 0x13, 32 bytes) over the password and the salt. Errors: parameters
// outside the accepted ranges ("Ungültige oder beschädigte Argon2id-Header-Parameter."),
// "Argon2id key derivation failed: <library text>".
[[nodiscard]] Result<KeyBytes> derive_kek(std::string_view password, ByteView salt,
                                          const KdfParams& params);

// A new 128-byte main header holding `dek` sealed under the password (new salt, nonce).
[[nodiscard]] Result<std::array<std::uint8_t, kVfsHeaderSize>> wrap_dek_into_header(
    std::string_view password, KeyView dek, const FileId& file_id, const KdfParams& params);

// Unwraps the data key of a main header. A wrong password and an altered header both
// give "Falsches Master-Passwort oder beschädigte Datenbank.".
[[nodiscard]] Result<OpenedHeader> open_vfs_header(ByteView header, std::string_view password);

// Registers "cvenc" with SQLite (not as the default) once per process; later calls
// return the first outcome.
[[nodiscard]] Status ensure_vfs_registered();

// Makes `dek` the key of every file the VFS opens in `directory` (stored under its
// canonical path, or as given when that cannot be resolved). With `file_id`, a main
// database opened there must carry it. Replaces an earlier entry, whose open files then
// stop working.
[[nodiscard]] Status register_db_key(const std::filesystem::path& directory, KeyView dek,
                                     std::optional<FileId> file_id = std::nullopt);

// Removes the entry of `directory` (as given and as resolved); open files of it can no
// longer read, write or truncate, and their cached plaintext is dropped on next flush.
void unregister_db_key(const std::filesystem::path& directory);

// The pragmas every connection on the container runs right after opening, as one batch.
extern const char* const kEncryptedPragmaBatch;

// Opens (creating when missing) the database at `path` on "cvenc" and runs
// kEncryptedPragmaBatch; on failure nothing stays open. The key of the file's directory
// must be registered first, or SQLite reports that it cannot open the file.
[[nodiscard]] Result<Connection> open_encrypted_database(const std::filesystem::path& path);

}  // namespace corvane::storage
