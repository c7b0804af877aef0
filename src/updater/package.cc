/*
 * Builds, signs, unpacks and checks update packages. On the building side, list_tree hashes the
 * install tree, write_file_list turns the result into text, sign_text signs that text and
 * write_package packs all of it with tar. On the receiving side, extract_package only unpacks;
 * verify_extracted_package then has to accept the folder before its files are used. The signature
 * covers only the list text, and the digests in the list tie the tree's files to it. The functions
 * share no state beyond the names in the header and the text format that write_file_list and
 * read_file_list must keep in step.
 */
#include "updater/package.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/unicode.h"
#include "platform/process.h"
#include "updater/download.h"
#include "updater/manifest.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

// First line of each list, compared as a whole by read_file_list, so changing it makes lists
// written earlier unreadable.
constexpr const char* kHeader = "corvane-update-files 1";
constexpr const char* kTar = "/bin/tar";

Error bad_list(std::size_t line, std::string_view why) {
  return Error::message(fmt::format("file list line {}: {}", line, why), ErrorKind::kMalformed);
}

}  // namespace

// Checks bytes first, then components. Control characters must go because a line break in a path
// would split its record in two.
bool is_valid_list_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || !unicode::is_valid_utf8(path)) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  std::size_t start = 0;
  // The bound is "<=" so that a trailing slash is caught: for "a/" the second round starts at 2,
  // the size, and sees an empty component. "a//b" fails the same way.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == path.npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.npos) break;
    start = end + 1;
  }
  return true;
}

namespace {

// Works on the text of the paths alone, so links are not resolved, and gives "/" as separator, as
// the list needs.
std::string relative_text(const fs::path& root, const fs::path& p) {
  return p.lexically_relative(root).generic_string();
}

}  // namespace

// Writes fields in the fixed order read_file_list expects and checks none of them. The mode is
// padded to four digits because the reader finds the digest and path by column: 0755 gives "0755",
// 0 gives "0000".
std::string write_file_list(const FileList& list) {
  std::string out = std::string(kHeader) + "\n";
  out += "publisher " + list.publisher + "\n";
  out += "team " + list.team_id + "\n";
  out += "version " + list.version + "\n";
  for (const PackageFile& f : list.files) out += fmt::format("{:04o} {} {}\n", f.mode, f.sha256, f.path);
  return out;
}

// Splits the whole text into lines first, then reads the four leading lines by position and the
// rest as file records. A list without any file record is accepted.
Result<FileList> read_file_list(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The last line needs its line break too, so a text cut off in the middle of a record is
    // refused.
    if (nl == text.npos) return bad_list(lines.size() + 1, "no line break at the end");
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() < 4 || lines[0] != kHeader) return bad_list(1, "not a file list");
  FileList list;
  auto field = [&](std::size_t i, std::string_view name, std::string& out) -> Status {
    std::string prefix = std::string(name) + " ";
    // The value is everything after the first space, further spaces included; a name with nothing
    // behind it is refused.
    if (!lines[i].starts_with(prefix) || lines[i].size() == prefix.size()) return bad_list(i + 1, "expected " + std::string(name));
    out = std::string(lines[i].substr(prefix.size()));
    return ok_status();
  };
  CV_RETURN_IF_ERROR(field(1, "publisher", list.publisher));
  CV_RETURN_IF_ERROR(field(2, "team", list.team_id));
  CV_RETURN_IF_ERROR(field(3, "version", list.version));
  std::set<std::string> seen;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Columns: mode 0-3, space 4, digest 5-68, space 69, path from 70. The shortest record is
    // therefore 4 + 1 + 64 + 2 = 71 bytes, with a path of one byte, and the fixed substr calls
    // below stay in range.
    if (line.size() < 4 + 1 + 64 + 2 || line[4] != ' ' || line[69] != ' ') return bad_list(i + 1, "bad record");
    PackageFile f;
    std::uint32_t mode = 0;
    for (char c : line.substr(0, 4)) {
      if (c < '0' || c > '7') return bad_list(i + 1, "bad mode");
      mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    // Four octal digits can also carry setuid, setgid and sticky bits: "4755" leaves 04000 here
    // and is refused, "0755" leaves 0.
    if ((mode & ~0777u) != 0) return bad_list(i + 1, "mode beyond rwx bits");
    f.mode = mode;
    f.sha256 = std::string(line.substr(5, 64));
    if (f.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return bad_list(i + 1, "bad digest");
    f.path = std::string(line.substr(70));
    if (!is_valid_list_path(f.path)) return bad_list(i + 1, "bad path");
    // verify_extracted_package keys its map by path, so a second record would silently replace the
    // first one's digest.
    if (!seen.insert(f.path).second) return bad_list(i + 1, "path listed twice");
    list.files.push_back(std::move(f));
  }
  return list;
}

Result<std::vector<PackageFile>> list_tree(const fs::path& root) {
  std::vector<PackageFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Error::message(fmt::format("{}: {}", root.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Error::message(ec.message());
    // Looks at the entry itself, not at a link's target, so a link fails the regular-file test
    // below.
    fs::file_status st = it->symlink_status(ec);
    std::string rel = relative_text(root, it->path());
    if (st.type() == fs::file_type::directory) {
      // What an installation keeps for its updates is no part of a package.
      if (rel == kOwnFolder) it.disable_recursion_pending();
      continue;
    }
    if (st.type() != fs::file_type::regular) return Error::message("not a regular file: " + rel);
    if (!is_valid_list_path(rel)) return Error::message("unusable path: " + rel);
    CV_ASSIGN_OR_RETURN(FileDigest digest, hash_file(it->path(), std::numeric_limits<std::uint64_t>::max()));
    PackageFile f;
    f.path = rel;
    // Cut to the bits read_file_list accepts; a file with mode 4755 is listed as 0755.
    f.mode = static_cast<std::uint32_t>(st.permissions()) & 0777u;
    f.sha256 = hex_encode(digest.sha256);
    files.push_back(std::move(f));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // shows only here.
  if (ec) return Error::message(ec.message());
  // Directory order is unspecified; sorting by bytes gives the same tree the same list text.
  std::sort(files.begin(), files.end(), [](const PackageFile& a, const PackageFile& b) { return a.path < b.path; });
  return files;
}

// Returns an empty string when libsodium cannot be initialised, so callers must check for that
// before using the result.
std::string sign_text(std::string_view text, const std::array<std::uint8_t, 64>& secret_key) {
  if (sodium_init() < 0) return std::string();
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), secret_key.data());
  return hex_encode(sig);
}

Status write_package(const fs::path& given_out, const std::string& list_text, const std::string& signature_hex,
                     const fs::path& given_tree) {
  std::error_code ec;
  // tar reads "--directory" relative to the one before it: both paths must be absolute.
  const fs::path out = fs::absolute(given_out, ec);
  if (ec) return Error::message(given_out.string() + ": " + ec.message());
  const fs::path tree = fs::absolute(given_tree, ec);
  if (ec) return Error::message(given_tree.string() + ": " + ec.message());
  // The work folder sits next to the archive, "x.tar.work" for "x.tar". Whatever already lies
  // under that name is deleted.
  fs::path work = out;
  work += ".work";
  fs::remove_all(work, ec);
  fs::create_directories(work / kPackageTreeName, ec);
  if (ec) return Error::message(ec.message());
  auto write = [&](const fs::path& p, const std::string& data) -> Status {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return Error::message("cannot write " + p.string());
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The file is closed even after a short write, and buffered data may fail to reach the disk
    // only at fclose, so both results count.
    ok = std::fclose(f) == 0 && ok;
    return ok ? ok_status() : Error::message("cannot write " + p.string());
  };
  CV_RETURN_IF_ERROR(write(work / kFileListName, list_text));
  CV_RETURN_IF_ERROR(write(work / kFileListSignatureName, signature_hex + "\n"));
  platform::ProcessOptions tar;
  // Each name is looked up in the "--directory" before it: the two list files in the work folder,
  // "." in the tree. The transform replaces a leading dot, so "./bin/x" is stored as "tree/bin/x",
  // while the list files' names don't start with a dot and stay as they are.
  tar.argv = {kTar, "--create", "--file=" + out.string(), "--owner=0", "--group=0", "--numeric-owner",
              "--sort=name", "--directory=" + work.string(), kFileListName, kFileListSignatureName,
              "--directory=" + tree.string(), "--exclude=./" + std::string(kOwnFolder),
              "--transform=s,^\\.,tree,", "."};
  Result<platform::ProcessResult> ran = platform::run_process(tar);
  // Done before the result is examined, so that a failed tar run is cleaned up as well.
  fs::remove_all(work, ec);
  if (!ran.ok()) return std::move(ran).error();
  if (!ran->success()) return Error::message("tar failed: " + ran->stderr_data);
  return ok_status();
}

// Judges nothing about the content and leaves what was already unpacked in place when tar fails.
Status extract_package(const fs::path& archive, const fs::path& dir) {
  platform::ProcessOptions tar;
  tar.argv = {kTar, "--extract", "--file=" + archive.string(), "--directory=" + dir.string(),
              "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir"};
  tar.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  CV_ASSIGN_OR_RETURN(platform::ProcessResult ran, platform::run_process(tar));
  if (!ran.success()) return Error::message("the archive could not be unpacked: " + ran.stderr_data);
  return ok_status();
}

std::string package_rejected_text(const UpdaterConfig& config) {
  return fmt::format("Signatur- oder Herausgeberprüfung ({}) des Update-Pakets fehlgeschlagen!",
                     config.publisher);
}

// The signature is verified over the exact bytes of the list before any of it is parsed, so the
// parser sees only signed text. Reader errors are turned into kRefused like the other reasons.
Result<FileList> check_signed_file_list(const UpdaterConfig& config, std::string_view list_text,
                                        std::string_view signature_text, std::string_view version) {
  auto bad = [](std::string why) { return Error::message(std::move(why), ErrorKind::kRefused); };
  std::optional<std::array<std::uint8_t, 32>> key = parse_public_key(config.publisher_key_hex);
  if (!key) return bad("the built-in publisher key is invalid");
  Result<std::vector<std::uint8_t>> sig = decode_hex(signature_text);
  // The length must be settled before the span of fixed size 64 is built over the data. decode_hex
  // trims, so the line break write_package adds does no harm.
  if (!sig.ok() || sig->size() != 64) return bad("unreadable file list signature");
  if (!verify_ed25519(*key, list_text, std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    return bad("file list signature invalid");
  }
  Result<FileList> list = read_file_list(list_text);
  if (!list.ok()) return bad(list.error().text());
  // Whole fields: "Veldra GmbH Ltd" is not "Veldra GmbH".
  if (list->publisher != config.publisher) return bad("publisher " + list->publisher);
  if (list->team_id != config.team_id) return bad("team " + list->team_id);
  if (list->version != unicode::trim_whitespace(version)) return bad("version " + list->version);
  for (const PackageFile& f : list->files) {
    // The slash keeps the match to whole components: "lib/corvane-desktop/x" is refused,
    // "lib/corvane-desktop2/x" is not.
    if (f.path == kOwnFolder || f.path.starts_with(std::string(kOwnFolder) + "/")) {
      return bad("reserved path " + f.path);
    }
  }
  return list;
}

Result<FileList> verify_extracted_package(const UpdaterConfig& config, const fs::path& dir,
                                          std::string_view version) {
  auto reject = [&](std::string why) {
    return Error::message(package_rejected_text(config), ErrorKind::kRefused).with_detail(std::move(why));
  };
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name != kFileListName && name != kFileListSignatureName && name != kPackageTreeName) {
      return reject("unexpected entry " + name);
    }
  }
  // If the folder cannot be opened the loop runs zero times, and the error is caught here.
  if (ec) return reject(ec.message());
  auto read_small = [&](const fs::path& p, std::string& out) -> bool {
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular) return false;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
      // Stops once more than 16 MiB (16777216 bytes) are held, so an oversized file is refused
      // without being read into memory whole.
      if (out.size() > (std::size_t{16} << 20)) break;
    }
    std::fclose(f);
    return out.size() <= (std::size_t{16} << 20);
  };
  std::string list_text, sig_text;
  if (!read_small(dir / kFileListName, list_text)) return reject("no file list");
  if (!read_small(dir / kFileListSignatureName, sig_text)) return reject("no file list signature");
  Result<FileList> list = check_signed_file_list(config, list_text, sig_text, version);
  if (!list.ok()) return reject(list.error().text());

  fs::path tree = dir / kPackageTreeName;
  if (fs::symlink_status(tree, ec).type() != fs::file_type::directory) return reject("no tree");
  std::map<std::string, const PackageFile*> wanted;
  // The map points into list->files, which must not change while it is in use.
  for (const PackageFile& f : list->files) wanted[f.path] = &f;
  std::size_t found = 0;
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec);
  if (ec) return reject(ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return reject(ec.message());
    fs::file_status st = it->symlink_status(ec);
    std::string rel = relative_text(tree, it->path());
    // The list has no records for folders, so they are walked through without a check.
    if (st.type() == fs::file_type::directory) continue;
    if (st.type() != fs::file_type::regular) return reject("not a regular file: " + rel);
    auto w = wanted.find(rel);
    if (w == wanted.end()) return reject("file not in the list: " + rel);
    Result<FileDigest> digest = hash_file(it->path(), std::numeric_limits<std::uint64_t>::max());
    if (!digest.ok()) return reject(rel + ": " + digest.error().text());
    if (hex_encode(digest->sha256) != w->second->sha256) return reject("digest differs: " + rel);
    ++found;
  }
  if (ec) return reject(ec.message());
  // The walk meets each path once and counts only listed ones, so equal counts mean that no listed
  // file is absent: with three listed and two on disk, 2 != 3 is refused.
  if (found != wanted.size()) return reject("listed files missing");
  for (const PackageFile& f : list->files) {
    // Modes come last because a listed mode may take away the read permission hashing needs. By
    // now each listed path is known to be a regular file, so no link is followed to a file
    // elsewhere.
    fs::permissions(tree / f.path, static_cast<fs::perms>(f.mode), fs::perm_options::replace, ec);
    if (ec) return reject(f.path + ": " + ec.message());
  }
  return list;
}

}  // namespace corvane::updater
