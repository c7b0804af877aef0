// Fetching the signed feed: the updater's one HTTP client (12 s to connect, 300 s per
// request, https only, same-site redirects), bounded downloads, and one whole check of
// "latest.json" with "latest.json.sig".
//
// Thread-safety: every function may run on any number of threads at once. They block on
// the network: call them from a command task or a background thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/clock.h"
#include "net/http/http_client.h"
#include "updater/config.h"
#include "updater/manifest.h"

namespace corvane::updater {

// The client for this config's transport, built on first use and kept for the process; a
// failed build keeps nothing (the HTTP layer's own error).
[[nodiscard]] Result<std::shared_ptr<net::http::HttpClient>> updater_http_client(const UpdaterConfig& config);

// One GET with "Cache-Control: no-cache" whose whole body is at most `limit` bytes:
// "Update-Abfrage fehlgeschlagen (<url>)", "Update-Server antwortete mit HTTP <status>",
// "Update-Antwort überschreitet Größenlimit.", "Fehler beim Lesen der Update-Antwort".
[[nodiscard]] Result<std::string> fetch_bounded(const UpdaterConfig& config, const std::string& url,
                                                std::size_t limit, std::stop_token stop = {});

// Fetches both feed files at once (the first failure ends the check and abandons the other
// request), then verify_signed_manifest with the clock's wall time.
[[nodiscard]] Result<UpdateInfo> fetch_signed_manifest(const UpdaterConfig& config,
                                                       runtime::Clock& clock = runtime::system_clock(),
                                                       std::stop_token stop = {});

}  // namespace corvane::updater
