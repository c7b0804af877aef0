// The byte stream under an IMAP session: a TCP socket, optionally wrapped in TLS, behind
// one type so that sessions of both TLS modes look the same. Every wait is bounded by a
// deadline measured on the injected clock (a test's manual clock ends waits as well), and
// ends within 100 ms of a stop request on the stream's stop token.
//
// Internal to the IMAP client. Not thread-safe; owned by one session.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "runtime/clock.h"
#include "net/imap/session.h"

namespace corvane::net::imap {

enum class IoOutcome { kDone, kTimedOut, kFailed, kStopped };

struct IoResult {
  IoOutcome outcome = IoOutcome::kDone;
  std::size_t bytes = 0;  // bytes moved; 0 after kDone on a read means end of stream
  std::string error;      // the system's or TLS library's text for kFailed
};

class ImapStream {
 public:
  // Takes ownership of a connected socket.
  ImapStream(int fd, runtime::Clock& clock);
  ~ImapStream();
  ImapStream(const ImapStream&) = delete;
  ImapStream& operator=(const ImapStream&) = delete;

  // Reads what is there (up to n bytes), waiting until `timeout` has passed on the clock.
  IoResult read_some(char* buf, std::size_t n, runtime::Clock::Duration timeout);
  // Writes all bytes; `timeout` bounds each wait for the socket to take more, so a large
  // write that keeps making progress never expires.
  IoResult write_all(std::string_view bytes, runtime::Clock::Duration timeout);
  // Runs the TLS client handshake on the socket (server name for SNI and verification:
  // a DNS name, or an IP literal when `is_ip`). After it, reads and writes are encrypted.
  IoResult start_tls(SSL_CTX* ctx, const std::string& server_name, bool is_ip,
                     runtime::Clock::Duration timeout);
  bool encrypted() const { return ssl_ != nullptr; }
  runtime::Clock& clock() { return clock_; }
  // The token whose stop request ends the stream's waits (kStopped).
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

 private:
  // Waits until the socket is readable (or writable): kDone, kTimedOut or kStopped.
  IoOutcome wait(bool for_write, runtime::Clock::TimePoint deadline);

  int fd_;
  SSL* ssl_ = nullptr;
  runtime::Clock& clock_;
  std::stop_token stop_;
};

// The process-wide TLS client configuration: the system trust store, certificate and
// host-name verification, no client certificate. Built once; never freed.
// `extra_ca_file` (tests only) yields a separate configuration that also trusts that CA.
Result<SSL_CTX*> imap_tls_context(const std::string& extra_ca_file);

// The system resolver: getaddrinfo, as numeric addresses in the order it gives them.
Result<std::vector<ImapEndpoint>> system_resolve(const std::string& host, std::uint16_t port);

// Resolves `host` (with `resolver`, or the system's when it is empty) and connects to the
// first address that accepts, all within `timeout`. The resolution runs on a thread of
// its own, so that a resolver that hangs costs the deadline and no more. What is left of
// the time after it is shared among the addresses: each gets its part of the rest, so one
// that never answers leaves time for the next. On failure `timed_out` says whether time
// ran out (resolving, or at every address tried), `stopped` whether `stop` ended it.
struct ConnectResult {
  int fd = -1;
  bool timed_out = false;
  bool stopped = false;
  std::string error;  // the cause on failure
};
ConnectResult tcp_connect(const std::string& host, std::uint16_t port, runtime::Clock& clock,
                          runtime::Clock::Duration timeout, std::stop_token stop = {},
                          const ImapResolver& resolver = {});

}  // namespace corvane::net::imap
