// Small file operations for the data directory: private folders, owner-only files and
// removal of files that held secrets or plain data.
//
// These act on the local file system directly and are thread-safe (each call is
// independent; concurrent calls on the same path race like the underlying syscalls).
#pragma once

#include <filesystem>

#include "core/result.h"

namespace corvane {

// Creates `path` and every missing parent (mode 0777 less the umask), then sets `path`
// to 0700. Only a failure to create is returned; a failure of the chmod is ignored.
// An existing directory succeeds and gets its mode reset to 0700.
[[nodiscard]] Status create_private_dir(const std::filesystem::path& path);

// Sets the file's mode to 0600. Callers that follow the "errors ignored" rule may drop
// the status; it is kLocal with the system's reason.
Status restrict_file_permissions(const std::filesystem::path& path);

// Overwrites a regular file's content with random bytes (one buffer of up to 1 MiB,
// written again and again from the start), syncs it, then unlinks the path. A symbolic
// link or any other kind of entry is only unlinked, never followed, so a planted link
// cannot aim the overwrite at another file. A missing path does nothing. Never fails:
// any step that goes wrong is skipped and the unlink is still tried.
void remove_file_if_exists(const std::filesystem::path& path);

}  // namespace corvane
