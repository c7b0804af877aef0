// Local files as compose attachments: the content-type table by file extension, the
// attachment dialog of the compose window (pick_compose_attachments), and the bounded
// whole-file reads that it and the pasteboard reader share.
//
// A pick either returns every chosen file or only the first failure: nothing read before
// a failing file is returned. Texts are German/English pairs except the system's own
// error texts ("No such file or directory (os error 2)"), which are passed on unchanged.
// Thread-safe; the reads and the dialog block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/outgoing/compose_attachment.h"
#include "runtime/desktop_services.h"

namespace corvane::mail {

// The largest file that may be attached (25 MiB); a file of exactly this size is accepted.
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 26214400;

// The content type of a file by the extension of its last path component (the part after
// its last dot; a name without a dot, or whose only dot is its first character, has none),
// ASCII case ignored; "application/octet-stream" for anything the table does not name.
std::string content_type_for_extension(const std::filesystem::path& path);

// The file's name for an attachment: the last path component when it is valid UTF-8, else
// "anhang.bin" / "attachment.bin".
std::string attachment_file_name(const std::filesystem::path& path, bool german);

// "Datei {} überschreitet das Anhang-Limit von 25 MB." / "File {} exceeds the 25 MB
// attachment limit.", naming the last path component (or "Anhang" / "Attachment" when it
// is not valid UTF-8).
Error attachment_too_large_error(const std::filesystem::path& path);

// The size of the file at `path`, following symbolic links, and whether it is a regular
// file. Failure: the system's text.
struct LocalFileInfo {
  std::uint64_t size = 0;
  bool regular = false;
};
[[nodiscard]] Result<LocalFileInfo> local_file_info(const std::filesystem::path& path);

// The whole file, reading at most limit + 1 bytes: a result longer than `limit` means the
// file grew past it after its size was looked at. Failure: the system's text.
[[nodiscard]] Result<std::string> read_local_file(const std::filesystem::path& path,
                                                  std::uint64_t limit);

// One attachment record from a file already read.
ComposeAttachment compose_attachment_from_file(const std::filesystem::path& path,
                                               std::string_view bytes, bool german);

// The attachment dialog ("Dateien anhängen" / "Attach Files", several files, no filter)
// and the reading of every chosen file in the dialog's order. Cancelled: an empty list.
// Entries that are not absolute paths are skipped. Failures (the first one ends the pick):
// the system's text for a file whose metadata or content cannot be read, and
// attachment_too_large_error for a file over kMaxAttachmentFileBytes.
[[nodiscard]] Result<std::vector<ComposeAttachment>> read_attachment_files(
    runtime::DesktopServices& desktop, bool german);

}  // namespace corvane::mail
