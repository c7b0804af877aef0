/*
 * Keeps a custom background image as two files, the raw bytes and their content type, and turns
 * them into a data URL. Picking derives the type from the image's signature and stores the pair;
 * loading takes the type from its file and checks the size again. The files belong together:
 * loading gives no wallpaper when either is missing, and storing undoes the first write when the
 * second fails.
 */
#include "app/wallpaper.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/encoding.h"
#include "core/log.h"
#include "core/unicode.h"
#include "platform/file_system.h"
#include "storage/atomic_file.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Error size_error() {
  return Error::localized("Bild darf maximal 4 MB groß sein.", "Image must be at most 4 MB.");
}

Error format_error() {
  return Error::localized("Nur PNG-, JPEG- oder WebP-Bilder werden unterstützt.",
                          "Only PNG, JPEG, or WebP images are supported.");
}

// The length is checked first, so the comparison cannot run past the end. The cast matters where
// char is signed: '\x89' would be -119 there and never equal the byte 137.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view sig) {
  if (bytes.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

storage::ByteView view(const Bytes& b) { return storage::ByteView(b.data(), b.size()); }

// Writes the image, then its type, each through a temporary file and a rename. When the
// second write fails the first is undone, so the old pair (or none) stays together.
Status store_pair(const fs::path& dir, const Bytes& image, std::string_view type) {
  const fs::path bin = dir / kWallpaperFile, mime = dir / kWallpaperMimeFile;
  platform::FileSystem& files = platform::real_file_system();
  Result<bool> had = files.exists(bin);
  std::optional<Bytes> old;
  if (had.ok() && *had) {
    Result<Bytes> read = files.read_file(bin);
    // An old image that cannot be read could not be put back later, so storing stops here with
    // both files untouched.
    if (!read.ok()) return read.error();
    old = *std::move(read);
  }
  CV_RETURN_IF_ERROR(storage::write_file_atomic(bin, view(image)));
  const Bytes type_bytes(type.begin(), type.end());
  Status typed = storage::write_file_atomic(mime, view(type_bytes));
  if (typed.ok()) return typed;
  // If a JPEG replaces a stored PNG and the type write fails, the PNG bytes return and again match
  // the "image/png" still on disk. With no earlier image the new one is removed.
  Status undone = old ? storage::write_file_atomic(bin, view(*old)) : files.remove(bin);
  if (!undone.ok()) {
    spdlog::warn("restoring the previous wallpaper failed: {}", undone.error().text());
  }
  // The caller gets the error of the type write; a failed undo appears only in the log.
  return typed;
}

}  // namespace

std::optional<std::string_view> wallpaper_content_type(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  // WebP sits in a RIFF container: "RIFF", four bytes of length, then "WEBP" at offset 8, hence at
  // least 12 bytes. Other RIFF files, such as WAV, fail at offset 8.
  if (bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) {
    return "image/webp";
  }
  return std::nullopt;
}

// Base64 turns 3 bytes into 4 characters, so an image of the full 4 MiB gives a string of about
// 5.6 million characters.
std::string data_url(std::string_view content_type, std::span<const std::uint8_t> bytes) {
  return "data:" + std::string(content_type) + ";base64," + base64_encode(bytes);
}

Result<std::optional<std::string>> pick_custom_wallpaper(runtime::DesktopServices& desktop,
                                                         const fs::path& data_dir, bool german) {
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kOpen;
  dialog.title = german ? "Eigenes Hintergrundbild wählen (max. 4 MB)"
                        : "Choose Custom Wallpaper (max. 4 MB)";
  dialog.filters.push_back({german ? "Bilder" : "Images", {"png", "jpg", "jpeg", "webp"}});
  runtime::DialogAnswer answer = desktop.ask_dialog(dialog);
  if (!answer) return std::optional<std::string>();
  // Exactly one absolute path is accepted; a relative one would depend on the working directory.
  if (answer->size() != 1 || !fs::path((*answer)[0]).is_absolute()) {
    return Error::message(german ? "Ausgewählte Datei ist ungültig." : "Selected file is invalid.");
  }
  const fs::path chosen = (*answer)[0];
  platform::FileSystem& files = platform::real_file_system();
  CV_ASSIGN_OR_RETURN(std::uint64_t size, files.file_size(chosen));
  // Checked before reading, so a file already too large is never loaded. 4194304 bytes pass and
  // 4194305 do not; an empty file gets the same error.
  if (size == 0 || size > kWallpaperMaxBytes) return size_error();
  CV_ASSIGN_OR_RETURN(Bytes bytes, files.read_file(chosen));
  // The file may have grown between the two looks.
  if (bytes.empty() || bytes.size() > kWallpaperMaxBytes) return size_error();
  // The bytes decide, not the extension the dialog filtered by: a GIF renamed to ".png" is refused
  // here.
  std::optional<std::string_view> type = wallpaper_content_type(bytes);
  if (!type) return format_error();
  CV_RETURN_IF_ERROR(store_pair(data_dir, bytes, *type));
  return std::optional<std::string>(data_url(*type, bytes));
}

Result<std::optional<std::string>> get_custom_wallpaper(const fs::path& data_dir) {
  const fs::path bin = data_dir / kWallpaperFile, mime = data_dir / kWallpaperMimeFile;
  // A failing stat counts as missing whatever its reason, so the result is no wallpaper and not an
  // error.
  auto has_metadata = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  };
  if (!has_metadata(bin) || !has_metadata(mime)) return std::optional<std::string>();
  platform::FileSystem& files = platform::real_file_system();
  Result<Bytes> type_bytes = files.read_file(mime);
  // A type file that is there but cannot be read counts as JPEG, so the image can still be shown.
  std::string type = type_bytes.ok() ? std::string(type_bytes->begin(), type_bytes->end())
                                     : std::string("image/jpeg");
  type = std::string(unicode::trim_whitespace(type));
  // The stored text goes into the data URL as it stands, so anything but the three known types
  // ends here. Trimming first lets "image/png" with a trailing newline pass.
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
    return std::optional<std::string>();
  }
  CV_ASSIGN_OR_RETURN(Bytes bytes, files.read_file(bin));
  // The file may have changed on disk since it was stored, so the limits apply again.
  if (bytes.empty() || bytes.size() > kWallpaperMaxBytes) return std::optional<std::string>();
  return std::optional<std::string>(data_url(type, bytes));
}

Status clear_custom_wallpaper(const fs::path& data_dir) {
  platform::FileSystem& files = platform::real_file_system();
  auto remove = [&files](const fs::path& path) -> Status {
    Result<bool> present = files.exists(path);
    // Only a certain "not there" skips the removal. When the check itself fails, the removal is
    // tried and its status decides.
    if (present.ok() && !*present) return ok_status();
    return files.remove(path);
  };
  // The image first: without it no wallpaper shows, whatever happens to the type file.
  if (Status image = remove(data_dir / kWallpaperFile); !image.ok()) {
    spdlog::warn("the custom wallpaper could not be removed: {}", image.error().text());
    return Error::localized("Das Hintergrundbild konnte nicht entfernt werden.",
                            "The wallpaper could not be removed.")
        .with_detail(image.error().text());
  }
  if (Status type = remove(data_dir / kWallpaperMimeFile); !type.ok()) {
    spdlog::warn("the custom wallpaper's type file stays: {}", type.error().text());
  }
  return ok_status();
}

}  // namespace corvane::app
