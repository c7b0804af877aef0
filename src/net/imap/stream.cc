/*
 * Connects to a server by name and carries bytes over the resulting socket, in plain text or TLS,
 * without a blocking call outliving its deadline. tcp_connect turns a host into addresses, tries
 * them in turn and hands over a non-blocking descriptor, which an ImapStream then owns. start_tls,
 * given a context from imap_tls_context, switches the same stream to TLS, and from then on reads
 * and writes go through OpenSSL. The pattern throughout is to try the operation first and, if it
 * would block, to poll in short slices, checking the stop token and the injected clock before each
 * slice.
 */
#include "net/imap/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/mutex.h"

namespace corvane::net::imap {
namespace {

using Clock = runtime::Clock;

// Waits are cut into slices so that a deadline on an injected clock is noticed even
// when that clock is moved by someone else.
constexpr std::chrono::milliseconds kPollSlice{50};

// Gives the length of the next poll slice, with 0 reserved for an expired deadline. Rounding up
// keeps that meaning: 0.3 ms left becomes 1, not 0. With 120 ms left on a running clock the slices
// are about 50, 50 and 20.
int poll_ms(Clock& clock, Clock::TimePoint deadline) {
  auto left = deadline - clock.now();
  if (left <= Clock::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return static_cast<int>(std::min(ms, kPollSlice).count());
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the server has
// gone; that must end in an error, not in the process's death. The signal is blocked on
// this thread around each TLS call and a SIGPIPE it caused is taken back before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the guard belongs to someone else, so the destructor must
    // leave it alone. Standard signals do not queue, so one raised meanwhile merges with it.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero timeout makes this a pure take-back that returns at once. It has to come before
        // the mask is restored, since unblocking delivers whatever is still pending.
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool already_pending_ = false;
};

std::string tls_error_text() {
  // Takes the oldest entry in this thread's error queue, usually nearest the cause, and drops the
  // rest so that they cannot colour the next call's result.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

SSL_CTX* new_context(const std::string& extra_ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // On a client this makes the handshake itself fail on an untrusted chain. The host name is a
  // property of the connection, so start_tls adds it to each SSL object.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1 ||
      (!extra_ca_file.empty() &&
       SSL_CTX_load_verify_locations(ctx, extra_ca_file.c_str(), nullptr) != 1)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Result<SSL_CTX*> imap_tls_context(const std::string& extra_ca_file) {
  static Mutex mu;
  static std::map<std::string, SSL_CTX*>* contexts = new std::map<std::string, SSL_CTX*>();
  // The lock is held while the trust files load, so two first callers with the same key cannot
  // both build a context. The returned pointer is borrowed from the map, and callers must not free
  // it.
  MutexLock lock(mu);
  auto it = contexts->find(extra_ca_file);
  if (it != contexts->end()) return it->second;
  SSL_CTX* ctx = new_context(extra_ca_file);
  if (ctx == nullptr) {
    // Not cached: the configuration must be obtainable again on the next attempt.
    return Error::message("IMAP TLS configuration failed", ErrorKind::kLocal)
        .with_detail(tls_error_text());
  }
  contexts->emplace(extra_ca_file, ctx);
  return ctx;
}

// Non-blocking mode is what gives the deadlines their force: on a blocking socket SSL_read or read
// would sit in the kernel and wait() would not be reached.
ImapStream::ImapStream(int fd, Clock& clock) : fd_(fd), clock_(clock) { set_nonblocking(fd_); }

ImapStream::~ImapStream() {
  // Dropping a session closes the connection without a TLS close_notify or LOGOUT.
  if (ssl_ != nullptr) SSL_free(ssl_);
  // SSL_set_fd attaches the descriptor without passing on ownership, so SSL_free leaves it open
  // and it is closed here, after the object that refers to it is gone.
  if (fd_ >= 0) close(fd_);
}

IoOutcome ImapStream::wait(bool for_write, Clock::TimePoint deadline) {
  for (;;) {
    // A stop request wins over an expired deadline when both hold. kDone only means that the
    // operation is worth retrying: poll also returns for a hang-up or socket error, and a TLS
    // record may be incomplete, so callers loop.
    if (stop_.stop_requested()) return IoOutcome::kStopped;
    int ms = poll_ms(clock_, deadline);
    if (ms == 0) return IoOutcome::kTimedOut;
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc = poll(&p, 1, ms);
    if (rc > 0) return IoOutcome::kDone;
    if (rc < 0 && errno != EINTR) return IoOutcome::kDone;  // the read or write reports it
  }
}

IoResult ImapStream::read_some(char* buf, std::size_t n, Clock::Duration timeout) {
  // Fixed once for the whole call, so incomplete TLS records that trickle in do not extend it. The
  // read is tried before any wait, because OpenSSL may already hold decrypted bytes that poll on
  // the socket cannot show. It also means that a zero timeout still returns data that is there.
  const auto deadline = clock_.now() + timeout;
  for (;;) {
    bool want_write = false;
    if (ssl_ != nullptr) {
      // SSL_get_error looks at the thread's error queue as well as at rc. An entry left by an
      // earlier call would make a plain "try again" look like a fatal error.
      ERR_clear_error();
      SigpipeGuard guard;
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) return {IoOutcome::kDone, static_cast<std::size_t>(rc), {}};
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return {IoOutcome::kDone, 0, {}};
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // A peer that closes the socket without close_notify: end of stream to us.
        if (errno == 0 || rc == 0) return {IoOutcome::kDone, 0, {}};
        return {IoOutcome::kFailed, 0, std::strerror(errno)};
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        // A read can need the socket to be writable, for instance when the TLS layer has to send a
        // protocol message of its own first. Polling for input then could wait for data that the
        // server will not send.
        want_write = true;
      } else if (err != SSL_ERROR_WANT_READ) {
        // OpenSSL 3 reports a close without close_notify as an "unexpected eof" error.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return {IoOutcome::kDone, 0, {}};
        }
        return {IoOutcome::kFailed, 0, tls_error_text()};
      }
    } else {
      ssize_t rc = ::read(fd_, buf, n);
      if (rc >= 0) return {IoOutcome::kDone, static_cast<std::size_t>(rc), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {IoOutcome::kFailed, 0, std::strerror(errno)};
      }
    }
    if (IoOutcome w = wait(want_write, deadline); w != IoOutcome::kDone) return {w, 0, {}};
  }
}

IoResult ImapStream::write_all(std::string_view bytes, Clock::Duration timeout) {
  std::size_t done = 0;
  auto deadline = clock_.now() + timeout;
  while (done < bytes.size()) {
    // The cap keeps the length within the int that SSL_write takes. A 2.5 MiB buffer therefore
    // needs at least three rounds, of at most 1, 1 and 0.5 MiB.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    bool want_read = false;
    ssize_t wrote = -1;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      SigpipeGuard guard;
      // After a "want" result OpenSSL expects the same write again. That holds here because done,
      // and with it the pointer and the chunk length, changes only when bytes were accepted.
      int rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
      if (rc > 0) {
        wrote = rc;
      } else {
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
          want_read = true;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          std::string text = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                 ? std::string(std::strerror(errno))
                                 : tls_error_text();
          // done counts bytes accepted by the TLS layer or the kernel before the failure, not
          // bytes the server has received.
          return {IoOutcome::kFailed, done, text};
        }
      }
    } else {
      wrote = ::send(fd_, bytes.data() + done, chunk, MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return {IoOutcome::kFailed, done, std::strerror(errno)};
      }
    }
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      deadline = clock_.now() + timeout;  // progress: the next wait gets its own time
      continue;
    }
    if (IoOutcome w = wait(!want_read, deadline); w != IoOutcome::kDone) return {w, done, {}};
  }
  return {IoOutcome::kDone, done, {}};
}

IoResult ImapStream::start_tls(SSL_CTX* ctx, const std::string& server_name, bool is_ip,
                               Clock::Duration timeout) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return {IoOutcome::kFailed, 0, tls_error_text()};
  SSL_set_fd(ssl_, fd_);
  // The name must be in place before SSL_connect: SNI goes out in the first message and the
  // certificate is checked during the handshake. An IP literal gets no SNI, which carries DNS
  // names only, and is matched against the certificate's IP entries instead.
  bool names_set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_),
                                                         server_name.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl_, server_name.c_str()) == 1 &&
                               SSL_set1_host(ssl_, server_name.c_str()) == 1;
  if (!names_set) return {IoOutcome::kFailed, 0, tls_error_text()};
  // A wildcard must fill a whole label: "*.example.org" can match, "m*.example.org" cannot.
  SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // One deadline covers the complete handshake, unlike write_all, where progress renews it.
  const auto deadline = clock_.now() + timeout;
  for (;;) {
    ERR_clear_error();
    SigpipeGuard guard;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {IoOutcome::kDone, 0, {}};
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // The verification result is asked first because it names the exact cause, such as an
      // expired certificate, where the error queue holds only a general verification failure.
      long verify = SSL_get_verify_result(ssl_);
      std::string text = verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                         : err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                             ? std::string(errno ? std::strerror(errno) : "connection closed")
                             : tls_error_text();
      return {IoOutcome::kFailed, 0, text};
    }
    if (IoOutcome w = wait(err == SSL_ERROR_WANT_WRITE, deadline); w != IoOutcome::kDone) {
      return {w, 0, {}};
    }
  }
}

Result<std::vector<ImapEndpoint>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once per type, and tcp_connect would
  // try it several times.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    return Error::message(rc == EAI_NONAME || rc == EAI_NODATA ? "could not resolve to any address"
                                                                : gai_strerror(rc),
                          ErrorKind::kTransport);
  }
  std::vector<ImapEndpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      // An address that cannot be put into text is skipped, so a successful result may still be
      // empty; tcp_connect reports that as an unresolved host.
      out.push_back(ImapEndpoint{text, port});
    }
  }
  freeaddrinfo(list);
  return out;
}

namespace {

// A resolution running on a thread of its own; whoever of the two lets go last frees it.
struct PendingResolution {
  Mutex mu;
  std::condition_variable_any done_cv;
  std::optional<Result<std::vector<ImapEndpoint>>> result GUARDED_BY(mu);
};

// kDone says that the step ended by itself, not that it worked: the resolver's Result may hold an
// error, and connect_one may have left the descriptor at -1.
enum class Waited { kDone, kTimedOut, kStopped };

// Runs the resolver on a detached thread and waits for it until `deadline` or a stop
// request (the resolver call itself cannot be interrupted; a late result is thrown away).
Waited resolve_within(const ImapResolver& resolver, const std::string& host, std::uint16_t port,
                      Clock& clock, Clock::TimePoint deadline, const std::stop_token& stop,
                      Result<std::vector<ImapEndpoint>>* out) {
  auto pending = std::make_shared<PendingResolution>();
  // Everything is captured by value, since the caller may have returned, and its arguments be
  // gone, while the resolver is still running.
  std::thread([pending, resolver, host, port] {
    auto r = resolver ? resolver(host, port) : system_resolve(host, port);
    // Taken only after the resolver has answered; held during the call, it would keep the waiting
    // side from checking its deadline.
    MutexLock lock(pending->mu);
    pending->result.emplace(std::move(r));
    pending->done_cv.notify_all();
  }).detach();
  UniqueLock lock(pending->mu);
  // A resolver that answers at once (as for "localhost") is not timed on the clock.
  pending->done_cv.wait_for(lock, kPollSlice, [&] {
    pending->mu.assert_held();
    return pending->result.has_value();
  });
  // The result is tested before stop and time, so an answer that is already there counts even if
  // the deadline has just passed. Neither a stop request nor a moved clock signals done_cv, hence
  // the sliced waits.
  while (!pending->result) {
    if (stop.stop_requested()) return Waited::kStopped;
    const int ms = poll_ms(clock, deadline);
    if (ms == 0) return Waited::kTimedOut;
    pending->done_cv.wait_for(lock, std::chrono::milliseconds(ms));
  }
  *out = std::move(*pending->result);
  return Waited::kDone;
}

// Opens a non-blocking connection to one endpoint: the socket, or -1 with the cause.
Waited connect_one(const ImapEndpoint& endpoint, Clock& clock, Clock::TimePoint deadline,
                   const std::stop_token& stop, int* fd_out, std::string* error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The address is already numeric, so this call only builds a socket address of the right family
  // and does no name lookup that could block.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  const std::string port = std::to_string(endpoint.port);
  int rc = getaddrinfo(endpoint.address.c_str(), port.c_str(), &hints, &ai);
  if (rc != 0 || ai == nullptr) {
    *error = rc != 0 ? gai_strerror(rc) : "could not resolve to any address";
    return Waited::kDone;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(ai, freeaddrinfo);
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *error = std::strerror(errno);
    return Waited::kDone;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    *fd_out = fd;
    return Waited::kDone;
  }
  if (errno != EINPROGRESS) {
    *error = std::strerror(errno);
    close(fd);
    return Waited::kDone;
  }
  for (;;) {
    // The descriptor has no owner yet, so each way out without success has to close it.
    if (stop.stop_requested()) {
      close(fd);
      return Waited::kStopped;
    }
    int ms = poll_ms(clock, deadline);
    if (ms == 0) {
      close(fd);
      return Waited::kTimedOut;
    }
    pollfd p{fd, POLLOUT, 0};
    int prc = poll(&p, 1, ms);
    if (prc > 0 || (prc < 0 && errno != EINTR)) break;
  }
  // Writability only says that the attempt is over. A refused connection also wakes poll, and
  // SO_ERROR tells the two apart.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error == 0) {
    *fd_out = fd;
    return Waited::kDone;
  }
  *error = std::strerror(so_error);
  close(fd);
  return Waited::kDone;
}

}  // namespace

ConnectResult tcp_connect(const std::string& host, std::uint16_t port, Clock& clock,
                          Clock::Duration timeout, std::stop_token stop,
                          const ImapResolver& resolver) {
  // getaddrinfo reads the name only up to a NUL byte: another host than the one named.
  if (host.find('\0') != std::string::npos) {
    return {-1, false, false, "host name holds a NUL byte"};
  }
  // Resolving and connecting draw on this one deadline, so a slow resolver leaves less time for
  // the addresses.
  const auto deadline = clock.now() + timeout;
  Result<std::vector<ImapEndpoint>> resolved = std::vector<ImapEndpoint>();
  unsigned char ip[sizeof(in6_addr)];
  const bool numeric = inet_pton(AF_INET, host.c_str(), ip) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), ip) == 1;
  if (!resolver && numeric) {
    resolved = system_resolve(host, port);  // an address literal: nothing to wait for
  } else {
    switch (resolve_within(resolver, host, port, clock, deadline, stop, &resolved)) {
      case Waited::kStopped:
        return {-1, false, true, {}};
      case Waited::kTimedOut:
        return {-1, true, false, {}};
      case Waited::kDone:
        break;
    }
  }
  if (!resolved.ok()) return {-1, false, false, resolved.error().text()};
  const std::vector<ImapEndpoint>& endpoints = *resolved;
  ConnectResult result{-1, false, false, "could not resolve to any address"};
  bool any_error = false;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    // This address gets its share of the time left; the last one gets all of it.
    auto attempt_deadline = deadline;
    if (const std::size_t left = endpoints.size() - i; left > 1) {
      const auto now = clock.now();
      if (now >= deadline) {
        result.timed_out = true;
        break;
      }
      // With 12 s left and three addresses the first gets 4 s. If it is refused at once, the
      // second gets about 6 s; if it uses up its share, the second gets 4 s of the remaining 8.
      attempt_deadline = now + (deadline - now) / static_cast<long>(left);
    }
    int fd = -1;
    std::string error;
    switch (connect_one(endpoints[i], clock, attempt_deadline, stop, &fd, &error)) {
      case Waited::kStopped:
        return {-1, false, true, {}};
      case Waited::kTimedOut:
        result.timed_out = true;
        // Only this address's share has run out, so the next one is still tried.
        continue;
      case Waited::kDone:
        break;
    }
    // The first address that accepts ends the search, and the descriptor now belongs to the
    // caller. Failures noted for earlier addresses are dropped.
    if (fd >= 0) return {fd, false, false, {}};
    any_error = true;
    result.error = error;
  }
  // A refusal says more than the silence of another address; time is the reason only
  // when nothing else answered.
  if (any_error) result.timed_out = false;
  if (endpoints.empty()) result.timed_out = false;
  return result;
}

}  // namespace corvane::net::imap
