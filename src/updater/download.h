// Downloading an offered package into the data directory and checking it against the
// signed manifest: "updates/<version>/<name>.part" while loading (mode 0600, truncated
// when left over), progress events "update:progress", a full sync, the SHA-256 check, and
// the rename to "updates/<version>/<name>". A valid package already there is used as it is.
//
// Thread-safety: one download per package at a time (the caller holds the update download
// lock); the functions block on the network and the disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace corvane::updater {

inline constexpr const char* kUpdateProgressEvent = "update:progress";
// The one limit for an announced total, the bytes received and a package on disk.
inline constexpr std::uint64_t kPackageLimit = 157286400;
inline constexpr std::chrono::milliseconds kProgressInterval{90};
inline constexpr const char* kBadFileNameText = "Ungültiger Update-Dateiname";

struct UpdateProgress {
  std::string phase;  // "downloading", "verifying", "error", "installing"
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t percent = 0;
  std::string message;
};

// Keys phase, downloadedBytes, totalBytes, percent, message.
nlohmann::ordered_json update_progress_to_json(const UpdateProgress& progress);

// Emits "update:progress" to every window; a failure to emit is ignored.
void report_update_progress(runtime::DesktopServices& desktop, std::string_view phase,
                            std::uint64_t downloaded, std::uint64_t total, std::uint8_t percent,
                            std::string_view message);

// True exactly when `expected` is 32 bytes equal to `computed`; always compares all 32.
bool digests_match(const std::array<std::uint8_t, 32>& computed, std::span<const std::uint8_t> expected);

// The size and SHA-256 of a file, read in pieces of 65,536 bytes; over kPackageLimit:
// "Lokale Update-Datei überschreitet das Größenlimit.".
struct FileDigest {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
};
[[nodiscard]] Result<FileDigest> hash_file(const std::filesystem::path& path,
                                           std::uint64_t limit = kPackageLimit);

// The file name of a validated download URL (after its last "/"); empty, "." or a name
// that begins with a dot: kBadFileNameText.
[[nodiscard]] Result<std::string> package_file_name(std::string_view url);

struct DownloadContext {
  const UpdaterConfig& config;
  std::filesystem::path data_dir;
  runtime::DesktopServices& desktop;
  runtime::Clock& clock;
};

// From a verified UpdateInfo that offers a newer version to the verified package's path
// (steps after the manifest check: version text, URL, digest, file name, version folder,
// reuse or download, digest check, rename). Failures carry their German texts; after a
// transfer has begun an "error" event precedes them and the ".part" file is gone.
[[nodiscard]] Result<std::filesystem::path> download_verified_package(const DownloadContext& ctx,
                                                                      const UpdateInfo& info,
                                                                      std::stop_token stop = {});

}  // namespace corvane::updater
