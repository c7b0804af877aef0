#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/files.h"
#include "core/unicode.h"
#include "platform/file_replace.h"
#include "net/http/http_client.h"
#include "updater/feed.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLargeText = "Update-Paket überschreitet das zulässige Limit von 150 MB.";
constexpr const char* kNetworkText = "Netzwerkfehler beim Update-Download";
constexpr const char* kWriteText = "Schreibfehler bei Update-Datei";
constexpr const char* kFlushText = "Flush der Update-Datei fehlgeschlagen";
constexpr const char* kMismatchText =
    "SHA-256-Prüfsumme des heruntergeladenen Updates stimmt NICHT mit dem signierten Manifest "
    "überein! Datei wurde gelöscht.";

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Sha256 = std::unique_ptr<EVP_MD_CTX, MdDeleter>;

Sha256 new_sha256() {
  Sha256 ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::array<std::uint8_t, 32> finish(Sha256& ctx) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

std::uint8_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  std::uint64_t product = done > std::numeric_limits<std::uint64_t>::max() / 100
                              ? std::numeric_limits<std::uint64_t>::max()
                              : done * 100;
  std::uint64_t p = product / total;
  return static_cast<std::uint8_t>(p > 99 ? 99 : p);
}

std::optional<std::uint64_t> declared_length(const std::vector<net::http::Header>& headers) {
  for (const net::http::Header& h : headers) {
    if (!ascii::iequals(h.name, "content-length")) continue;
    if (h.value.empty() || h.value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
      return std::stoull(h.value);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// "<name>.<token>.part" in the version folder: a new file of our own for every attempt.
fs::path part_name(const fs::path& target, std::string_view token) {
  fs::path part = target;
  part += "." + std::string(token) + ".part";
  return part;
}

// The ".part" files of earlier attempts at `final_path` ("<name>.part", "<name>.<token>.part")
// go before a new one is made: a transfer always starts from an empty file, and no attempt
// leaves its bytes behind. Only the names are removed (unlink follows no link).
void remove_earlier_parts(const fs::path& final_path) {
  const std::string name = final_path.filename().string();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(final_path.parent_path(), ec)) {
    const std::string found = entry.path().filename().string();
    if (found.size() >= name.size() + 5 && found.starts_with(name + ".") && found.ends_with(".part")) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace

nlohmann::ordered_json update_progress_to_json(const UpdateProgress& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = p.phase;
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = p.total_bytes;
  j["percent"] = p.percent;
  j["message"] = p.message;
  return j;
}

void report_update_progress(runtime::DesktopServices& desktop, std::string_view phase,
                            std::uint64_t downloaded, std::uint64_t total, std::uint8_t percent,
                            std::string_view message) {
  UpdateProgress p{std::string(phase), downloaded, total, percent, std::string(message)};
  try {
    desktop.emit(kUpdateProgressEvent, update_progress_to_json(p));
  } catch (...) {
  }
}

bool digests_match(const std::array<std::uint8_t, 32>& computed, std::span<const std::uint8_t> expected) {
  if (expected.size() != 32) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned>(computed[i] ^ expected[i]);
  return diff == 0;
}

Result<FileDigest> hash_file(const fs::path& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::message(std::strerror(errno));
  Sha256 ctx = new_sha256();
  FileDigest out;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::message(std::strerror(err));
    }
    if (n == 0) break;
    out.size = ascii::saturating_add(out.size, static_cast<std::uint64_t>(n));
    if (out.size > limit) {
      ::close(fd);
      return Error::message("Lokale Update-Datei überschreitet das Größenlimit.");
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.sha256 = finish(ctx);
  return out;
}

Result<std::string> package_file_name(std::string_view url) {
  std::size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // Nothing that names a folder or hides from a listing; ".." never passes the URL check.
  if (name.empty() || name.front() == '.') return Error::message(kBadFileNameText, ErrorKind::kMalformed);
  return std::string(name);
}

Result<fs::path> download_verified_package(const DownloadContext& ctx, const UpdateInfo& info,
                                           std::stop_token stop) {
  if (!is_valid_version_text(info.latest_version)) {
    return Error::message("Ungültige Versionskennung im Update-Manifest.", ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(std::string url, validate_update_url(info.download_url, download_prefix(ctx.config)));
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> expected, decode_hex(info.sha256));
  CV_ASSIGN_OR_RETURN(std::string name, package_file_name(url));
  fs::path version_dir = ctx.data_dir / "updates" / std::string(unicode::trim_whitespace(info.latest_version));
  CV_RETURN_IF_ERROR(create_private_dir(version_dir));
  fs::path final_path = version_dir / name;
  fs::path part_path;  // made once the answer's head arrived

  std::error_code ec;
  if (fs::symlink_status(final_path, ec).type() != fs::file_type::not_found) {
    Result<FileDigest> present = hash_file(final_path);
    if (present.ok() && digests_match(present->sha256, expected)) {
      report_update_progress(ctx.desktop, "verifying", present->size, present->size, 100,
                             "SHA-256 & Ed25519 verifiziert.");
      return final_path;
    }
    fs::remove(final_path, ec);
  }

  report_update_progress(ctx.desktop, "downloading", 0, info.size_bytes, 0,
                         fmt::format("Lade corvane Desktop v{} herunter ...", info.latest_version));
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, updater_http_client(ctx.config));

  struct Transfer {
    std::unique_ptr<platform::File> file;
    bool head_seen = false;
    bool started = false;  // the temporary file exists and chunks may arrive
    std::optional<Error> own;  // a refusal of ours that ended the transfer
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint8_t last_percent = 0;
    runtime::Clock::TimePoint last_report;
    Sha256 sha;
  } t;

  net::http::HttpRequest request("GET", url);
  request.stop = std::move(stop);
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  request.on_response_head = [&](int status, const std::vector<net::http::Header>& headers) -> Status {
    t.head_seen = true;
    if (status < 200 || status > 299) {
      t.own = Error::message(fmt::format("Update-Download fehlgeschlagen (HTTP {})", status),
                             ErrorKind::kRefused);
      return *t.own;
    }
    std::optional<std::uint64_t> declared = declared_length(headers);
    t.total = declared ? *declared : info.size_bytes;
    if (t.total > kPackageLimit) {
      t.own = Error::message(kTooLargeText, ErrorKind::kMalformed);
      return *t.own;
    }
    remove_earlier_parts(final_path);
    // Created new under a fresh name: a link planted there never receives the package.
    Result<platform::NewTemporary> part =
        platform::create_temporary_beside(platform::real_file_system(), final_path, part_name);
    if (!part.ok()) {
      t.own = Error::message("Temporäre Update-Datei konnte nicht angelegt werden");
      return *t.own;
    }
    part_path = std::move(part->path);
    t.file = std::move(part->file);
    (void)restrict_file_permissions(part_path);  // best effort: the signature check decides
    t.sha = new_sha256();
    t.started = true;
    t.last_report = ctx.clock.now();
    return ok_status();
  };
  request.on_body_chunk = [&](std::string_view chunk) -> Status {
    const std::uint64_t offset = t.downloaded;
    t.downloaded = ascii::saturating_add(t.downloaded, chunk.size());
    if (t.downloaded > kPackageLimit) {
      t.own = Error::message(kTooLargeText, ErrorKind::kMalformed);
      return *t.own;
    }
    if (!t.file->write_at(offset, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                            chunk.size()))
             .ok()) {
      t.own = Error::message(kWriteText);
      return *t.own;
    }
    EVP_DigestUpdate(t.sha.get(), chunk.data(), chunk.size());
    std::uint8_t percent = percent_of(t.downloaded, t.total);
    runtime::Clock::TimePoint now = ctx.clock.now();
    if (percent != t.last_percent && now - t.last_report >= kProgressInterval) {
      t.last_percent = percent;
      t.last_report = now;
      report_update_progress(ctx.desktop, "downloading", t.downloaded, t.total, percent,
                             fmt::format("Lade v{} herunter ({}%) ...", info.latest_version, percent));
    }
    return ok_status();
  };

  // A failure once the transfer has begun: the file goes, the windows hear "error".
  auto fail_transfer = [&](Error error) -> Error {
    t.file.reset();
    std::error_code ignored;
    fs::remove(part_path, ignored);
    report_update_progress(ctx.desktop, "error", t.downloaded, t.total, 0, error.text());
    return error;
  };

  Result<net::http::HttpResponse> response = client->send(request);
  if (!response.ok()) {
    if (!t.started) {
      if (t.own) return *t.own;
      return Error::message("Download des Updates fehlgeschlagen", ErrorKind::kTransport)
          .with_detail(response.error().text());
    }
    if (t.own) return fail_transfer(*t.own);
    return fail_transfer(Error::message(kNetworkText, ErrorKind::kTransport)
                             .with_detail(response.error().text()));
  }
  if (!t.started) {
    // A redirect that was not followed, or an empty answer without a head of its own.
    int status = response->status;
    if (status < 200 || status > 299) {
      return Error::message(fmt::format("Update-Download fehlgeschlagen (HTTP {})", status),
                            ErrorKind::kRefused);
    }
    return Error::message("Download des Updates fehlgeschlagen", ErrorKind::kTransport);
  }
  if (!t.file->sync().ok() || !t.file->close().ok()) return fail_transfer(Error::message(kFlushText));
  t.file.reset();

  report_update_progress(ctx.desktop, "verifying", t.downloaded, t.total, 100,
                         "Prüfe kryptografische SHA-256-Prüfsumme ...");
  std::array<std::uint8_t, 32> digest = finish(t.sha);
  if (!digests_match(digest, expected)) return fail_transfer(Error::message(kMismatchText, ErrorKind::kRefused));
  fs::rename(part_path, final_path, ec);
  if (ec) return Error::message(ec.message());
  (void)restrict_file_permissions(final_path);  // best effort, as for the part file
  return final_path;
}

}  // namespace corvane::updater
