// File and SQLite steps shared by the encryption jobs (internal to storage).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/page_vfs.h"
#include "storage/sqlite.h"

namespace corvane::storage::enc {

using Header = std::array<std::uint8_t, kVfsHeaderSize>;

// The test hook of local_encryption.h at the named step; ok when none is set.
[[nodiscard]] Status fault(std::string_view step);

// Whether anything exists at `path` (a link counts; it is never followed).
bool exists(const std::filesystem::path& path);

// Exactly the first 128 bytes of the file; a shorter file gives
// "failed to fill whole buffer", other failures the system's text.
[[nodiscard]] Result<Header> read_header(const std::filesystem::path& path);

// Writes `header` over the first 128 bytes of the existing file (no truncation) and
// forces it to the disk.
[[nodiscard]] Status write_header_in_place(const std::filesystem::path& path,
                                           const Header& header);

// rename(2), then the directory synced (a failed directory sync is only logged).
[[nodiscard]] Status rename_durably(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Copies schema "main" of `from` into schema "main" of `to` with the online backup.
[[nodiscard]] Status backup_database(Connection& from, Connection& to);

// The blob paths ending in ".cvblob" that the attachments table names.
[[nodiscard]] Result<std::vector<std::string>> encrypted_blob_paths(Connection& conn);

// "PRAGMA shrink_memory;" (failure ignored); then the connection is closed.
void shrink_and_close(Connection conn);

// Removes the files, overwriting them first.
void remove_all(const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::storage::enc
