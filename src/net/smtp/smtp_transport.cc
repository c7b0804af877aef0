#include "net/smtp/smtp_transport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/domain.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/server_text.h"

namespace corvane::net::smtp {
namespace {

bool is_ip_address(const std::string& host) {
  // inet_pton reads up to a NUL: "127.0.0.1\0.evil.example" is no address.
  if (host.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<SmtpTransport> make_transport(std::string_view host, std::uint16_t port,
                                     SmtpSecurity security) {
  std::string name(host);
  if (!is_valid_domain(name) && !is_ip_address(name)) {
    return Error::message("invalid DNS name", ErrorKind::kMalformed);
  }
  SmtpTransport transport;
  transport.host = std::move(name);
  transport.port = port;
  transport.security = security;
  return transport;
}

// Without a CA file of its own a submission trusts, besides libcurl's bundle, the store
// that OpenSSL's defaults name, as the IMAP connections do: SSL_CERT_FILE and SSL_CERT_DIR
// then count for both protocols of an account alike.
CURLcode add_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  // A default location that does not exist is no failure; its note must not stay queued,
  // where the handshake that follows would read it as its own failure.
  ERR_clear_error();
  return CURLE_OK;
}

void ensure_curl() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;  // a failed init makes every transfer fail with curl's own error
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Keeps the server's last reply for the error text; what we send (AUTH included) is never
// looked at.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN) {
    auto* reply = static_cast<std::string*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    *reply = std::string(line);
  }
  return 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Error send_error(CURLcode rc, const char* errbuf, const std::string& reply) {
  const std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  const std::string server = reply.empty() ? reason : reply;
  switch (rc) {
    case CURLE_USE_SSL_FAILED:
      return Error::message("SMTP-Server bietet kein STARTTLS an", ErrorKind::kRefused);
    case CURLE_LOGIN_DENIED:
      return Error::message("SMTP-Anmeldung fehlgeschlagen: " + server, ErrorKind::kRefused);
    case CURLE_ABORTED_BY_CALLBACK:
      return Error::cancelled();
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
      // A numbered reply of 400 or more means the server said no; otherwise the
      // connection broke.
      if (!reply.empty() && (reply[0] == '4' || reply[0] == '5')) {
        return Error::message("SMTP-Server hat die Nachricht abgelehnt: " + reply,
                              ErrorKind::kRefused);
      }
      return Error::message("SMTP-Verbindung fehlgeschlagen: " + reason, ErrorKind::kTransport);
    default:
      return Error::message("SMTP-Verbindung fehlgeschlagen: " + reason, ErrorKind::kTransport);
  }
}

SmtpFailureCause failure_cause(CURLcode rc, const char* errbuf, const std::string& reply) {
  const std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  const bool server_said_no = !reply.empty() && (reply[0] == '4' || reply[0] == '5');
  switch (rc) {
    case CURLE_LOGIN_DENIED: {
      const std::string said = reply.empty() ? reason : reply;
      return {"Anmeldung abgelehnt (" + said + ")", "authentication refused (" + said + ")"};
    }
    case CURLE_USE_SSL_FAILED:
      return {"Server bietet kein STARTTLS an", "the server offers no STARTTLS"};
    case CURLE_COULDNT_CONNECT:
      return {"Verbindung abgelehnt", "connection refused"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {"Server nicht gefunden", "server not found"};
    case CURLE_OPERATION_TIMEDOUT:
      return {"Zeitüberschreitung", "timed out"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {"Zertifikat nicht vertrauenswürdig", "certificate not trusted"};
    case CURLE_SSL_CONNECT_ERROR:
      return {"TLS-Verbindung fehlgeschlagen (" + reason + ")", "TLS handshake failed (" + reason + ")"};
    case CURLE_ABORTED_BY_CALLBACK:
      return {"abgebrochen", "cancelled"};
    default:
      if (server_said_no) return {reply, reply};
      return {"Verbindung unterbrochen (" + reason + ")", "connection lost (" + reason + ")"};
  }
}

// A server may quote what it was sent: the password and the AUTH PLAIN and AUTH LOGIN
// forms of it never reach the error text or the log.
std::string scrub_credentials(const std::string& text, const SmtpTransport& transport) {
  if (!transport.username || transport.password.empty()) return text;
  std::string plain;
  plain.push_back('\0');
  plain += *transport.username;
  plain.push_back('\0');
  plain += transport.password.view();
  std::string plain_b64 = base64_encode(plain);
  std::string login_b64 = base64_encode(transport.password.view());
  std::string scrubbed = scrub_server_text(text, {plain_b64, login_b64, transport.password.view()});
  wipe_string(plain);
  wipe_string(plain_b64);
  wipe_string(login_b64);
  return scrubbed;
}

Error scrub_credentials(Error error, const SmtpTransport& transport) {
  if (error.kind() == ErrorKind::kCancelled) return error;
  return Error::message(scrub_credentials(error.text(), transport), error.kind());
}

}  // namespace

Result<SmtpTransport> smtp_starttls_transport(std::string_view host) {
  return make_transport(host, 587, SmtpSecurity::kStartTls);
}

Result<SmtpTransport> smtp_tls_transport(std::string_view host) {
  return make_transport(host, 465, SmtpSecurity::kImplicitTls);
}

Status smtp_send(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                 std::string_view message, std::stop_token stop) {
  SmtpFailureCause cause;
  return smtp_send(transport, envelope, message, std::move(stop), cause);
}

Status smtp_send(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                 std::string_view message, std::stop_token stop, SmtpFailureCause& cause) {
  ensure_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::message("SMTP-Verbindung fehlgeschlagen: curl init");
  CURL* c = curl.get();

  const bool implicit = transport.security == SmtpSecurity::kImplicitTls;
  const std::string url = std::string(implicit ? "smtps://" : "smtp://") +
                          url_host(transport.host) + ":" + std::to_string(transport.port);
  const std::string from = "<" + envelope.from + ">";
  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const std::string& to : envelope.to) {
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + to + ">").c_str());
    if (next == nullptr) return Error::message("SMTP-Verbindung fehlgeschlagen: out of memory");
    rcpt.release();
    rcpt.reset(next);
  }
  Upload upload{message};
  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, implicit ? "smtps" : "smtp");
  if (!implicit) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, transport.ca_file->c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_default_verify_paths);
  }
  if (transport.username) {
    curl_easy_setopt(c, CURLOPT_USERNAME, transport.username->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, transport.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_timeout.count()));
  // The no-progress watchdog: less than one byte per second for stall_timeout aborts.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(transport.stall_timeout.count()));
  // A server that goes silent between commands (greeting, EHLO, after DATA) likewise.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(transport.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds on_debug; curl prints nothing itself
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &reply);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // Stopped: the handle's clean-up would say QUIT and wait for the server's answer (as
    // long as any other answer). The link is cut first, so the QUIT fails at once.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
      ::shutdown(socket, SHUT_RDWR);
    }
  }
  if (rc != CURLE_OK) {
    Error error = scrub_credentials(send_error(rc, errbuf, reply), transport);
    SmtpFailureCause found = failure_cause(rc, errbuf, reply);
    cause.german = scrub_credentials(found.german, transport);
    cause.english = scrub_credentials(found.english, transport);
    spdlog::warn("smtp submission to {} failed: {}", transport.host, error.text());
    return error;
  }
  return ok_status();
}

}  // namespace corvane::net::smtp
