/*
 * Sends HTTP requests through libcurl, with a fresh easy handle for each hop and a share handle
 * that lets all transfers of one client reuse connections, DNS results and TLS sessions. The send
 * loop follows redirects itself: before each hop it checks the URL and the time left, and
 * afterwards it decides whether to follow, what to drop and whether the method changes. Callbacks
 * collect headers, pass on or store the body, and park errors that are returned once libcurl gives
 * up. Copies of bodies and header values are overwritten when they are done with.
 */
#include "net/http/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/ascii.h"
#include "net/http/url.h"

namespace corvane::net::http {
namespace {

// OPENSSL_cleanse is used because a compiler may remove a plain memset on memory that is about to
// be freed.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Called by create() before any handle exists; the once_flag lets several threads create clients
// at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx statuses, such as 304, are treated as ordinary final answers.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Header lines handed to libcurl hold tokens; wipe our copies once the hop is done.
class HeaderList {
 public:
  ~HeaderList() {
    for (std::string& line : lines_) wipe(line);
  }
  void add(std::string line) {
    lines_.push_back(std::move(line));
    curl_slist* next = curl_slist_append(list_.get(), lines_.back().c_str());
    if (next != nullptr) {
      // curl_slist_append returns the head of the same list, so ownership is released first; a
      // bare reset would free the list it is about to hold.
      list_.release();
      list_.reset(next);
    }
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::vector<std::string> lines_;
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// State of one hop's transfer, seen by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  bool stream = false;  // pass the final body to on_body_chunk
  std::size_t received = 0;
  bool too_large = false;
  // A callback can only tell libcurl to abort, so the real error waits here and perform() returns
  // it in place of libcurl's generic code.
  std::optional<Error> chunk_error;
  HttpResponse response;
};

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but size * count aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of one response's header block.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const int code = static_cast<int>(status);
    // Interim 1xx answers and redirects are not announced, even when the redirect ends up being
    // returned; a caller then learns the status from the response alone.
    if (t->request->on_response_head && code >= 200 && !is_redirect_status(code)) {
      Status s = t->request->on_response_head(code, t->response.headers);
      if (!s.ok()) {
        t->chunk_error = std::move(s).error();
        return 0;
      }
    }
    return size * count;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after 100 Continue, say) starts over
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  // The limit test below subtracts rather than adds, so it cannot overflow even with the largest
  // possible cap. With a cap of 100 and 90 received, 10 are left and a piece of 16 is refused
  // whole.
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Counted after decoding, so the cap holds whatever Content-Length says or whether
  // it is sent at all.
  if (n > t->request->max_body_bytes - std::min(t->received, t->request->max_body_bytes)) {
    // Returning 0 shows up only as a write error; the flag lets perform() report the size limit as
    // the cause.
    t->too_large = true;
    return 0;
  }
  t->received += n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's body goes into the response, not to on_body_chunk, so a streaming caller never
  // receives text from a hop that is merely passed through.
  const bool redirect = is_redirect_status(static_cast<int>(status));
  if (t->stream && !redirect) {
    Status s = t->request->on_body_chunk(std::string_view(data, n));
    if (!s.ok()) {
      t->chunk_error = std::move(s).error();
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<std::size_t> n = t->request->body_source(buffer, size * count);
  if (!n.ok()) {
    t->chunk_error = std::move(n).error();
    // This code surfaces as CURLE_ABORTED_BY_CALLBACK, the same as a stop, which is why perform()
    // looks at chunk_error first.
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * count);
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which perform() turns into
// a cancelled error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

// Adds the extra test CA to the system trust store of every TLS context.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  // The cast holds only when libcurl runs on OpenSSL, which create() verifies whenever an extra CA
  // file is set.
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

Error transport_error(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  if (errbuf != nullptr && errbuf[0] != '\0') text += ": " + std::string(errbuf);
  return Error::message(text, ErrorKind::kTransport);
}

// The text names the scheme but not the URL; a URL that cannot be parsed shows "?".
Error bad_scheme_error(std::string_view url) {
  auto parsed = parse_url(url);
  const std::string scheme = parsed.ok() ? parsed->scheme : std::string("?");
  return Error::message("URL scheme is not allowed: " + scheme, ErrorKind::kTransport);
}

bool is_https(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed.ok() && parsed->scheme == "https";
}

}  // namespace

// With this policy send() returns the 3xx response itself as a success, Location header included.
RedirectDecision no_redirect_policy(const RedirectAttempt&) { return RedirectDecision::kStop; }

// Every copy of a request wipes its own body and header values. Header names and the URL are left
// as they are.
HttpRequest::~HttpRequest() {
  if (body) wipe(*body);
  for (Header& h : headers) wipe(h.value);
}

// The first match wins when a header is repeated; names are compared without regard to case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// The connection cache, DNS cache and TLS sessions shared by all transfers of a client.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data. The lock callback ignores the access mode, so even
  // readers of the same kind exclude each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  global_init();
  // send() calls the policy without testing it, so a client without one must not come into being.
  if (!options.redirect_policy) {
    return Error::message("HTTP client needs a redirect policy", ErrorKind::kLocal);
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!options.test_transport.extra_ca_file.empty() &&
      (info->ssl_version == nullptr || std::string_view(info->ssl_version).rfind("OpenSSL", 0) != 0)) {
    return Error::message("HTTP client: TLS backend is not OpenSSL", ErrorKind::kLocal);
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  Shared& s = *client->shared_;
  s.share = curl_share_init();
  if (s.share == nullptr) return Error::message("HTTP client: no share handle", ErrorKind::kLocal);
  curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // Shared is held by a unique_ptr, so the address given to libcurl stays valid for the client's
  // lifetime.
  curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
  // Cookies are not among the shared kinds, so one transfer's cookies never reach another through
  // the share.
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(s.share, CURLSHOPT_SHARE, d) != CURLSHE_OK) {
      return Error::message("HTTP client: sharing refused", ErrorKind::kLocal);
    }
  }
  return client;
}

namespace {

struct Hop {
  std::string method;
  std::string url;
  // Headers and body are borrowed from the locals of send(), which must outlive the hop.
  const std::vector<Header>* headers;
  const std::optional<std::string>* body;
  bool drop_authorization;
  bool stream;
  std::chrono::milliseconds remaining;  // zero: no limit
};


// Builds the address as a number, first byte highest, and compares its leading bits with each
// listed range.
bool public_ipv4(const std::uint8_t* a) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                          (std::uint32_t{a[2]} << 8) | a[3];
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kNotPublic[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xE0000000, 4},  {0xF0000000, 4}};
  for (const Range& r : kNotPublic) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.base) return false;
  }
  return true;
}

bool public_ipv6(const std::uint8_t* a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(a, a + 12, kMapped)) return public_ipv4(a + 12);
  if (std::all_of(a, a + 15, [](std::uint8_t b) { return b == 0; })) return false;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  // The mask keeps the top two bits of the second byte: 0xBF gives 0x80, so febf:: is still
  // link-local, while 0xC0 falls to the next check.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
  if (a[0] == 0xFF) return false;                           // multicast
  return true;
}

// The text is in inet_ntop's form, so an entry in allowed_addresses must be spelled the same way
// to match. Another address family gives an empty text, which the caller refuses.
std::string address_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Opens the socket only for a public address (or one the test transport allows).
curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  // libcurl passes the resolved address it is about to connect to, so a public host name that
  // points to a private address is refused too, as is a redirect to one. Refusing an address makes
  // the connection attempt to it fail.
  const auto* options = static_cast<const HttpClientOptions*>(clientp);
  const sockaddr* sa = &address->addr;
  bool allowed = false;
  if (sa->sa_family == AF_INET) {
    allowed = public_ipv4(reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  } else if (sa->sa_family == AF_INET6) {
    allowed = public_ipv6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  if (!allowed) {
    const std::string text = address_text(sa);
    const auto& list = options->test_transport.allowed_addresses;
    allowed = !text.empty() && std::find(list.begin(), list.end(), text) != list.end();
  }
  if (!allowed) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

// Runs exactly one request without following redirects. A non-2xx status is still a successful
// result here; only a transfer that could not complete is an error.
Result<HttpResponse> perform(const HttpClientOptions& options, CURLSH* share,
                             const HttpRequest& request, const Hop& hop) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::message("HTTP client: no easy handle", ErrorKind::kLocal);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.easy = e;
  t.request = &request;
  t.stream = hop.stream;

  HeaderList headers;
  for (const Header& h : *hop.headers) {
    // Set once a redirect has left an origin; the caller's other headers still go along.
    if (hop.drop_authorization && (ascii::iequals(h.name, "Authorization") || ascii::iequals(h.name, "Cookie"))) {
      continue;
    }
    headers.add(h.name + ": " + h.value);
  }
  headers.add("Expect:");  // no 100-continue round trip

  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to send(), which applies the scheme, origin and policy checks that libcurl
  // would not make.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (options.public_addresses_only) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &options);
  }
  // When unset, libcurl's own default connect timeout applies.
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  // libcurl reads 0 as no timeout, so send() must end a request whose time is used up rather than
  // pass on a zero.
  if (hop.remaining.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.remaining.count()));
  }
  if (request.stall_timeout) {
    // A limit of 0 would turn the stall check off, so at least 1 byte per second is demanded. The
    // transfer fails once it stays slower than this for the whole stall time.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<std::size_t>(request.stall_bytes_per_second, 1)));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  if (!options.test_transport.extra_ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &options.test_transport.extra_ca_file);
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const std::string& entry : options.test_transport.resolve) {
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (next != nullptr) {
      resolve.release();
      resolve.reset(next);
    }
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  for (const std::string& entry : options.test_transport.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (next != nullptr) {
      connect_to.release();
      connect_to.reset(next);
    }
  }
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());

  const std::optional<std::string>& body = *hop.body;
  // An in-memory body takes precedence over the source. With no POSTFIELDS set, libcurl pulls the
  // body through on_read, and the size must be known in advance.
  if (request.body_source && !body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_source_size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    // Changes only the method word; the transfer still behaves as a POST, so a PUT sends its body
    // the same way.
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET" && !body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS sends the body from our buffer (no copy that we could not wipe).
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    // Without a body an empty string is passed, not null, because with null libcurl would try to
    // read the body through a read callback. A DELETE without a body takes this path with size 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress is off by default, and on_progress would then never run, so a stop could not
  // interrupt a transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  if (request.stop.stop_requested()) return Error::cancelled();
  const CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // The order matters: a parked error explains the abort better than libcurl's code, and a
    // failing body source would otherwise look like a cancellation.
    if (t.chunk_error) return std::move(*t.chunk_error);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error::cancelled();
    if (t.too_large) {
      return Error::message("HTTP response body exceeds " + std::to_string(request.max_body_bytes) +
                                " bytes",
                            ErrorKind::kMalformed);
    }
    return transport_error(rc, errbuf);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // After redirects this is the URL that really answered, not the one first asked for.
  t.response.url = hop.url;
  return std::move(t.response);
}

}  // namespace

// Each turn of the loop sends one hop and either returns its response or prepares the next URL,
// method, headers and body. The loop sets no limit on the number of hops itself; the redirect
// policy decides from the list of URLs so far, and the total timeout applies if there is one.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::string> requested{request.url};
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::vector<Header> headers = request.headers;
  // Stays set once a redirect has changed origin, so a later redirect back to the first origin
  // does not bring the credentials back.
  bool drop_authorization = false;
  // Wipe our copies of the body and headers whichever way we leave.
  struct Wiper {
    // Declared after the body and headers it refers to, so it is destroyed first, while both still
    // exist.
    std::optional<std::string>& b;
    std::vector<Header>& h;
    ~Wiper() {
      if (b) wipe(*b);
      for (Header& x : h) wipe(x.value);
    }
  } wiper{body, headers};

  for (;;) {
    const std::string& url = requested.back();
    // libcurl would connect to the part before a NUL, which no check has seen as a whole.
    if (url.find('\0') != std::string::npos) {
      return Error::message("invalid URL: NUL byte", ErrorKind::kMalformed);
    }
    if (options_.https_only && !is_https(url)) return bad_scheme_error(url);
    std::chrono::milliseconds remaining{0};
    if (options_.total_timeout) {
      // The limit covers all hops together: with 25 s in total and 10 s spent on the first hop,
      // the second gets 15 s.
      remaining = *options_.total_timeout -
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (remaining.count() <= 0) {
        return Error::message("Timeout was reached: request deadline passed", ErrorKind::kTransport);
      }
    }
    const bool stream = static_cast<bool>(request.on_body_chunk);
    Hop hop{method, url, &headers, &body, drop_authorization, stream, remaining};
    CV_ASSIGN_OR_RETURN(HttpResponse response, perform(options_, shared_->share, request, hop));
    // A body source has already been read and cannot be replayed, so the caller gets the redirect
    // itself.
    if (!is_redirect_status(response.status) || request.body_source) return response;
    const std::optional<std::string> location = response.header("Location");
    if (!location || location->empty()) return response;
    auto next = resolve_url(url, *location);
    // A Location that cannot be resolved is no error; the redirect is returned for the caller to
    // judge.
    if (!next.ok()) return response;
    const bool same = same_origin(url, *next);
    if (request.redirect_scope == RedirectScope::kSameOriginOnly && !same) return response;
    if (options_.redirect_policy(RedirectAttempt{*next, requested}) == RedirectDecision::kStop) {
      return response;
    }
    if (options_.https_only && !is_https(*next)) return bad_scheme_error(*next);
    if (stream && !response.body.empty()) wipe(response.body);
    // Credentials are for the origin they were given to.
    if (!same) drop_authorization = true;
    // These three continue as a GET without a body, so a POST answered by 302 becomes a GET; only
    // HEAD keeps its method. 307 and 308 skip this block and repeat the method and body.
    if (response.status == 301 || response.status == 302 || response.status == 303) {
      if (method != "HEAD") method = "GET";
      if (body) wipe(*body);
      body.reset();
      // These headers describe the body that was just dropped and would be wrong on the GET.
      std::erase_if(headers, [](const Header& h) {
        return ascii::iequals(h.name, "Content-Type") || ascii::iequals(h.name, "Content-Length");
      });
    }
    // Must stay the last step of the turn: growing the vector can invalidate `url`, which refers
    // to its last element.
    requested.push_back(*std::move(next));
  }
}

}  // namespace corvane::net::http
