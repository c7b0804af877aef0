// Leftovers of interrupted atomic writes: "<name>.tmp.<uuid>" files that a crash kept
// from being renamed into place. They may hold a vault file, a key or plain attachment
// bytes, so they are overwritten before they go.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvane::storage {

// True for a file name of the form "<name>.tmp.<uuid>" (the uuid hyphenated, lower-case
// hexadecimal, as platform::create_temporary_beside names them) with a non-empty <name>.
bool is_temporary_file_name(std::string_view file_name);

// Removes, with remove_file_if_exists, every such file directly in `data_dir`, in its
// "blobs" folder and in the sub-folders of "blobs". Links and other entries that are no
// regular files are only unlinked, never followed. Returns how many were removed. Meant
// for start-up, before anything of this process writes there; other processes must be
// kept out by the caller (the data folder's lock).
std::size_t remove_stale_temporary_files(const std::filesystem::path& data_dir);

}  // namespace corvane::storage
