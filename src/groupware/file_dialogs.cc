/*
 * Narrows a dialog's answer to no path, one absolute path or the caller's error, and reads files
 * in steps with a cap on memory. Neither function judges content: the caller compares the returned
 * size with its own limit.
 */
#include "groupware/file_dialogs.h"

#include <algorithm>
#include <memory>
#include <span>

namespace corvane::groupware {

Error invalid_file_error() {
  return Error::localized("Ausgewählte Datei ist ungültig.", "Selected file is invalid.",
                          ErrorKind::kMalformed);
}

Error invalid_save_path_error() {
  return Error::localized("Ausgewählter Speicherpfad ist ungültig.", "Selected save path is invalid.",
                          ErrorKind::kMalformed);
}

Result<std::optional<std::filesystem::path>> ask_for_one_path(runtime::DesktopServices& desktop,
                                                              const runtime::DialogRequest& request,
                                                              const Error& invalid) {
  runtime::DialogAnswer answer = desktop.ask_dialog(request);
  if (!answer) return std::optional<std::filesystem::path>();
  // A cancelled dialog has already returned above, so no path, two paths or an empty string is an
  // error here.
  if (answer->size() != 1 || (*answer)[0].empty()) return invalid;
  std::filesystem::path path((*answer)[0]);
  if (!path.is_absolute()) return invalid;
  return std::optional<std::filesystem::path>(std::move(path));
}

Result<std::vector<std::uint8_t>> read_at_most(platform::FileSystem& fs,
                                               const std::filesystem::path& path,
                                               std::uint64_t limit) {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file, fs.open(path, platform::OpenOptions{}));
  std::vector<std::uint8_t> out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() <= limit) {
    const std::size_t at = out.size();
    // Aiming for limit + 1 bytes in total separates a file that just fits from a larger one. With
    // a limit of 100000 the steps are 65536 and 34465 bytes, and the loop ends at 100001.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit + 1 - at));
    out.resize(at + want);
    CV_ASSIGN_OR_RETURN(std::size_t got,
                        file->read_at(at, std::span<std::uint8_t>(out.data() + at, want)));
    // Cuts off the zero bytes the first resize added beyond what was read.
    out.resize(at + got);
    if (got < want) break;  // end of file
  }
  return out;
}

}  // namespace corvane::groupware
