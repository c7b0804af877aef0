// The session's waits on an injected clock, over local sockets: a wait that never ends
// expires on the clock with its own text, and a long write that keeps moving is never cut.
#include "net/imap/session.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "support/jump_clock.h"
#include "net/imap/stream.h"

// Freed memory that still holds a secret. While a thread is armed with a needle, every
// block it gives back through operator delete is searched for it first. This replaces the
// global operator delete for this test program; unarmed, it only frees.
namespace freed_scan {
thread_local const std::string* needle = nullptr;
thread_local int hits = 0;

void check(void* p) {
  if (p == nullptr || needle == nullptr) return;
  const std::string_view block(static_cast<const char*>(p), malloc_usable_size(p));
  if (block.find(*needle) != std::string_view::npos) ++hits;
}
}  // namespace freed_scan

// Our operator new is the library's, which takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  freed_scan::check(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  freed_scan::check(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  freed_scan::check(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  freed_scan::check(p);
  std::free(p);
}
#pragma GCC diagnostic pop

namespace corvane::net::imap {
namespace {

using namespace std::chrono_literals;

using corvane::testing::JumpClock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A session on one end of a socket pair; the test plays the server on the other end.
struct Wire {
  ImapSession session;
  Fd peer;
};

Wire wire(runtime::Clock& clock, int send_buffer = 0) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  if (send_buffer > 0) {
    EXPECT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
  }
  return Wire{ImapSession(std::make_unique<ImapStream>(sv[0], clock), 0), Fd(sv[1])};
}

std::string error_text(const Status& s) { return s.ok() ? "" : s.error().text(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}

// A listener on 127.0.0.1 that never accepts.
struct Listener {
  Fd fd;
  std::uint16_t port = 0;
};

Listener listener(int backlog) {
  Listener l{Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l.fd.get(), backlog), 0);
  socklen_t len = sizeof a;
  getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

TEST(ImapWaits, AWaitThatNeverEndsExpiresOnTheClockWithItsText) {
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>(JumpClock&)> run;  // (got, want)
  };
  const std::vector<Case> cases = {
      {"server never answers a command",
       [](JumpClock& clock) {
         Wire w = wire(clock);
         clock.arm();
         return std::pair(error_text(imap_command(w.session, "NOOP")),
                          std::string("IMAP Zeitüberschreitung beim Lesen"));
       }},
      {"server stops reading a long write",
       [](JumpClock& clock) {
         Wire w = wire(clock);
         clock.arm();
         return std::pair(error_text(imap_write_deadline(w.session, std::string(64 << 20, 'x'))),
                          std::string("IMAP Schreib-Timeout"));
       }},
      {"TCP connect that is never answered",
       [](JumpClock& clock) {
         // With a backlog of 0 the one queued connection fills the listener; the kernel
         // drops the SYN of the next one, so its connect hangs.
         Listener l = listener(0);
         Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         a.sin_port = htons(l.port);
         EXPECT_EQ(connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         clock.arm();
         auto s = imap_connect(ImapParams{"127.0.0.1", l.port, "tls", "me"},
                               ImapConnectOptions{&clock, {}});
         return std::pair(error_text(s),
                          "IMAP Verbindungs-Timeout (127.0.0.1:" + std::to_string(l.port) + ")");
       }},
      {"TLS handshake that is never answered",
       [](JumpClock& clock) {
         Listener l = listener(16);  // the kernel completes the connection; nobody speaks
         clock.arm();
         // An address literal, so that no resolution runs on the jumping clock.
         auto s = imap_connect(ImapParams{"127.0.0.1", l.port, "tls", "me"},
                               ImapConnectOptions{&clock, {}});
         return std::pair(error_text(s),
                          "IMAP TLS-Handshake Timeout (127.0.0.1:" + std::to_string(l.port) + ")");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JumpClock clock;
    auto [got, want] = c.run(clock);
    EXPECT_EQ(got, want);
  }
}

TEST(ImapConnect, ARefusedConnectionNamesHostAndPortAndKeepsTheCause) {
  std::uint16_t port = 0;
  {
    Listener gone = listener(1);  // closed again at once: nothing listens on the port
    port = gone.port;
  }
  auto s = imap_connect(ImapParams{"127.0.0.1", port, "tls", "me"}, ImapConnectOptions{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "IMAP TCP connect failed (127.0.0.1:" + std::to_string(port) + ")");
  EXPECT_EQ(s.error().detail(), "Connection refused");
  EXPECT_EQ(s.error().kind(), ErrorKind::kTransport);
}

// The resolver would read the name only up to the NUL and connect to 127.0.0.1.
TEST(ImapConnect, AHostWithANulIsRefusedBeforeConnecting) {
  Listener l = listener(4);
  const std::string host("127.0.0.1\0.evil.example", 24);
  auto s = imap_connect(ImapParams{host, l.port, "tls", "me"}, ImapConnectOptions{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Invalid IMAP TLS hostname: " + host);
  EXPECT_EQ(s.error().kind(), ErrorKind::kLocal);
  // Nothing reached the listener's queue.
  pollfd p{l.fd.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  EXPECT_EQ(tcp_connect(host, l.port, runtime::system_clock(), 1s).fd, -1);
  EXPECT_EQ(poll(&p, 1, 100), 0);
}

// The 25 s bound is per wait, not per write: a write that makes progress gets a fresh
// deadline each time, however long it takes in all.
TEST(ImapWaits, ALongWriteThatKeepsMovingIsNeverCut) {
  runtime::ManualClock clock;
  Wire w = wire(clock, 4096);  // a small buffer: the writer has to wait for the reader often
  const std::size_t size = 8 << 20;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);

  std::string received;
  int advances = 0;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (received.size() < size) {
      pollfd p{w.peer.get(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, -1), 1);
      // Take everything there is, then let 10 s pass: the next round begins only with
      // bytes written after this drain, so the writer gets a new deadline at least every
      // other round, long before 25 s have passed on its old one.
      for (;;) {
        ssize_t n = recv(w.peer.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) return;  // the writer gave up and went
        if (n < 0) break;
        received.append(buf.data(), static_cast<std::size_t>(n));
      }
      clock.advance(10s);
      ++advances;
    }
  });
  Status wrote = imap_write_deadline(w.session, bytes);
  { ImapSession done = std::move(w.session); }  // closes the writing end
  reader.join();
  EXPECT_EQ(error_text(wrote), "");
  EXPECT_GT(advances, 3);  // far more than 25 s passed on the clock in all
  EXPECT_TRUE(received == bytes);
}

TEST(ImapWaits, TagsGrowPastFourDigits) {
  runtime::ManualClock clock;
  Wire w = wire(clock);
  w.session.tag_counter = 9998;
  std::vector<std::string> lines;
  std::thread server([&] {
    std::string in;
    char buf[256];
    while (lines.size() < 2) {
      const auto end = in.find("\r\n");
      if (end == std::string::npos) {
        ssize_t n = read(w.peer.get(), buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      lines.push_back(in.substr(0, end));
      in.erase(0, end + 2);
      const std::string reply = lines.back().substr(0, lines.back().find(' ')) + " OK\r\n";
      ASSERT_EQ(write(w.peer.get(), reply.data(), reply.size()),
                static_cast<ssize_t>(reply.size()));
    }
  });
  EXPECT_EQ(error_text(imap_noop(w.session)), "");
  EXPECT_EQ(error_text(imap_noop(w.session)), "");
  server.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"A9999 NOOP", "A10000 NOOP"}));
}

// A refusal carries the response code its caller acts on, read from where the code stands
// (right after the status word), never from the server's prose; the text stays the
// server's line.
TEST(ImapRefusal, TheResponseCodeAfterTheStatusWordBecomesTheErrorCode) {
  struct Case {
    const char* reply;  // after the tag
    ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"NO [ALREADYEXISTS] Mailbox exists", ErrorCode::kImapAlreadyExists},
      {"no [alreadyexists] mailbox exists", ErrorCode::kImapAlreadyExists},
      {"NO [ALREADYEXISTS]", ErrorCode::kImapAlreadyExists},
      {"NO [NONEXISTENT] Mailbox doesn't exist", ErrorCode::kImapNonexistent},
      {"BAD [NONEXISTENT] gone", ErrorCode::kImapNonexistent},
      {"NO [TRYCREATE] Mailbox doesn't exist", ErrorCode::kNone},
      {"NO [ALREADYEXISTSX] something else", ErrorCode::kNone},
      {"NO Mailbox [ALREADYEXISTS] in the prose only", ErrorCode::kNone},
      {"NO", ErrorCode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    runtime::ManualClock clock;
    Wire w = wire(clock);
    const std::string reply = std::string("A0001 ") + c.reply + "\r\n";
    ASSERT_EQ(write(w.peer.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    Status s = imap_noop(w.session);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kRefused);
    EXPECT_EQ(s.error().code(), c.want);
    EXPECT_EQ(s.error().text(), std::string("IMAP error (NOOP): A0001 ") + c.reply);
  }
}

// LOGIN leaves no copy of the password in memory it gives back: every buffer that held
// it is wiped before it is freed, whether the password goes quoted or as a literal.
TEST(ImapLogin, NoCopyOfThePasswordIsFreedUnwiped) {
  const std::string marker = "0123456789-abcdefghij-klmnop";
  struct Case {
    const char* name;
    std::string password;
    bool literal_plus;
    std::string wire;  // what the server must receive
  };
  const std::string quoted = "Geheim-" + marker + "-\"x\"";
  const std::string eight_bit = "P\xC3\xA4sswort-" + marker;
  const std::vector<Case> cases = {
      {"quoted", quoted, false, "A0001 LOGIN \"me\" \"Geheim-" + marker + "-\\\"x\\\"\"\r\n"},
      {"literal", eight_bit, true,
       "A0001 LOGIN \"me\" {" + std::to_string(eight_bit.size()) + "+}\r\n" + eight_bit + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    Wire w = wire(clock);
    if (c.literal_plus) w.session.capabilities.insert("LITERAL+");
    std::string received;
    std::thread server([&] {
      // A whole command: a line end that announces no literal.
      auto whole = [&] {
        auto ends = [&](std::string_view e) {
          return received.size() >= e.size() &&
                 received.compare(received.size() - e.size(), e.size(), e) == 0;
        };
        return ends("\r\n") && !ends("+}\r\n");
      };
      char buf[256];
      while (!whole()) {
        ssize_t n = read(w.peer.get(), buf, sizeof buf);
        if (n <= 0) return;
        received.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "A0001 OK [CAPABILITY IMAP4rev1] in\r\n";
      ASSERT_EQ(write(w.peer.get(), reply.data(), reply.size()),
                static_cast<ssize_t>(reply.size()));
    });
    freed_scan::hits = 0;
    freed_scan::needle = &marker;
    Status login = imap_login(w.session, "me", c.password);
    freed_scan::needle = nullptr;
    server.join();
    EXPECT_EQ(error_text(login), "");
    EXPECT_EQ(received, c.wire);
    EXPECT_EQ(freed_scan::hits, 0);
  }
}

template <class T>
Status status_of(const Result<T>& r) {
  return r.ok() ? ok_status() : Status(r.error());
}

// A resolver that answers nothing until the test lets it go (its state outlives both);
// `asked` runs when it is called.
ImapResolver hanging_resolver(std::shared_ptr<std::atomic<bool>> released,
                              std::function<void()> asked = {}) {
  return [released, asked](const std::string&, std::uint16_t) -> Result<std::vector<ImapEndpoint>> {
    if (asked) asked();
    while (!*released) std::this_thread::sleep_for(10ms);
    return std::vector<ImapEndpoint>{};
  };
}

// Runs `began` on a thread of its own once `ready()` holds (looked at every few
// milliseconds) or a hang guard of 10 s passed; the thread is joined when the result goes.
std::jthread call_when(std::function<bool()> ready, std::function<void()> began) {
  return std::jthread([ready = std::move(ready), began = std::move(began)] {
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (!ready() && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(2ms);
    began();
  });
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Whether a connection of this host to 127.0.0.1:`port` waits for the answer to its SYN
// (SYN_SENT in /proc/net/tcp). Without that file: true, the wait counts as begun.
bool syn_sent_to(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  if (!tcp) return true;
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "02") return true;
  }
  return false;
}

// Resolving a name is one more wait: it is bounded by the same 25 s, although the system
// resolver itself cannot be interrupted.
TEST(ImapConnect, NameResolutionIsBoundedByTheWait) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  JumpClock clock;
  clock.arm();
  auto s = imap_connect(ImapParams{"imap.example.test", 993, "tls", "me"},
                        ImapConnectOptions{&clock, {}, {}, hanging_resolver(released)});
  *released = true;
  EXPECT_EQ(error_text(s), "IMAP Verbindungs-Timeout (imap.example.test:993)");
  EXPECT_EQ(s.error().kind(), ErrorKind::kTransport);
}

// The 25 s of a connect are shared among the resolved addresses: one that never answers
// leaves time for the next, which then connects.
TEST(ImapConnect, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  Listener full = listener(0);  // the filler takes its one place; further SYNs are dropped
  Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(full.port);
  ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Listener open = listener(16);
  const std::vector<ImapEndpoint> endpoints = {{"127.0.0.1", full.port}, {"127.0.0.1", open.port}};
  ImapResolver two = [endpoints](const std::string&, std::uint16_t)
      -> Result<std::vector<ImapEndpoint>> { return endpoints; };

  // Time passes in steps of 0.5 s: the first address's share runs out after some 25 of
  // them, and the loopback connect to the second needs none.
  runtime::ManualClock clock;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      std::this_thread::sleep_for(20ms);
      clock.advance(500ms);
    }
  });
  ConnectResult r = tcp_connect("imap.example.test", 993, clock, kImapWait, {}, two);
  done = true;
  ticker.join();
  EXPECT_GE(r.fd, 0) << (r.timed_out ? "timed out" : r.error);
  if (r.fd >= 0) close(r.fd);
}

// A stop request ends any wait of a connect or a session, on a clock that never moves. The
// stop comes once the wait is under way: the name asked for, the SYN or the TLS hello
// sent and unanswered, the command or the bytes on the wire.
TEST(ImapWaits, AStopRequestEndsAnyWait) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  using Began = std::function<void()>;
  struct Case {
    const char* name;
    std::function<Status(runtime::Clock&, std::stop_token, const Began&)> run;
  };
  const std::vector<Case> cases = {
      {"resolving the name",
       [&](runtime::Clock& clock, std::stop_token stop, const Began& began) {
         return status_of(
             imap_connect(ImapParams{"imap.example.test", 993, "tls", "me"},
                          ImapConnectOptions{&clock, {}, stop, hanging_resolver(released, began)}));
       }},
      {"a TCP connect that is never answered",
       [](runtime::Clock& clock, std::stop_token stop, const Began& began) {
         Listener l = listener(0);
         Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         a.sin_port = htons(l.port);
         EXPECT_EQ(connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         std::jthread watch = call_when([port = l.port] { return syn_sent_to(port); }, began);
         return status_of(imap_connect(ImapParams{"127.0.0.1", l.port, "tls", "me"},
                                       ImapConnectOptions{&clock, {}, stop, {}}));
       }},
      {"a TLS handshake that is never answered",
       [](runtime::Clock& clock, std::stop_token stop, const Began& began) {
         Listener l = listener(16);
         // Taken in, so that its hello can be seen; never answered.
         std::optional<Fd> taken;
         std::jthread watch = call_when(
             [&l, &taken] {
               if (!taken && readable(l.fd.get())) taken.emplace(accept(l.fd.get(), nullptr, nullptr));
               return taken && readable(taken->get());
             },
             began);
         return status_of(imap_connect(ImapParams{"localhost", l.port, "tls", "me"},
                                       ImapConnectOptions{&clock, {}, stop, {}}));
       }},
      {"a reply that never comes",
       [](runtime::Clock& clock, std::stop_token stop, const Began& began) {
         Wire w = wire(clock);
         w.session.set_stop_token(stop);
         std::jthread watch = call_when([fd = w.peer.get()] { return readable(fd); }, began);
         return imap_noop(w.session);
       }},
      {"a write that the server never reads",
       [](runtime::Clock& clock, std::stop_token stop, const Began& began) {
         Wire w = wire(clock);
         w.session.set_stop_token(stop);
         std::jthread watch = call_when([fd = w.peer.get()] { return readable(fd); }, began);
         return imap_write_deadline(w.session, std::string(64 << 20, 'x'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    std::stop_source source;
    std::promise<void> began;
    std::atomic<bool> began_once{false};
    const Began mark = [&] {
      if (!began_once.exchange(true)) began.set_value();
    };
    auto running = std::async(std::launch::async, [&] { return c.run(clock, source.get_token(), mark); });
    // Bounded only so that a wait that never begins fails instead of hanging.
    ASSERT_EQ(began.get_future().wait_for(30s), std::future_status::ready);
    source.request_stop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    Status got = running.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::kCancelled) << got.error().text();
  }
  *released = true;
}

}  // namespace
}  // namespace corvane::net::imap
