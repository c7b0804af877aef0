// What start-up reads of an encrypted container before it trusts the container enough to
// delete the plain database beside it: the header, checked without any key.
//
// A container is taken for one only when its header is complete and plausible: the magic
// ("CVVFS02" or "CVENC01" with a zero byte), Argon2id parameters inside the ranges every
// reader accepts (memory 4096 to 524288 KiB, 1 to 20 iterations, 1 to 16 lanes) and, for
// the page container, a size of 128 + k x 4126 bytes. An empty, truncated or foreign file
// fails, so a stray file of that name can never cost the working database.
//
// Thread-safety: stateless; reads the file through its own descriptor.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace corvane::storage {

enum class ContainerFormat {
  kPages,      // "corvane-desktop.cvvfs", magic CVVFS02, 128-byte main header
  kWholeFile,  // "corvane-desktop.db.cvenc", magic CVENC01, 64-byte header and a tag
};

// Ok when the file at `path` carries a header of `format` as described above; otherwise
// an English reason ("empty file", "wrong magic", ...). A symbolic link is refused.
[[nodiscard]] Status check_container_header(const std::filesystem::path& path,
                                            ContainerFormat format);

}  // namespace corvane::storage
