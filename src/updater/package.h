// The update package of a Linux build: one tar archive holding
//   "corvane-update.list"      the file list (below),
//   "corvane-update.list.sig"  the list's Ed25519 signature by the publisher key (hex),
//   "tree/..."                 the install root that `cmake --install` lays out.
// The file list is UTF-8 text, one record per line:
//   corvane-update-files 1
//   publisher <name>
//   team <team id>
//   version <version>
//   <mode, 4 octal digits> <sha256, 64 lower-case hex digits> <relative path>
// Paths are relative, use "/", name no "." or ".." component, hold no control character
// or backslash and occur once. Only regular files are listed; folders follow from them.
//
// Thread-safety: all functions are independent; the tree functions block on the disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "updater/config.h"

namespace corvane::updater {

inline constexpr const char* kFileListName = "corvane-update.list";
inline constexpr const char* kFileListSignatureName = "corvane-update.list.sig";
inline constexpr const char* kPackageTreeName = "tree";
// The folder of an install root that holds its installed file list and the state of an
// update; no package may name a path in it.
inline constexpr const char* kOwnFolder = "lib/corvane-desktop";

struct PackageFile {
  std::string path;
  std::uint32_t mode = 0644;
  std::string sha256;  // lower-case hex
};

struct FileList {
  std::string publisher;
  std::string team_id;
  std::string version;
  std::vector<PackageFile> files;  // sorted by path
};

// Whether `path` may stand in a file list (the rules above).
bool is_valid_list_path(std::string_view path);

std::string write_file_list(const FileList& list);
// Fails (kMalformed) naming the first bad line.
[[nodiscard]] Result<FileList> read_file_list(std::string_view text);

// Every regular file under `root` with its mode and digest, the folder kOwnFolder left
// out; a link or any other kind of entry fails.
[[nodiscard]] Result<std::vector<PackageFile>> list_tree(const std::filesystem::path& root);

// The signature (128 hex digits) of `text` with a libsodium secret key (64 bytes).
std::string sign_text(std::string_view text, const std::array<std::uint8_t, 64>& secret_key);

// Writes the archive from a list text, its signature and the tree (with /bin/tar); the
// tree's kOwnFolder is left out. Relative paths are taken from the working directory.
[[nodiscard]] Status write_package(const std::filesystem::path& out, const std::string& list_text,
                                   const std::string& signature_hex,
                                   const std::filesystem::path& tree);

// Extracts an archive into the empty folder `dir` (with /bin/tar, owners and
// permission bits of the archive not applied).
[[nodiscard]] Status extract_package(const std::filesystem::path& archive,
                                     const std::filesystem::path& dir);

// Checks an extracted package in `dir`: nothing but the list, its signature and the tree
// at the top; the signature with the config's publisher key; publisher and team equal to
// the config's, field for field; the version equal to `version`; every listed file present
// with its digest, nothing unlisted, no links or special files. Then gives every file its
// listed mode. The error is one text for the user with the reason as its detail.
[[nodiscard]] Result<FileList> verify_extracted_package(const UpdaterConfig& config,
                                                        const std::filesystem::path& dir,
                                                        std::string_view version);

// Checks a file list text and its signature (hex) as verify_extracted_package does: the
// publisher key's signature, publisher and team field for field, the version, no path in
// kOwnFolder. The error (kRefused) names the reason.
[[nodiscard]] Result<FileList> check_signed_file_list(const UpdaterConfig& config,
                                                      std::string_view list_text,
                                                      std::string_view signature_text,
                                                      std::string_view version);

// The refusal text of verify_extracted_package.
std::string package_rejected_text(const UpdaterConfig& config);

}  // namespace corvane::updater
