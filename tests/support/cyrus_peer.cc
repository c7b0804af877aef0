#include "support/cyrus_peer.h"

#include <fstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/process.h"

namespace corvane::testing {
namespace {

struct ScriptResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// Runs tests/peers/cyrus_jmap.sh with `args` and waits for it (with run_program's hang
// guard). The server and the watchdog it starts write elsewhere and stay in its group.
ScriptResult run_script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bash", std::string(CORVANE_TEST_PEERS_DIR) + "/cyrus_jmap.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  ScriptResult result;
  try {
    ProgramOutput out = run_program(argv);
    result.exit_code = out.exit_code;
    result.output = out.out + out.err;
  } catch (const std::exception& e) {
    result.output = e.what();
  }
  return result;
}

// Two distinct free ports of 127.0.0.1 (both held until both are known).
std::pair<int, int> two_free_ports() {
  int fds[2] = {-1, -1};
  int ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      continue;
    }
    ports[i] = ntohs(addr.sin_port);
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  return {ports[0], ports[1]};
}

}  // namespace

namespace {

constexpr const char* kLockPath = "/tmp/corvane-cyrus-peer.lock";
// Longer than the test programs before it usually hold the server, well short of a peer
// test's time limit: a test that cannot get its turn fails with the holder's name rather
// than being killed without one.
constexpr auto kLockWait = std::chrono::seconds(420);

// Who took the lock last, as it wrote itself into the lock file (a fixture of an older
// build writes nothing).
std::string lock_holder() {
  std::ifstream in(kLockPath);
  std::string holder;
  std::getline(in, holder);
  return holder.empty() ? "unknown" : holder;
}

}  // namespace

CyrusPeer::CyrusPeer(std::string user, std::string password, std::vector<std::string> extra_config)
    : user_(std::move(user)), password_(std::move(password)) {
  // Two Cyrus servers started at once on this host disturb each other (refused and stalled
  // connections), so test programs run in parallel take turns: the lock is held until
  // the server is stopped, and the kernel drops it when a process dies. The wait for it
  // is looked at again in short steps and bounded.
  lock_fd_ = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    ADD_FAILURE() << "cannot open the Cyrus peer lock " << kLockPath;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ADD_FAILURE() << "cannot take the Cyrus peer lock: " << std::strerror(errno);
      close(std::exchange(lock_fd_, -1));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the Cyrus peer lock " << kLockPath << " was not free within "
                    << kLockWait.count() << " s; the last holder noted in it: " << lock_holder();
      close(std::exchange(lock_fd_, -1));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string holder = "pid " + std::to_string(getpid()) + ", " +
                               (test ? std::string(test->test_suite_name()) + "." + test->name()
                                     : std::string("no test")) + "\n";
    const bool noted = ftruncate(lock_fd_, 0) == 0 &&
                       pwrite(lock_fd_, holder.data(), holder.size(), 0) == static_cast<ssize_t>(holder.size());
    (void)noted;  // without it only the report of a later waiter lacks the name
  }
  // The server runs as the cyrus user, which must be able to reach its folder.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  std::filesystem::path extra;
  if (!extra_config.empty()) {
    extra = dir_ / "extra-imapd.conf";
    std::ofstream out(extra);
    for (const std::string& line : extra_config) out << line << "\n";
    out.close();
    std::filesystem::permissions(extra, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::others_read);
  }
  // A port chosen free may be taken by another program before the server binds it; the
  // start script then fails, and the next attempt, in a folder of its own, takes others.
  std::string reports;
  for (int attempt = 1; attempt <= 3 && !started_; ++attempt) {
    server_dir_ = dir_ / ("cyrus" + std::to_string(attempt));
    std::tie(https_port_, http_port_) = two_free_ports();
    if (https_port_ == 0 || http_port_ == 0) {
      reports += "\nattempt " + std::to_string(attempt) + ": no free ports on 127.0.0.1";
      continue;
    }
    std::vector<std::string> args = {"start", server_dir_.string(), std::to_string(http_port_),
                                     std::to_string(https_port_), user_, password_,
                                     std::to_string(getpid())};
    if (!extra.empty()) args.push_back(extra.string());
    const ScriptResult r = run_script(args);
    started_ = r.exit_code == 0 && r.output.find("READY") != std::string::npos;
    if (!started_) {
      reports += "\nattempt " + std::to_string(attempt) + " (" + std::to_string(r.exit_code) + "): " + r.output;
      run_script({"stop", server_dir_.string()});
    }
  }
  if (!started_) ADD_FAILURE() << "Cyrus did not start:" << reports;
}

CyrusPeer::~CyrusPeer() {
  if (!server_dir_.empty()) {
    const ScriptResult r = run_script({"stop", server_dir_.string()});
    if (r.exit_code != 0) ADD_FAILURE() << "Cyrus did not stop: " << r.output;
  }
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

std::string CyrusPeer::ca_file() const { return (server_dir_ / "tls" / "ca.pem").string(); }
std::string CyrusPeer::cert_file() const { return (server_dir_ / "tls" / "cert.pem").string(); }
std::string CyrusPeer::key_file() const { return (server_dir_ / "tls" / "key.pem").string(); }

std::string CyrusPeer::https_base(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(https_port_);
}

std::string CyrusPeer::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

std::vector<std::string> CyrusPeer::resolve_entries(std::string_view host) const {
  return {std::string(host) + ":" + std::to_string(https_port_) + ":127.0.0.1"};
}

bool CyrusPeer::set_password(std::string_view password) {
  const ScriptResult r = run_script({"passwd", server_dir_.string(), user_, std::string(password)});
  if (r.exit_code != 0) {
    ADD_FAILURE() << "saslpasswd2 failed: " << r.output;
    return false;
  }
  password_ = password;
  return true;
}

bool CyrusPeer::expire_expunged() {
  const ScriptResult r = run_script({"expire", server_dir_.string()});
  if (r.exit_code != 0) ADD_FAILURE() << "cyr_expire failed: " << r.output;
  return r.exit_code == 0;
}

}  // namespace corvane::testing
