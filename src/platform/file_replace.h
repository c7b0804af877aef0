// New files that nobody can have prepared for us, and the replacement of a file through
// one: write a new temporary beside the target, sync it, rename it over the target, sync
// the directory.
//
// Why exclusive: a name that exists before we create it may be a hard link to another
// file or a symbolic link somewhere else; opening it for writing (even with O_TRUNC and
// O_NOFOLLOW, which stop only symbolic links) would pour our bytes, a vault or a blob, into
// that other file. Every temporary is therefore created with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC under a fresh random name, and an existing entry
// under that name is never opened, written or removed.
//
// All functions are thread-safe; each call uses its own temporary.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

// Creates `path` as a new file open for writing with `mode` (O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC through `fs`). Anything already at `path` makes it fail with EEXIST's
// "File exists (os error 17)" and stays as it was.
[[nodiscard]] Result<std::unique_ptr<File>> create_new_file(FileSystem& fs,
                                                            const std::filesystem::path& path,
                                                            mode_t mode = 0600);

// How a temporary is named beside its target from a fresh random token.
using TemporaryName = std::filesystem::path (*)(const std::filesystem::path& target,
                                                std::string_view token);
// "<target>.tmp.<token>": the storage layer's own files, whose leftovers the start-up sweep
// of the data directory finds by the ".tmp." in the name.
std::filesystem::path dot_tmp_name(const std::filesystem::path& target, std::string_view token);
// "<dir>/.<name>.part-<token>": hidden beside a file the user chose.
std::filesystem::path hidden_part_name(const std::filesystem::path& target, std::string_view token);

// A random token for a temporary name: a new random UUID v4, hyphenated lower-case.
std::string temporary_token();

struct NewTemporary {
  std::filesystem::path path;
  std::unique_ptr<File> file;
};

// Creates a new temporary beside `target`, named by `name` from temporary_token(). A name
// that is taken (EEXIST) is left alone and another token tried, up to 8 names; then, and
// on every other failure, the error of the last create is returned and nothing was made.
[[nodiscard]] Result<NewTemporary> create_temporary_beside(FileSystem& fs,
                                                           const std::filesystem::path& target,
                                                           TemporaryName name = dot_tmp_name,
                                                           mode_t mode = 0600);

// Writes the content of `target` anew: `write` fills a new temporary (created as above),
// which is synced, closed and renamed over `target`; then the directory is synced. On any
// failure before the rename the temporary is removed and `target` is untouched, and the
// failing step's error is returned. Once the rename succeeded the file is replaced: a
// failed directory sync is logged, not returned.
[[nodiscard]] Status replace_file(FileSystem& fs, const std::filesystem::path& target,
                                  const std::function<Status(File&)>& write,
                                  TemporaryName name = dot_tmp_name, mode_t mode = 0600);

// replace_file for a file the user chose (an export, a report, a saved attachment): on the
// real file system, a hidden temporary (hidden_part_name) beside the file, mode 0666 before
// the umask as any program would create it, renamed over the file. The chosen folder is
// used as it is: its mode is never changed and links on the way to it are followed. A
// link at the chosen name is followed to the file it names, which is replaced (the link
// stays); a file saved over keeps its permission bits. The program's own folders are made
// with create_private_dir instead. `fill` hands the content in pieces to the sink it is given. A failure
// of the file names the step and the target, as German/English pairs:
// "<what failed>: <target> (os error N)", e.g. "Could not write the file:
// /home/a/x.eml (os error 28)", with the system's text as the detail; an error of `fill`'s
// own (its source failed) is returned as it is.
using ByteSink = std::function<Status(std::string_view bytes)>;
[[nodiscard]] Status replace_user_file(const std::filesystem::path& target,
                                       const std::function<Status(const ByteSink&)>& fill);
[[nodiscard]] Status replace_user_file(const std::filesystem::path& target, std::string_view bytes);

// Tests only: while set, temporary_token() returns `next()` instead of a random UUID, so a
// test can plant links under the names that will be tried. An empty function restores
// the random tokens.
void set_temporary_tokens_for_testing(std::function<std::string()> next);

}  // namespace corvane::platform
