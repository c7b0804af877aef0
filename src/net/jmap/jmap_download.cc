/*
 * Downloads one blob with the session's credentials and hands back its bytes, or nothing, in which
 * case the reason is not reported. fetch_raw_email builds the URL once and calls get_once, whose
 * status output tells it whether a second try with a renewed session is worthwhile. The size cap
 * applies at two points, to the announced length and to the body itself.
 */
#include "net/jmap/jmap_download.h"

#include <charconv>

#include "core/ascii.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"

namespace corvane::net::jmap {
namespace {

// The body, or nothing for any failure or a size over the cap.
std::optional<std::string> get_once(const net::http::HttpClient& client, const std::string& url,
                                    const JmapAuth& auth, std::size_t max_bytes, int& status,
                                    std::stop_token stop) {
  net::http::HttpRequest request("GET", url);
  request.stop = std::move(stop);
  apply_jmap_auth(request, auth);
  request.max_body_bytes = max_bytes;
  // A length that from_chars rejects decides nothing here and leaves the limit to max_body_bytes.
  // With a cap of 1000, an announced 1001 ends in an error and 1000 passes.
  request.on_response_head = [max_bytes](int, const std::vector<net::http::Header>& headers) -> Status {
    for (const net::http::Header& h : headers) {
      if (!ascii::iequals(h.name, "content-length")) continue;
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), announced);
      if (ec == std::errc() && announced > max_bytes) {
        return Error::message("announced size over the cap", ErrorKind::kMalformed);
      }
    }
    return ok_status();
  };
  Result<net::http::HttpResponse> response = client.send(request);
  if (!response.ok()) {
    // Zero is no HTTP status, so the caller cannot take a transport failure for a 401 and renew
    // the session.
    status = 0;
    return std::nullopt;
  }
  status = response->status;
  if (status < 200 || status > 299) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

std::optional<std::string> fetch_raw_email(net::http::HttpSessionPool& pool,
                                           const JmapSession& session,
                                           const net::AccountRef& account,
                                           std::string_view password, std::string_view blob_id,
                                           std::size_t max_bytes) {
  if (blob_id.empty() || session.download_url.empty()) return std::nullopt;
  const std::string url = expand_download_url(session.download_url, session.mail_account_id,
                                              blob_id, "message.eml", "message/rfc822");
  int status = 0;
  std::optional<std::string> body = get_once(pool.api_client(), url, session.auth, max_bytes, status, account.stop);
  if (status != 401) return body;
  // Must come before get_jmap_session, which would otherwise return the cached session with the
  // refused credentials.
  pool.invalidate_account_sessions(account.id);
  Result<JmapSession> fresh = get_jmap_session(pool, account, password);
  if (!fresh.ok()) return std::nullopt;
  return get_once(pool.api_client(), url, fresh->auth, max_bytes, status, account.stop);
}

}  // namespace corvane::net::jmap
