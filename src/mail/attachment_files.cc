/*
 * Turns files picked in a dialog into compose attachments of a name, a content type and base64
 * text. For each path read_attachment_files looks at the size, reads the content with a bound,
 * checks the length again and converts the bytes. Name and type come from the path alone; the
 * content is not examined for them. The first error ends the loop and drops the attachments
 * gathered so far.
 */
#include "mail/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/unicode.h"
#include "platform/file_system.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;

struct TypeRow {
  std::string_view extension;
  std::string_view content_type;
};

// Extensions are in lower case because the lookup lowers the name's extension first. The array
// size must match the rows: a spare row would be empty, match a name that ends in a dot and give
// it an empty content type.
constexpr std::array<TypeRow, 19> kContentTypes = {{
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"eml", "message/rfc822"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// The last path component as bytes; "" for a path that ends in a separator or is empty.
std::string last_component(const fs::path& path) { return path.filename().string(); }

}  // namespace

std::string content_type_for_extension(const fs::path& path) {
  const std::string name = last_component(path);
  const std::size_t dot = name.rfind('.');
  // "Report.PDF" has its last dot at 6 and is looked up as "pdf"; ".txt" has it at 0, so it counts
  // as a name without extension.
  if (dot == std::string::npos || dot == 0) return std::string(kOctetStream);
  const std::string extension = ascii::lower(name.substr(dot + 1));
  if (!unicode::is_valid_utf8(extension)) return std::string(kOctetStream);
  for (const TypeRow& row : kContentTypes) {
    if (row.extension == extension) return std::string(row.content_type);
  }
  return std::string(kOctetStream);
}

std::string attachment_file_name(const fs::path& path, bool german) {
  std::string name = last_component(path);
  // A path ending in a separator has an empty last component and gets the fallback name too.
  if (name.empty() || !unicode::is_valid_utf8(name)) return german ? "anhang.bin" : "attachment.bin";
  return name;
}

Error attachment_too_large_error(const fs::path& path) {
  std::string name = last_component(path);
  const bool usable = !name.empty() && unicode::is_valid_utf8(name);
  return Error::localized(
      fmt::format("Datei {} überschreitet das Anhang-Limit von 25 MB.", usable ? name : "Anhang"),
      fmt::format("File {} exceeds the 25 MB attachment limit.", usable ? name : "Attachment"),
      ErrorKind::kMalformed);
}

Result<LocalFileInfo> local_file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::os_error(errno);
  return LocalFileInfo{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

Result<std::string> read_local_file(const fs::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::os_error(errno);
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  Status status = ok_status();
  while (out.size() <= limit) {
    const std::size_t at = out.size();
    // At least 1, since the loop runs only while the size is within the limit; a read of 0 bytes
    // therefore means the end of the file. With a limit of 26214400, 400 full chunks reach the
    // limit and a last read asks for 1 byte, which shows whether the file goes on.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit + 1 - at));
    out.resize(at + want);
    const ssize_t got = ::read(fd, out.data() + at, want);
    if (got < 0) {
      // Takes back the room made for this read, so that a retry after a signal leaves no zero
      // bytes in the content.
      out.resize(at);
      if (errno == EINTR) continue;
      // Taken before the file is closed, as close() may change errno.
      status = platform::os_error(errno);
      break;
    }
    // A short read is cut to the bytes that came and the loop goes on; it does not count as the
    // end.
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  ::close(fd);
  if (!status.ok()) return std::move(status).error();
  return out;
}

ComposeAttachment compose_attachment_from_file(const fs::path& path, std::string_view bytes,
                                               bool german) {
  return ComposeAttachment{attachment_file_name(path, german), content_type_for_extension(path),
                           base64_encode(bytes)};
}

Result<std::vector<ComposeAttachment>> read_attachment_files(runtime::DesktopServices& desktop,
                                                             bool german) {
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kOpen;
  dialog.title = german ? "Dateien anhängen" : "Attach Files";
  dialog.multiple = true;
  runtime::DialogAnswer answer = desktop.ask_dialog(dialog);
  std::vector<ComposeAttachment> out;
  if (!answer) return out;
  for (const std::string& entry : *answer) {
    const fs::path path(entry);
    if (entry.empty() || !path.is_absolute()) continue;
    CV_ASSIGN_OR_RETURN(LocalFileInfo info, local_file_info(path));
    // Checked before reading, so a file already known to be too large is not loaded.
    if (info.size > kMaxAttachmentFileBytes) return attachment_too_large_error(path);
    CV_ASSIGN_OR_RETURN(std::string bytes, read_local_file(path, kMaxAttachmentFileBytes));
    // The file grew past the limit after its size was looked at.
    if (bytes.size() > kMaxAttachmentFileBytes) return attachment_too_large_error(path);
    out.push_back(compose_attachment_from_file(path, bytes, german));
  }
  return out;
}

}  // namespace corvane::mail
