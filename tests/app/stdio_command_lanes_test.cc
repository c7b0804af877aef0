// The two command lanes, through the line transport: commands that wait on a server run
// on a pool of their own, so a command that only reads the local store answers at once
// however many logins hang on a server that never speaks.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/executor.h"
#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

// A server on 127.0.0.1 that accepts every connection and never sends a byte. Closing it
// (or its destructor) closes every connection it holds, so the waiting clients fail at once.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 256), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(pipe(wake_), 0);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~SilentServer() { close_all(); }

  int port() const { return port_; }

  // Whether `n` connections were accepted before the deadline (a hang guard).
  bool wait_for_connections(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return accepted_.size() >= n; });
  }

  void close_all() {
    if (!thread_.joinable()) return;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : accepted_) close(fd);
    accepted_.clear();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      accepted_.push_back(fd);
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> accepted_;  // guarded by mu_
};

TEST(StdioCommandLanes, SettingsAnswerAtOnceWhileMoreLoginsThanCommandThreadsHang) {
  // More logins than the pool of local commands has threads: on one shared pool they
  // would take every thread for their whole handshake time-out.
  constexpr int kLogins = static_cast<int>(runtime::kCommandThreads) + 16;
  static_assert(kLogins <= static_cast<int>(runtime::kNetworkCommandThreads));
  testing::TempDir home;
  SilentServer server;
  Program program(home.path(), {"--stdio"});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");

  for (int id = 1; id <= kLogins; ++id) {
    program.send({{"id", id},
                  {"window", "main"},
                  {"cmd", "add_account"},
                  {"args",
                   {{"input",
                     {{"kind", "imap_smtp"},
                      {"displayName", "Stalled " + std::to_string(id)},
                      {"email", "user" + std::to_string(id) + "@example.test"},
                      {"password", "secret"},
                      {"imapHost", "127.0.0.1"},
                      {"imapPort", server.port()},
                      {"smtpHost", "127.0.0.1"},
                      {"smtpPort", 587},
                      {"smtpTls", "starttls"}}}}}});
  }
  // Every login is in its handshake at once, on the lane of its own.
  ASSERT_TRUE(server.wait_for_connections(kLogins, std::chrono::seconds(60)));

  const int settings_id = kLogins + 1;
  program.send({{"id", settings_id}, {"window", "main"}, {"cmd", "get_settings"}, {"args", json::object()}});
  // The first answer of all (event lines carry no id) is the settings'.
  json first = program.next_line();
  while (first.is_object() && !first.contains("id")) first = program.next_line();
  ASSERT_TRUE(first.is_object()) << "no answer within the hang guard";
  EXPECT_EQ(first.value("id", json()), settings_id) << first.dump();
  EXPECT_TRUE(first.contains("ok")) << first.dump();

  // The server goes: every login fails, and each is answered once.
  server.close_all();
  std::set<int> answered;
  while (answered.size() < static_cast<std::size_t>(kLogins)) {
    json line = program.next_line();
    ASSERT_TRUE(line.is_object()) << "only " << answered.size() << " logins were answered";
    if (!line.contains("id")) continue;
    ASSERT_TRUE(line["id"].is_number_integer()) << line.dump();
    const int id = line["id"].get<int>();
    EXPECT_TRUE(id >= 1 && id <= kLogins) << line.dump();
    EXPECT_TRUE(line.contains("error")) << line.dump();
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
  }
  program.close_input();
  int status = -1;
  ASSERT_TRUE(program.wait_exit(status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::app
