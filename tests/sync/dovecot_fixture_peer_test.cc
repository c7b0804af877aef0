// The dovecot fixture itself: both listeners take a verified TLS login, a wrong password is
// refused, and stopping leaves no dovecot process behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/dovecot_peer.h"

namespace corvane::testing {
namespace {

// A bare OpenSSL client: just enough IMAP to check the peer.
class MiniClient {
 public:
  // Opens the TCP connection but does not report a failure; the result is kept in connected_ and
  // makes handshake() return false. Only the given CA file is loaded, so the server's certificate
  // must chain to it.
  MiniClient(int port, const std::string& ca_file) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
  }
  ~MiniClient() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    // The socket is closed separately, because SSL_set_fd() leaves its ownership with the caller.
    close(fd_);
  }

  // Called right after connecting for implicit TLS, or after the server has agreed to STARTTLS.
  // Once ssl_ is set, line() and send() go through TLS.
  bool handshake() {
    if (!connected_) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    // Must come before SSL_connect(): without it the chain would be verified but not whether the
    // certificate is for "localhost". The call above it only tells the server which name is
    // wanted.
    SSL_set1_host(ssl_, "localhost");
    return SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
  }

  // Reads one line (plain before the handshake, TLS after it).
  std::string line() {
    std::string out;
    char c = 0;
    while (out.empty() || out.back() != '\n') {
      // One byte at a time, so nothing beyond the newline is taken from the socket. The bytes
      // after the STARTTLS answer belong to the handshake.
      int n = ssl_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(read(fd_, &c, 1));
      if (n <= 0) break;
      out.push_back(c);
    }
    return out;
  }
  void send(const std::string& text) {
    if (ssl_) {
      SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    } else {
      (void)!write(fd_, text.data(), text.size());
    }
  }
  // Sends a tagged command and returns its tagged completion line.
  std::string command(const std::string& tag, const std::string& text) {
    send(tag + " " + text + "\r\n");
    for (;;) {
      std::string l = line();
      // Untagged lines are skipped. An empty line means that the connection has ended; it is
      // returned to stop the loop, and it fails the callers' prefix checks.
      if (l.empty() || l.rfind(tag + " ", 0) == 0) return l;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST(DovecotFixture, LoginSucceedsOverBothTlsModesAndNothingIsLeftAfterStop) {
  auto peer = std::make_unique<DovecotPeer>();
  const std::string login = "LOGIN " + peer->user() + " " + peer->password();
  {
    SCOPED_TRACE("implicit TLS");
    MiniClient client(peer->tls_port(), peer->ca_file().string());
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.line().rfind("* OK", 0), 0u);
    EXPECT_EQ(client.command("a1", login).rfind("a1 OK", 0), 0u);
    EXPECT_EQ(client.command("a2", "LOGIN " + peer->user() + " wrong").rfind("a2 BAD", 0), 0u)
        << "LOGIN in the authenticated state is a protocol error";
  }
  {
    SCOPED_TRACE("STARTTLS");
    MiniClient client(peer->starttls_port(), peer->ca_file().string());
    EXPECT_EQ(client.line().rfind("* OK", 0), 0u);
    EXPECT_EQ(client.command("a1", "STARTTLS").rfind("a1 OK", 0), 0u);
    ASSERT_TRUE(client.handshake());
    // The wrong password goes first, so the next command also shows that a refused login leaves
    // the connection usable.
    EXPECT_EQ(client.command("a2", "LOGIN " + peer->user() + " wrong").rfind("a2 NO", 0), 0u);
    EXPECT_EQ(client.command("a3", login).rfind("a3 OK", 0), 0u);
  }
  // Each of the two blocks above logs in successfully once.
  EXPECT_GE(peer->login_count(), 2);
  EXPECT_NE(peer->doveadm({"mailbox", "list", "-u", peer->user()}).find("INBOX"),
            std::string::npos);

  const auto dir = peer->dir();
  // Checked before stop(), since an empty list afterwards proves something only if there were
  // processes to begin with.
  EXPECT_FALSE(peer->processes_left().empty());
  peer->stop();
  EXPECT_TRUE(peer->processes_left().empty());
}

TEST(DovecotFixture, DestructorStopsTheServer) {
  std::filesystem::path dir;
  std::vector<int> before;
  {
    DovecotPeer peer({.separator = "/", .max_mail_size = ""});
    dir = peer.dir();
    // Copied out of the block, so that the process ids can still be checked after the peer is
    // gone.
    before = peer.processes_left();
    EXPECT_NE(peer.doveadm({"mailbox", "list", "-u", peer.user()}).find("INBOX"),
              std::string::npos);
  }
  EXPECT_FALSE(before.empty());
  for (int pid : before) {
    SCOPED_TRACE(pid);
    // A killed child that nobody has waited for keeps its /proc entry, so this requires the
    // processes to be reaped, not merely ended.
    EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace corvane::testing
