// The custom wallpaper: one user-chosen PNG, JPEG or WebP image of at most 4 MiB, kept as
// "custom-wallpaper.bin" with its content type in "custom-wallpaper.mime" in the data
// directory, and handed to the frontend as a data URL.
//
// Thread-safety: the functions do blocking file work (and pick waits for the dialog); run
// them on the blocking pool. Concurrent picks each replace both files whole; the last wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/desktop_services.h"

namespace corvane::app {

inline constexpr const char* kWallpaperFile = "custom-wallpaper.bin";
inline constexpr const char* kWallpaperMimeFile = "custom-wallpaper.mime";
inline constexpr std::uint64_t kWallpaperMaxBytes = 4 * 1024 * 1024;

// The content type by signature (PNG, then JPEG, then WebP); nothing for anything else.
std::optional<std::string_view> wallpaper_content_type(std::span<const std::uint8_t> bytes);

// "data:<type>;base64,<standard Base64 with padding>".
std::string data_url(std::string_view content_type, std::span<const std::uint8_t> bytes);

// Asks for one image file and keeps a copy. Nothing when the dialog was cancelled; the
// data URL of the new image; or the error (size, format, or the system's text). A pick
// that fails leaves the stored wallpaper as it was.
[[nodiscard]] Result<std::optional<std::string>> pick_custom_wallpaper(
    runtime::DesktopServices& desktop, const std::filesystem::path& data_dir, bool german);

// The stored wallpaper's data URL; nothing when there is none or its files do not make
// one (missing, unknown type, empty or oversized). A failing read is the system's text.
[[nodiscard]] Result<std::optional<std::string>> get_custom_wallpaper(
    const std::filesystem::path& data_dir);

// Removes both files; a missing file counts as removed. Fails when the image stays (the
// wallpaper would still show); a type file left behind shows nothing and is only logged.
[[nodiscard]] Status clear_custom_wallpaper(const std::filesystem::path& data_dir);

}  // namespace corvane::app
