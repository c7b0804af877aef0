// Opening a session: TCP connect, TLS (implicit or after STARTTLS) and the greeting.
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>

#include "net/imap/session.h"
#include "core/ascii.h"
#include "net/imap/stream.h"

namespace corvane::net::imap {
namespace {

using runtime::Clock;

constexpr int kMaxLinesBeforeStarttls = 64;

Error transport(std::string text, std::string cause = {}) {
  Error e = Error::message(std::move(text), ErrorKind::kTransport);
  if (!cause.empty()) e.with_detail(std::move(cause));
  return e;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool is_starttls(std::string_view mode) { return ascii::iequals(mode, "starttls"); }

bool is_ip_literal(const std::string& host) {
  // inet_pton reads up to a NUL: "127.0.0.1\0.evil.example" is no address.
  if (host.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A DNS name as TLS server names allow: dot-separated labels of letters, digits, '-' and
// '_', none empty or longer than 63, not starting or ending with '-', one trailing dot.
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

// Whether `line` begins with `prefix`; status words count in any letter case.
bool starts_with_word(std::string_view line, std::string_view prefix) {
  return ascii::istarts_with(line, prefix);
}

bool greeting_ok(std::string_view line) {
  return starts_with_word(line, "* OK") || starts_with_word(line, "* PREAUTH");
}

Status run_starttls(ImapSession& session) {
  CV_ASSIGN_OR_RETURN(auto greeting, imap_read_line(session));
  if (!greeting_ok(greeting.second)) {
    return Error::message("Ungültige IMAP-Begrüßung vor STARTTLS: " + trim(greeting.second),
                          ErrorKind::kRefused);
  }
  IoResult w = session.stream().write_all("A0001 STARTTLS\r\n", kImapWait);
  if (w.outcome == IoOutcome::kStopped) return Error::cancelled();
  if (w.outcome == IoOutcome::kTimedOut) return transport("IMAP STARTTLS Timeout");
  if (w.outcome == IoOutcome::kFailed) return transport(w.error);
  for (int i = 0; i < kMaxLinesBeforeStarttls; ++i) {
    CV_ASSIGN_OR_RETURN(auto line, imap_read_line(session));
    if (line.first == 0) return transport("IMAP Verbindung während STARTTLS geschlossen");
    std::string_view text = line.second;
    if (starts_with_word(text, "A0001 OK")) {
      // Whatever the server sent after its OK came before encryption and could have been
      // injected by anyone on the path: it is thrown away, never read as a response.
      session.parser().discard();
      return ok_status();
    }
    if (starts_with_word(text, "A0001 NO") || starts_with_word(text, "A0001 BAD")) {
      return Error::message("IMAP STARTTLS rejected: " + trim(text), ErrorKind::kRefused);
    }
  }
  return Error::message("Zu viele Antworten vor IMAP STARTTLS", ErrorKind::kMalformed);
}

}  // namespace

Result<ImapSession> imap_connect(const ImapParams& params, const ImapConnectOptions& options) {
  Clock& clock = options.clock ? *options.clock : runtime::system_clock();
  const std::string where = "(" + params.host + ":" + std::to_string(params.port) + ")";
  // Checked before connecting: the resolver would read a name only up to a NUL byte.
  const bool ip = is_ip_literal(params.host);
  if (!ip && !is_dns_name(params.host)) {
    return Error::message("Invalid IMAP TLS hostname: " + params.host, ErrorKind::kLocal);
  }
  ConnectResult tcp =
      tcp_connect(params.host, params.port, clock, kImapWait, options.stop, options.resolver);
  if (tcp.stopped) return Error::cancelled();
  if (tcp.timed_out) return transport("IMAP Verbindungs-Timeout " + where);
  if (tcp.fd < 0) return transport("IMAP TCP connect failed " + where, tcp.error);
  auto stream = std::make_unique<ImapStream>(tcp.fd, clock);
  stream->set_stop_token(options.stop);

  CV_ASSIGN_OR_RETURN(SSL_CTX * ctx, imap_tls_context(options.extra_ca_file));

  if (is_starttls(params.tls_mode)) {
    ImapSession session(std::move(stream), 1);
    CV_RETURN_IF_ERROR(run_starttls(session));
    IoResult hs = session.stream().start_tls(ctx, params.host, ip, kImapWait);
    if (hs.outcome == IoOutcome::kStopped) return Error::cancelled();
    if (hs.outcome == IoOutcome::kTimedOut) return transport("IMAP TLS-Handshake Timeout");
    if (hs.outcome == IoOutcome::kFailed) return transport(hs.error);
    return session;
  }

  IoResult hs = stream->start_tls(ctx, params.host, ip, kImapWait);
  if (hs.outcome == IoOutcome::kStopped) return Error::cancelled();
  if (hs.outcome == IoOutcome::kTimedOut) return transport("IMAP TLS-Handshake Timeout " + where);
  if (hs.outcome == IoOutcome::kFailed) {
    return transport("IMAP TLS handshake failed " + where, hs.error);
  }
  ImapSession session(std::move(stream), 0);
  CV_ASSIGN_OR_RETURN(auto greeting, imap_read_line(session));
  if (!greeting_ok(greeting.second)) {
    return Error::message("Unexpected IMAP greeting: " + trim(greeting.second),
                          ErrorKind::kRefused);
  }
  parse_capabilities(greeting.second, &session.capabilities);
  return session;
}

}  // namespace corvane::net::imap
