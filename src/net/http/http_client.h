// The one HTTP client layer of the program, on libcurl (OpenSSL backend).
//
// A client is built with an explicit redirect policy; libcurl's own redirect following is
// off and redirects are followed here, hop by hop, under the policy and one deadline for
// the whole request. Certificates are always verified against the system's trust store;
// the only way to trust more is `TestTransport`, handed in at construction by tests.
//
// Thread-safety: an HttpClient is immutable after create() and may be shared by any number
// of threads; send() may run concurrently (connections are reused across calls).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::net::http {

enum class RedirectDecision { kFollow, kStop };

// What the client hands to a policy when a response redirects: the target and every URL
// already requested for this request, the first request's URL first.
struct RedirectAttempt {
  std::string_view next;
  const std::vector<std::string>& previous;
};

using RedirectPolicy = std::function<RedirectDecision(const RedirectAttempt&)>;

// Follows no redirect at all.
RedirectDecision no_redirect_policy(const RedirectAttempt&);

// Only for tests: an extra CA file trusted besides the system store, and fixed name
// resolution entries in libcurl's "host:port:address" form. Never a user setting.
struct TestTransport {
  std::string extra_ca_file;
  std::vector<std::string> resolve;
  // libcurl "host:port:connect-host:connect-port" entries: requests to host:port go to the
  // other address and port (the URL, Host header and certificate check stay as they are).
  std::vector<std::string> connect_to = {};
  // IP addresses (text form, "127.0.0.1") a client with public_addresses_only may still
  // connect to: the loopback fakes of tests.
  std::vector<std::string> allowed_addresses = {};
};

struct HttpClientOptions {
  RedirectPolicy redirect_policy;  // required
  std::string user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  std::optional<std::chrono::milliseconds> total_timeout;    // across all hops; none: no limit
  bool https_only = false;  // refuse any request, first or redirected, that is not https
  // Refuse to connect (kTransport) to an address that is not public: loopback, private,
  // link-local, shared, multicast or reserved ranges, whatever name resolved to it. Checked
  // on every connection the client opens, redirected hops included.
  bool public_addresses_only = false;
  TestTransport test_transport;
};

struct Header {
  std::string name;
  std::string value;
};

// How far redirects of one request may go.
enum class RedirectScope {
  kPolicy,          // wherever the client's policy allows
  kSameOriginOnly,  // besides the policy: only to the same scheme, host and port
};

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

// One request. Its body and header values are wiped when it is destroyed (they may carry
// passwords and tokens).
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method_in, std::string url_in)
      : method(std::move(method_in)), url(std::move(url_in)) {}
  HttpRequest(const HttpRequest&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;
  ~HttpRequest();

  std::string method = "GET";  // any token: GET, POST, PUT, DELETE, REPORT, PROPFIND...
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // When set (and `body` is not), the request body is read from here in pieces: each call
  // fills up to `max` bytes of `buffer` and returns how many it wrote (0 at the end) or
  // an error, which ends the transfer. `body_source_size` is the exact length sent as
  // Content-Length. A streamed body is sent once: a redirect answer is returned as is.
  std::function<Result<std::size_t>(char* buffer, std::size_t max)> body_source;
  std::uint64_t body_source_size = 0;
  RedirectScope redirect_scope = RedirectScope::kPolicy;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;  // N is accepted, N + 1 aborts
  std::stop_token stop;
  // When set, the request also ends (kTransport) once fewer than
  // `stall_bytes_per_second` bytes per second moved either way for this long: for large
  // transfers on clients without a total limit.
  std::optional<std::chrono::seconds> stall_timeout;
  std::size_t stall_bytes_per_second = 1;
  // When set, the final response's body goes here chunk by chunk instead of into
  // HttpResponse::body; an error ends the transfer with that error. The cap still holds.
  std::function<Status(std::string_view)> on_body_chunk;
  // When set, called once the final response's status line and headers have arrived,
  // before any of its body (for streams that stay open, and to refuse an announced size
  // early); an error ends the transfer with that error. Not called for 3xx redirect
  // statuses (followed or not) or for interim 1xx responses.
  std::function<Status(int status, const std::vector<Header>& headers)> on_response_head;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;  // of the final response
  std::string body;
  std::string url;  // the URL that gave this response (after followed redirects)

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails (kLocal) when libcurl cannot be set up or an option is refused.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects as the policy and scope allow. A redirect that
  // is not followed is returned as the response (3xx status), not as an error. On a hop to
  // another scheme, host or port the Authorization header is dropped; 301/302/303 turn the
  // request into a GET without a body, 307/308 keep method and body.
  // Errors: kTransport (connection, TLS, certificate, timeout, bad scheme), kCancelled
  // (stop token), kMalformed (body over the cap, a URL holding a NUL byte), or the error
  // of on_body_chunk.
  Result<HttpResponse> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  explicit HttpClient(HttpClientOptions options);

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace corvane::net::http
