/*
 * Runs a Python HTTP server as a child process and talks to it through files in a private folder.
 * The child's first output line, read from a pipe, tells the ports, and the pipe is then closed.
 * After that set_routes() replaces the file of scripted answers, and requests() parses the log
 * that the path filter and the wait build on. A failed start is reported to the test without
 * throwing.
 */
#include "support/fake_http_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_watch.h"
#include "support/process.h"

extern char** environ;

namespace corvane::testing {

FakeHttpServer::FakeHttpServer() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {  // no later child holds it
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // A group of its own, so that stop_process() reaches all of it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const std::string script = std::string(CORVANE_TEST_PEERS_DIR) + "/fake_http_server.py";
  const std::string state = dir_.path().string();
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(state.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "python3", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of the write end still open, fgets() below would never see the end of the pipe
  // if the child died before its first line, and would hang.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start python3";
    return;
  }
  // Kept before the ports are read, so that the destructor also stops a server whose first line
  // was wrong.
  pid_ = pid;
  FILE* out = fdopen(pipe_fds[0], "r");
  char line[256] = {0};
  // All three numbers must be there: "READY 5001 5002 5003" gives HTTPS 5001, HTTP 5002 and
  // untrusted 5003, while a line with two is a failed start.
  if (out == nullptr || fgets(line, sizeof line, out) == nullptr ||
      std::sscanf(line, "READY %d %d %d", &https_port_, &http_port_, &untrusted_port_) != 3) {
    ADD_FAILURE() << "fake HTTP server did not start: " << line;
  }
  if (out != nullptr) fclose(out);
}

FakeHttpServer::~FakeHttpServer() {
  if (pid_ > 0) stop_process(pid_, "fake_http_server.py", SIGTERM);
}

std::string FakeHttpServer::ca_file() const { return (dir_ / "ca.pem").string(); }

std::string FakeHttpServer::https_base(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(https_port_);
}
std::string FakeHttpServer::http_base(std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(http_port_);
}

void FakeHttpServer::set_routes(const nlohmann::json& routes) {
  // The log goes before the new routes are in place, as removing it afterwards could lose requests
  // already made under them. A log that does not exist yet is no error.
  std::filesystem::remove(dir_ / "requests.jsonl");
  const auto tmp = dir_ / "routes.json.tmp";
  {
    // The inner block closes and so flushes the stream before the rename swaps the file in; a
    // reader finds the old script or the whole new one.
    std::ofstream f(tmp);
    f << nlohmann::json{{"routes", routes}}.dump();
  }
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::vector<nlohmann::json> FakeHttpServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(dir_ / "requests.jsonl", std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  // Only whole lines: the server may be in the middle of writing the last one.
  const std::string all = text.str();
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (nl > at) out.push_back(nlohmann::json::parse(all.substr(at, nl - at)));
  }
  return out;
}

std::vector<nlohmann::json> FakeHttpServer::requests_to(std::string_view path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    // A request logged as "/a?x=1" is compared as "/a", so a `path` given with a query matches
    // nothing.
    const std::string p = r["path"].get<std::string>();
    if (p.substr(0, p.find('?')) == path) out.push_back(r);
  }
  return out;
}

void FakeHttpServer::release(std::string_view name) {
  std::ofstream f(dir_ / std::string(name));
}

bool FakeHttpServer::wait_for_requests(std::string_view path, std::size_t count) const {
  // The server appends to requests.jsonl in this folder: each write wakes the check.
  return wait_until({dir_.path()}, [&] { return requests_to(path).size() >= count; });
}

std::vector<std::string> FakeHttpServer::resolve_entries(const std::vector<std::string>& hosts) const {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    // A resolve entry holds for one host and port pair, so two hosts give six entries.
    for (int port : {https_port_, http_port_, untrusted_port_}) {
      out.push_back(h + ":" + std::to_string(port) + ":127.0.0.1");
    }
  }
  return out;
}

}  // namespace corvane::testing
