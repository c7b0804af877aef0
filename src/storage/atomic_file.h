// Durable, atomic replacement of a small file.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "storage/crypto_base.h"

namespace corvane::storage {

// Replaces `path` with `bytes` so that a reader sees either the old or the new content,
// also after a crash:
//   1. the parent directory is created private (0700) when it is missing;
//   2. the bytes go to "<path>.tmp.<random uuid>", created with mode 0600;
//   3. the temporary file is fsync'ed and closed, then renamed over `path`;
//   4. the parent directory is fsync'ed, which Linux needs for the rename to be durable.
// On failure before the rename the temporary file is removed and `path` is untouched.
// Once the rename succeeded the write is reported done: a failed directory sync is only
// logged.
// The error text is the system's. Thread-safe; concurrent writers of the same path each
// use their own temporary file and the last rename wins.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, ByteView bytes);

}  // namespace corvane::storage
