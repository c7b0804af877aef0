// File contents to and from our server: uploads into a file space (a buffer held in
// memory, or a local file streamed from disk), and downloads of any relative API answer
// into memory (at most kMaxDirectTransferBytes) or into a local file (no limit).
//
// All four use the pool's transfer client (no overall time-out, but the pool's stall
// limit: a transfer slower than that fails as a transport error), stop when the pool's
// transfers are cancelled (Error::cancelled(); a partial download file is removed), send
// only the
// Authorization header (and Content-Type for uploads), log in again once after a 401 and
// send the whole body again, and fail with German texts. A streamed download writes a
// temporary file next to the target and renames it into place only when the whole body
// arrived, so a failed or refused download leaves an existing target untouched.
//
// Blocking; call from a command or sync task. Thread-safe; any number may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/account_ref.h"
#include "net/http/session_pool.h"

namespace corvane::net::server_api {

// 25 MiB: the most an in-memory transfer holds.
inline constexpr std::uint64_t kMaxDirectTransferBytes = 26'214'400;

inline constexpr const char* kTooLargeForPreviewText =
    "Datei ist für die Schnellvorschau zu groß (> 25 MB). Bitte herunterladen.";

// "/api/files/content?space=<space>&path=<path>&overwrite=1", both percent-encoded.
std::string upload_path(std::string_view space_id, std::string_view remote_path);

// The server's JSON answer, or {"ok": true} when a 2xx answer is empty or no JSON.
// Errors: "Upload fehlgeschlagen: <message>", "Upload fehlgeschlagen (HTTP <n>): <body>",
// the session's and the HTTP client's texts.
[[nodiscard]] Result<nlohmann::json> upload_server_file(http::HttpSessionPool& pool,
                                                        const net::AccountRef& account,
                                                        std::string_view password,
                                                        std::string_view space_id,
                                                        std::string_view remote_path,
                                                        std::string_view content_type,
                                                        std::string body);
// The same, the body read from the file in pieces of 4096 bytes (opened again for the
// retry). "Datei konnte nicht geöffnet werden: <path>" when it cannot be opened.
[[nodiscard]] Result<nlohmann::json> upload_local_file(http::HttpSessionPool& pool,
                                                       const net::AccountRef& account,
                                                       std::string_view password,
                                                       std::string_view space_id,
                                                       std::string_view remote_path,
                                                       std::string_view content_type,
                                                       const std::filesystem::path& local);

struct DownloadedBytes {
  std::string content_type;  // printable ASCII (or tab) only, else application/octet-stream
  std::string body;
};

// GET of a validated API path into memory. "Download fehlgeschlagen (HTTP <n>)" for a
// non-2xx answer (its body unread), kTooLargeForPreviewText for more than
// kMaxDirectTransferBytes (announced or counted).
[[nodiscard]] Result<DownloadedBytes> download_server_bytes(http::HttpSessionPool& pool,
                                                            const net::AccountRef& account,
                                                            std::string_view password,
                                                            std::string_view api_path);

// GET of a validated API path into `target`; the number of bytes written. The target is
// touched only after a 2xx answer and replaced only after the whole body was written and
// flushed to disk. "Zieldatei konnte nicht erstellt werden: <path>" when the temporary
// file cannot be made.
[[nodiscard]] Result<std::uint64_t> download_server_file(http::HttpSessionPool& pool,
                                                         const net::AccountRef& account,
                                                         std::string_view password,
                                                         std::string_view api_path,
                                                         const std::filesystem::path& target);

// The text without the bidirectional controls (U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) that can make a file name read differently from what it is.
std::string drop_bidi_controls(std::string_view text);

}  // namespace corvane::net::server_api
