// Small file operations for the data directory: private folders, owner-only files and
// removal of files that held secrets or plain data.
//
// These act on the local file system directly and are thread-safe (each call is
// independent; concurrent calls on the same path race like the underlying syscalls).
#pragma once

#include <filesystem>

#include "core/result.h"

namespace corvane {

// Creates `path` and every missing parent, each with mode 0700 whatever the umask (so no
// other user can swap a folder on the way), then sets `path` to 0700 through a descriptor
// opened without following links. Fails when a folder cannot be created, and when `path`
// is a symbolic link or not a directory (a planted link must not aim the mode change, or
// the files later written there, at another folder). A failure of the final chmod itself
// is ignored. An existing directory succeeds and gets its mode reset to 0700.
[[nodiscard]] Status create_private_dir(const std::filesystem::path& path);

// Sets the mode of the file at `path` to 0600 through a descriptor opened without
// following links: a symbolic link is refused and its target keeps its mode. Callers that
// follow the "errors ignored" rule may drop the status; it is kLocal with the reason.
Status restrict_file_permissions(const std::filesystem::path& path);

// The text of the error both functions above give for a symbolic link.
inline constexpr const char* kRefusedLinkText = "refusing a symbolic link";

// Overwrites a regular file's content with random bytes (one buffer of up to 1 MiB,
// written again and again from the start), syncs it, then unlinks the path. A symbolic
// link or any other kind of entry is only unlinked, never followed, so a planted link
// cannot aim the overwrite at another file. A file with more than one hard link is only
// unlinked too: its content lives on under the other name, which may be a file the user
// keeps elsewhere. A missing path does nothing. Never fails:
// any step that goes wrong is skipped and the unlink is still tried.
void remove_file_if_exists(const std::filesystem::path& path);

}  // namespace corvane
