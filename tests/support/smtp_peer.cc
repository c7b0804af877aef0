/*
 * Runs the project's Python helper scripts as child processes for tests. The SMTP server is
 * spawned with its standard output on a pipe, and start() blocks until it prints a ready line
 * carrying its port; the pipe is then closed. From there on the two sides talk through the
 * temporary folder: the setters write small control files for the server, and the counters and
 * received() read what the server has left there. The mail parser is simpler: one run, its whole
 * output read as JSON, its exit status checked.
 */
#include "support/smtp_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/file_watch.h"
#include "support/process.h"

namespace corvane::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which has aiosmtpd

std::string peers_dir() { return CORVANE_TEST_PEERS_DIR; }

// Starts argv with its standard output on a pipe; returns the pid and the read end.
std::pair<int, int> spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");  // no later child holds it
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) setpgid(pid, pid);  // also here: no signal may reach it before the child did it
  if (pid == 0) {
    setpgid(0, 0);  // a group of its own, so that stop_process() reaches all of it
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    // execv() wants pointers to mutable chars, hence the cast. The pointers stay valid because
    // args lives until the process image is replaced.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers copied
    // from the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must give up its copy of the write end, or reading the pipe would never reach end
  // of file after the child exits.
  close(fds[1]);
  return {pid, fds[0]};
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

// Gives back what it has when the stream ends before a newline. A child that could not be executed
// therefore yields an empty line, which start() reports as a failed start.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

}  // namespace

SmtpPeer::SmtpPeer(SmtpPeerMode mode) { start(mode); }

SmtpPeer::SmtpPeer(SmtpPeerMode mode, const SmtpPeer& other) {
  // Copied before start(), so that the files are in the folder when the server begins to run.
  for (const char* name : {"ca.pem", "server.pem", "server.key"}) {
    std::filesystem::copy_file(other.dir_.path() / name, dir_.path() / name);
  }
  start(mode);
}

void SmtpPeer::start(SmtpPeerMode mode) {
  auto [pid, out] = spawn({kPython, peers_dir() + "/smtp_peer.py", dir_.path().string(),
                           mode == SmtpPeerMode::kStartTls ? "starttls"
                           : mode == SmtpPeerMode::kTls    ? "tls"
                           : mode == SmtpPeerMode::kOpen   ? "open"
                                                           : "plain", user(),
                           password()});
  pid_ = pid;
  const std::string line = read_line(out);
  close(out);
  if (line.rfind("READY ", 0) != 0) {
    throw std::runtime_error("smtp peer did not start: " + line);
  }
  // Skips the six characters of "READY ": the line "READY 2525" gives port 2525.
  port_ = std::stoi(line.substr(6));
}

SmtpPeer::~SmtpPeer() {
  if (pid_ > 0) stop_process(pid_, "smtp_peer.py", SIGTERM);
}

std::vector<nlohmann::json> SmtpPeer::received() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // Both ends of the name are checked, so a name such as received-1.json.tmp, whose extension is
    // .tmp, is left out.
    if (name.rfind("received-", 0) == 0 && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order; sorting the paths as text makes the result follow
  // the file names.
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    out.push_back(nlohmann::json::parse(in));
  }
  return out;
}

int SmtpPeer::connection_count() const {
  // A file that does not exist yet leaves the stream failed, so the loop ends at once and the
  // count is 0.
  std::ifstream in(dir_.path() / "connections");
  int count = 0;
  std::string line;
  while (std::getline(in, line)) ++count;
  return count;
}

namespace {
// Writes beside the target and renames over it, so that a reader finds either the old value or the
// whole new one. The inner block closes the stream, and so flushes it, before the rename.
void write_control(const std::filesystem::path& path, const std::string& value) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp);
    out << value;
  }
  std::filesystem::rename(tmp, path);
}
}  // namespace

void SmtpPeer::refuse_next(int count) { write_control(dir_.path() / "refuse", std::to_string(count)); }

void SmtpPeer::hold_data(double seconds) {
  write_control(dir_.path() / "hold", std::to_string(seconds));
}

void SmtpPeer::hold_data_forever() { write_control(dir_.path() / "hold", "forever"); }

void SmtpPeer::refuse_data(const std::vector<int>& numbers) {
  std::string text;
  // One number per line: {1, 3} becomes "1\n3\n". An empty list replaces the file with an empty
  // one.
  for (int n : numbers) text += std::to_string(n) + "\n";
  write_control(dir_.path() / "refuse-data", text);
}

int SmtpPeer::data_count() const {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("data-", 0) == 0) ++count;
  }
  return count;
}

bool SmtpPeer::wait_for_data(int count) const {
  return wait_until({dir_.path()}, [&] { return data_count() >= count; });
}

nlohmann::json inspect_with_python_email(const std::string& message) {
  TempDir dir;
  const auto file = dir / "message.eml";
  {
    std::ofstream outf(file, std::ios::binary);
    outf << message;
  }
  auto [pid, out] = spawn({kPython, peers_dir() + "/parse_built_mail.py", file.string()});
  // Read to the end before waiting: a child whose output exceeds the pipe's buffer would block in
  // its write and never exit.
  const std::string text = read_all(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("parse_built_mail.py failed");
  }
  return nlohmann::json::parse(text);
}

}  // namespace corvane::testing
