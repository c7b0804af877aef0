// Starts tests/peers/fake_http_server.py in a private folder and stops it again: a
// scripted HTTPS/HTTP server on 127.0.0.1 with a test CA of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace corvane::testing {

class FakeHttpServer {
 public:
  FakeHttpServer();  // starts the server; fails the test (ADD_FAILURE) when it cannot
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  int untrusted_port() const { return untrusted_port_; }
  std::string ca_file() const;

  // "https://localhost:<port>" and friends.
  std::string https_base(std::string_view host = "localhost") const;
  std::string http_base(std::string_view host = "localhost") const;

  // Replaces the script (routes and their answers) and clears the request log.
  void set_routes(const nlohmann::json& routes);
  // Every request logged so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  // Requests whose path (without query) equals `path`.
  std::vector<nlohmann::json> requests_to(std::string_view path) const;
  // Lets answers scripted with "hold_until": name go.
  void release(std::string_view name);
  // Waits until at least `count` requests to `path` have been logged (bounded; false
  // when they did not arrive).
  bool wait_for_requests(std::string_view path, std::size_t count) const;

  // libcurl resolve entries pointing the given names at 127.0.0.1 on both ports.
  std::vector<std::string> resolve_entries(const std::vector<std::string>& hosts) const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
  int untrusted_port_ = 0;
};

}  // namespace corvane::testing
