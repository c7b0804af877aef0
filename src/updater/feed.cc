/*
 * Downloads the signed update feed and hands both bodies, still uninterpreted, to
 * verify_signed_manifest. fetch_signed_manifest runs two fetch_bounded calls in parallel, and both
 * take their client from the process-wide map in updater_http_client, which a mutex guards.
 * fetch_bounded judges status and size in callbacks while the transfer runs, so a refusal ends it
 * early, and then turns the client's error into one of the updater's own texts.
 */
#include "updater/feed.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.h"
#include "net/http/http_policy.h"

namespace corvane::updater {
namespace {

constexpr const char* kTooLargeText = "Update-Antwort überschreitet Größenlimit.";

// Serves both size checks; fetch_bounded later recognises its own refusal by this code.
Error too_large() {
  return Error::message(kTooLargeText, ErrorKind::kMalformed).with_code(ErrorCode::kUpdateAnswerTooLarge);
}

// The ">" keeps the same text in the two lists apart: resolve "r" gives "\nr", connect_to "r"
// gives "\n>r".
std::string transport_key(const net::http::TestTransport& t) {
  std::string key = t.extra_ca_file;
  for (const std::string& r : t.resolve) key += "\n" + r;
  for (const std::string& r : t.connect_to) key += "\n>" + r;
  return key;
}

// Takes the first value that parses to its end. "12abc" stops after 2 of 5 characters and is
// passed over, as is a value on which stoull throws. Without a result, only the byte count in the
// body callback enforces the limit.
std::optional<std::uint64_t> content_length(const std::vector<net::http::Header>& headers) {
  for (const net::http::Header& h : headers) {
    if (!ascii::iequals(h.name, "content-length")) continue;
    try {
      std::size_t used = 0;
      unsigned long long v = std::stoull(h.value, &used);
      if (used == h.value.size()) return v;
    } catch (...) {
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<net::http::HttpClient>> updater_http_client(const UpdaterConfig& config) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<net::http::HttpClient>> clients;
  std::string key = transport_key(config.test_transport) + "\n" + updater_user_agent(config);
  {
    std::lock_guard lock(mu);
    if (auto it = clients.find(key); it != clients.end()) return it->second;
  }
  // The lock is not held while a client is built, so other callers are not held up, and two first
  // callers may both get here.
  net::http::HttpClientOptions options = net::http::updater_client_options();
  options.user_agent = updater_user_agent(config);
  options.test_transport = config.test_transport;
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, net::http::HttpClient::create(options));
  std::lock_guard lock(mu);
  // When first uses race, the first stored client stays.
  auto [it, inserted] = clients.emplace(key, client);
  return it->second;
}

Result<std::string> fetch_bounded(const UpdaterConfig& config, const std::string& url,
                                  std::size_t limit, std::stop_token stop) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, updater_http_client(config));
  net::http::HttpRequest request("GET", url);
  request.headers.push_back({"Cache-Control", "no-cache"});
  request.stop = std::move(stop);
  // Lifts the client's own cap so that the callbacks below decide, with the updater's error code.
  request.max_body_bytes = std::numeric_limits<std::size_t>::max();
  bool head_seen = false;
  int status = 0;
  std::string body;
  request.on_response_head = [&](int code, const std::vector<net::http::Header>& headers) -> Status {
    head_seen = true;
    status = code;
    if (code < 200 || code > 299) {
      return Error::message(fmt::format("Update-Server antwortete mit HTTP {}", code),
                            ErrorKind::kRefused)
          .with_code(ErrorCode::kUpdateServerStatus);
    }
    // Refuses before any body is stored; a length equal to the limit passes.
    if (std::optional<std::uint64_t> length = content_length(headers); length && *length > limit) {
      return too_large();
    }
    return ok_status();
  };
  request.on_body_chunk = [&](std::string_view chunk) -> Status {
    // Checked before appending, so body never exceeds the limit: with limit 10 and 8 bytes held, a
    // chunk of 3 is refused and one of 2 fits.
    if (body.size() + chunk.size() > limit) return too_large();
    body.append(chunk);
    return ok_status();
  };
  Result<net::http::HttpResponse> response = client->send(request);
  if (!response.ok()) {
    const Error& e = response.error();
    if (e.kind() == ErrorKind::kCancelled) return Error::cancelled();
    // Our own refusals from the callbacks come back as they are.
    if (e.code() == ErrorCode::kUpdateAnswerTooLarge ||
        (head_seen && e.code() == ErrorCode::kUpdateServerStatus)) {
      return Error::message(e.text(), e.kind()).with_code(e.code());
    }
    // Whether a head arrived separates a failed request from a broken read.
    if (!head_seen) {
      return Error::message(fmt::format("Update-Abfrage fehlgeschlagen ({})", url), ErrorKind::kTransport)
          .with_detail(e.text());
    }
    return Error::message("Fehler beim Lesen der Update-Antwort", ErrorKind::kTransport)
        .with_detail(e.text());
  }
  // A redirect that was not followed arrives here without a head callback.
  if (response->status < 200 || response->status > 299) {
    return Error::message(fmt::format("Update-Server antwortete mit HTTP {}", response->status),
                          ErrorKind::kRefused)
        .with_code(ErrorCode::kUpdateServerStatus);
  }
  (void)status;  // the head callback judged it; response->status holds the same code
  return body;
}

Result<UpdateInfo> fetch_signed_manifest(const UpdaterConfig& config, runtime::Clock& clock,
                                         std::stop_token stop) {
  std::string base = download_prefix(config) + "latest.json";
  std::string sig_url = base + ".sig";
  // One stop source for both: the first failure abandons the other request and is the
  // one reported.
  std::stop_source abandon;
  // If stop was already requested, this runs at once and both requests start out abandoned.
  std::stop_callback forward(stop, [&abandon] { abandon.request_stop(); });
  std::mutex first_mu;
  std::optional<Error> first;
  // The error is stored before the stop is requested, so the cancellation this causes in the other
  // request cannot replace it.
  auto run = [&](std::string url, std::size_t limit) {
    Result<std::string> r = fetch_bounded(config, url, limit, abandon.get_token());
    if (!r.ok()) {
      std::lock_guard lock(first_mu);
      if (!first) first = r.error();
      abandon.request_stop();
    }
    return r;
  };
  auto manifest_future = std::async(std::launch::async, run, base, kManifestLimit);
  Result<std::string> signature = run(sig_url, kSignatureLimit);
  // Waits for the other thread, after which first can be read without the mutex.
  Result<std::string> manifest = manifest_future.get();
  if (first) return *first;
  // The time only becomes the checked-at stamp.
  SysNanos now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return verify_signed_manifest(config, *manifest, *signature, now);
}

}  // namespace corvane::updater
