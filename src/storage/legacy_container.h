// The older whole-file container "corvane-desktop.db.cvenc" (magic "CVENC01") and its
// conversion into a page container at unlock.
//
// Layout (little-endian): "CVENC01\0", Argon2id memory KiB, iterations, lanes (u32 each),
// a 32-byte salt, a 12-byte nonce, then the AES-256-GCM ciphertext of a complete SQLite
// database file followed by its tag; the associated data is bytes 0..51. The key is
// Argon2id of the password over the salt, and it becomes the data key of the new
// container.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "storage/page_vfs.h"
#include "storage/sqlite.h"

namespace corvane::storage {

struct ConvertedContainer {
  Connection connection;  // open on the new container, the key registered
  OpenedHeader opened;
};

// Decrypts the legacy file into memory of our own (wiped once copied), builds the page
// container as "<container>.migrating" with a new file id and the legacy file's Argon2id
// parameters, copies the database into it, migrates the schema, moves attachment content
// into encrypted blob files (a failure there keeps the attachments where they are),
// renames it to `container_path`, opens it, and removes the legacy file and the plain
// attachment files it replaced. Any failure removes the registration and what was built;
// the legacy file stays untouched.
// Failures: kLegacyDamagedText (under 80 bytes), kLegacyFormatText (magic), the Argon2id
// range text, kLegacyWrongPasswordText, kLegacyEmptyText, SQLite and file errors.
//
// Before the rename it writes the blob clean-up list (storage/blob_sweep.h) of the new
// container: the files its rows do not name go once it is the store.
[[nodiscard]] Result<ConvertedContainer> convert_legacy_container(
    const std::filesystem::path& legacy_path, const std::filesystem::path& data_dir,
    const std::filesystem::path& container_path, const std::filesystem::path& blob_dir,
    std::string_view password);

// An older container left beside the page container it was converted into (a crash
// between the rename and its removal): removed when `password` derives `data_key` from
// its header, which only the file the container came from does. Any other file stays.
// Costs one Argon2id derivation; errors leave the file.
void remove_converted_legacy_container(const std::filesystem::path& legacy_path,
                                       std::string_view password, KeyView data_key);

}  // namespace corvane::storage
