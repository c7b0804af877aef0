/*
 * Runs a calendar and contacts server for the lifetime of one object and sends it requests through
 * the curl program. The constructor starts the server by script, then reads the password found in
 * the private folder. Requests use that password, the chosen port and the folder's CA file, and
 * the destructor has the script stop the server.
 */
#include "support/radicale_peer.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace corvane::testing {
namespace {

const std::string kScript = std::string(CORVANE_TEST_PEERS_DIR) + "/radicale.sh";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RadicalePeer::RadicalePeer(bool https)
    : dir_(std::filesystem::canonical(temp_.path())), https_(https) {
  std::string last_error;
  // Each attempt asks for a new port, so a start that failed because another process took the
  // first one can succeed on the next.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = free_local_port();
    ProgramOutput out = run_program({"bash", kScript, "start", dir_.string(),
                                     std::to_string(port_), https ? "https" : "http"});
    if (out.exit_code == 0) {
      running_ = true;
    } else {
      last_error = out.err + read_file(dir_ / "radicale.log");
      // Clears up before the folder is used again. It has to happen here because a constructor
      // that throws never gets its destructor run.
      run_program({"bash", kScript, "stop", dir_.string()});
    }
  }
  if (!running_) throw std::runtime_error("radicale did not start: " + last_error);
  password_ = read_file(dir_ / "password");
  // A line end left on the password would become part of curl's "-u" argument and the login would
  // fail.
  while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) {
    password_.pop_back();
  }
}

RadicalePeer::~RadicalePeer() {
  if (!running_) return;
  // What the stop script reports (a server that had to be killed) goes to the test's output.
  const ProgramOutput out = run_program({"bash", kScript, "stop", dir_.string()});
  if (!out.err.empty()) std::fprintf(stderr, "%s", out.err.c_str());
}

std::string RadicalePeer::base() const {
  return std::string(https_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

// The body, headers and answer pass through files with fixed names in the folder, so calls on one
// peer must not overlap.
int RadicalePeer::curl(const std::string& method, const std::string& url, const std::string& data,
                       std::string* body, const std::vector<std::string>& extra_headers,
                       std::string* headers) const {
  const std::filesystem::path data_file = dir_ / "curl-body";
  const std::filesystem::path head_file = dir_ / "curl-headers";
  {
    // The inner block closes the stream, so the data is written out before curl opens the file.
    std::ofstream out(data_file, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::vector<std::string> argv = {"curl", "-s", "--cacert", ca_file(), "-u",
                                   "alice:" + password_, "-X", method, "-D", head_file.string(),
                                   "-o", (dir_ / "curl-out").string(), "-w", "%{http_code}"};
  if (!data.empty()) {
    argv.push_back("--data-binary");
    argv.push_back("@" + data_file.string());
  }
  for (const std::string& h : extra_headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(url);
  ProgramOutput out = run_program(argv);
  if (body) *body = read_file(dir_ / "curl-out");
  if (headers) *headers = read_file(head_file);
  // Without an HTTP answer curl prints 000, which becomes 0 here.
  return std::atoi(out.out.c_str());
}

}  // namespace corvane::testing
