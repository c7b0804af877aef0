/*
 * Runs a dovecot server through a shell script and learns about it from the files in its folder.
 * The constructor has the script start the server, trying again on other ports, then reads the
 * user name and password from files there. Login and disconnect counts come from reading the whole
 * log again at each call, and the waits repeat those counts. A flag set by a successful start lets
 * the stop run only once.
 */
#include "support/dovecot_peer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/file_watch.h"
#include "support/process.h"

namespace corvane::testing {
namespace {

const std::string kScript = std::string(CORVANE_TEST_PEERS_DIR) + "/dovecot.sh";

// A file that cannot be opened reads as an empty string, so log() is empty and both counts are 0
// until the log exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The slash is part of the comparison so that a sibling folder does not match: with dir "/tmp/a",
// "/tmp/a/run" and "/tmp/a" itself match, "/tmp/ab" does not.
bool starts_within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() ? path.compare(0, dir.size() + 1, dir + "/") == 0
                                   : path == dir;
}

}  // namespace

// dir_ is made canonical because processes_left() compares it with link targets from /proc, which
// have symlinks resolved.
DovecotPeer::DovecotPeer(DovecotOptions options)
    : dir_(std::filesystem::canonical(temp_.path())) {
  // Ports are picked free and then handed to dovecot, so another program may take one in
  // between; a few fresh tries make that harmless.
  std::string last_error;
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
    tls_port_ = free_local_port();
    do {
      starttls_port_ = free_local_port();
    } while (starttls_port_ == tls_port_);
    std::vector<std::string> argv = {"bash", kScript, "start", dir_.string(),
                                     std::to_string(tls_port_), std::to_string(starttls_port_)};
    // The script takes these by position: with only a size limit given, the unset separator is
    // still passed, so that the limit does not land in its place.
    if (!options.separator.empty() || !options.max_mail_size.empty()) {
      argv.push_back(options.separator);
    }
    if (!options.max_mail_size.empty()) argv.push_back(options.max_mail_size);
    ProgramOutput out = run_program(argv);
    if (out.exit_code == 0) {
      running_ = true;
    } else {
      last_error = out.err;
      // Needed here because the destructor does not run when the constructor throws.
      run_program({"bash", kScript, "stop", dir_.string()});
    }
  }
  if (!running_) throw std::runtime_error("dovecot did not start: " + last_error);
  user_ = first_line(read_file(dir_ / "user"));
  password_ = first_line(read_file(dir_ / "password"));
}

DovecotPeer::~DovecotPeer() { stop(); }

void DovecotPeer::stop() {
  if (!running_) return;
  running_ = false;
  // What the stop script reports (a server that had to be killed) goes to the test's output.
  const ProgramOutput out = run_program({"bash", kScript, "stop", dir_.string()});
  if (!out.err.empty()) std::fprintf(stderr, "%s", out.err.c_str());
}

std::string DovecotPeer::doveadm(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"doveadm", "-c", config_file().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramOutput out = run_program(argv);
  if (out.exit_code != 0) throw std::runtime_error("doveadm failed: " + out.err);
  return out.out;
}

std::string DovecotPeer::log() const { return read_file(dir_ / "dovecot.log"); }

int DovecotPeer::login_count() const { return count_of(log(), "imap-login: Info: Login: "); }

// Both parts must be on one line: "imap-login: Info: Disconnected" alone does not count, as it
// lacks "imap(" with the user name.
int DovecotPeer::disconnect_count() const {
  std::istringstream lines(log());
  const std::string session = "imap(" + user_ + ")";
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(session) != std::string::npos &&
        line.find(": Info: Disconnected") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// `count` is a total since the server started: after 2 logins, wait for 3 to see the next.
bool DovecotPeer::wait_for_logins(int count) const {
  return wait_until({dir_}, [&] { return login_count() >= count; });
}

bool DovecotPeer::wait_for_disconnects(int count) const {
  return wait_until({dir_}, [&] { return disconnect_count() >= count; });
}

std::vector<int> DovecotPeer::processes_left() const {
  std::vector<int> pids;
  const std::string dir = dir_.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* link : {"cwd", "root"}) {
      // A process may exit during the scan; its links then fail to read and it is skipped.
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(entry.path() / link, link_ec);
      if (!link_ec && starts_within(target.string(), dir)) {
        pids.push_back(std::atoi(name.c_str()));
        break;
      }
    }
  }
  return pids;
}

}  // namespace corvane::testing
