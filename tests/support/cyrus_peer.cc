#include "support/cyrus_peer.h"

#include <fstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

CyrusPeer::CyrusPeer(std::string user, std::string password, std::vector<std::string> extra_config)
    : user_(std::move(user)), password_(std::move(password)) {
  // Two Cyrus servers started at once on this host disturb each other (refused and stalled
  // connections), so test programs run in parallel take turns: the lock is held until
  // the server is stopped, and the kernel drops it when a process dies.
  lock_fd_ = open("/tmp/corvane-cyrus-peer.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot take the Cyrus peer lock";
    return;
  }
  // The server runs as the cyrus user, which must be able to reach its folder.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  std::tie(https_port_, http_port_) = two_free_ports();
  if (https_port_ == 0 || http_port_ == 0) {
    ADD_FAILURE() << "no free ports on 127.0.0.1";
    return;
  }
  std::vector<std::string> args = {"start", (dir_ / "cyrus").string(), std::to_string(http_port_),
                                   std::to_string(https_port_), user_, password_,
                                   std::to_string(getpid())};
  if (!extra_config.empty()) {
    const std::filesystem::path extra = dir_ / "extra-imapd.conf";
    std::ofstream out(extra);
    for (const std::string& line : extra_config) out << line << "\n";
    out.close();
    std::filesystem::permissions(extra, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::others_read);
    args.push_back(extra.string());
  }
  const ScriptResult r = run_script(args);
  started_ = r.exit_code == 0 && r.output.find("READY") != std::string::npos;
  if (!started_) ADD_FAILURE() << "Cyrus did not start (" << r.exit_code << "): " << r.output;
}

CyrusPeer::~CyrusPeer() {
  const ScriptResult r = run_script({"stop", (dir_ / "cyrus").string()});
  if (r.exit_code != 0) ADD_FAILURE() << "Cyrus did not stop: " << r.output;
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

std::string CyrusPeer::ca_file() const { return (dir_ / "cyrus" / "tls" / "ca.pem").string(); }

std::string CyrusPeer::https_base(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(https_port_);
}

std::string CyrusPeer::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

std::vector<std::string> CyrusPeer::resolve_entries(std::string_view host) const {
  return {std::string(host) + ":" + std::to_string(https_port_) + ":127.0.0.1"};
}

bool CyrusPeer::set_password(std::string_view password) {
  const ScriptResult r = run_script({"passwd", (dir_ / "cyrus").string(), user_, std::string(password)});
  if (r.exit_code != 0) {
    ADD_FAILURE() << "saslpasswd2 failed: " << r.output;
    return false;
  }
  password_ = password;
  return true;
}

bool CyrusPeer::expire_expunged() {
  const ScriptResult r = run_script({"expire", (dir_ / "cyrus").string()});
  if (r.exit_code != 0) ADD_FAILURE() << "cyr_expire failed: " << r.output;
  return r.exit_code == 0;
}

}  // namespace corvane::testing
