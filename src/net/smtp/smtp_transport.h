// SMTP submission of message bytes over libcurl: STARTTLS required on the submission
// port, or implicit TLS. The server certificate is always verified against the host name.
//
// A transport value is plain data; smtp_send is blocking, opens one connection per call
// and may run on any thread (several at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"

namespace corvane::net::smtp {

enum class SmtpSecurity {
  kStartTls,     // plain connect, STARTTLS required before anything else is sent
  kImplicitTls,  // TLS from the first byte
};

struct SmtpTransport {
  std::string host;
  std::uint16_t port = 587;
  SmtpSecurity security = SmtpSecurity::kStartTls;
  // Connecting (TCP and TLS) may take this long.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Once connected, the submission ends when no byte moved either way for this long; there
  // is no limit on the whole submission, so a large message on a slow link still goes out.
  std::chrono::seconds stall_timeout{30};
  std::optional<std::string> username;                          // no AUTH when absent
  SecretString password;
  // Extra trust anchors (PEM) replacing the system store; for private deployments and
  // tests. Without it the system store is libcurl's bundle plus what OpenSSL's defaults
  // name (SSL_CERT_FILE, SSL_CERT_DIR), the same store the IMAP connections trust. The
  // host name is verified either way.
  std::optional<std::filesystem::path> ca_file;
};

// Who a message is from and who gets it, as MAIL FROM and RCPT TO say (bare addresses).
struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> to;
};

// The transport for the TLS mode "starttls": `host` on port 587 with STARTTLS required (a
// server that does not offer it is refused). Fails with "invalid DNS name" (kMalformed)
// when `host` is neither a host name nor an IP address, so no TLS name can be checked.
[[nodiscard]] Result<SmtpTransport> smtp_starttls_transport(std::string_view host);
// The transport for the TLS mode "tls" (and port 465): implicit TLS on port 465.
[[nodiscard]] Result<SmtpTransport> smtp_tls_transport(std::string_view host);

// Submits `message` (the message text with CRLF line ends, as it is to be delivered) from
// the envelope's sender to its recipients. Failures (German, with the server's or
// the TLS library's reason after the colon):
//   kTransport "SMTP-Verbindung fehlgeschlagen: …" (connect, TLS, certificate, a connect
//              time-out or a stalled transfer);
//   kRefused   "SMTP-Server bietet kein STARTTLS an";
//   kRefused   "SMTP-Anmeldung fehlgeschlagen: …";
//   kRefused   "SMTP-Server hat die Nachricht abgelehnt: …" (sender, recipient or data);
//   kCancelled when `stop` is requested.
[[nodiscard]] Status smtp_send(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                               std::string_view message, std::stop_token stop = {});

// Why a submission failed, in a few words of each language, for the text the user reads:
// "Anmeldung abgelehnt (535 …)" / "authentication refused (535 …)", the server's reply
// for any other refusal, "Verbindung abgelehnt", "Zeitüberschreitung", "Zertifikat nicht
// vertrauenswürdig", ... Credentials are scrubbed as from the error text.
struct SmtpFailureCause {
  std::string german;
  std::string english;
};
// smtp_send that also tells the cause of a failure (left alone on success).
[[nodiscard]] Status smtp_send(const SmtpTransport& transport, const SmtpEnvelope& envelope,
                               std::string_view message, std::stop_token stop,
                               SmtpFailureCause& cause);

}  // namespace corvane::net::smtp
