// Starts tests/peers/radicale.sh in a private folder and stops it again: a radicale
// CalDAV/CardDAV server on 127.0.0.1 (HTTPS with a test CA, or plain HTTP for the
// program's own line transport, which trusts no test CA) with the user "alice", the
// calendar /alice/cal/ and the address book /alice/book/.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

class RadicalePeer {
 public:
  explicit RadicalePeer(bool https = true);  // throws std::runtime_error when it cannot start
  ~RadicalePeer();
  RadicalePeer(const RadicalePeer&) = delete;
  RadicalePeer& operator=(const RadicalePeer&) = delete;

  std::string base() const;  // "https://localhost:<port>" (or http)
  std::string calendar_url() const { return base() + "/alice/cal/"; }
  std::string addressbook_url() const { return base() + "/alice/book/"; }
  std::string user() const { return "alice"; }
  const std::string& password() const { return password_; }
  std::string ca_file() const { return (dir_ / "ca.crt").string(); }

  // curl with the server's CA and alice's credentials; returns the HTTP status and fills
  // `body` (and `headers`, when given) with the answer.
  int curl(const std::string& method, const std::string& url, const std::string& data,
           std::string* body = nullptr, const std::vector<std::string>& extra_headers = {},
           std::string* headers = nullptr) const;

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  bool https_;
  int port_ = 0;
  std::string password_;
  bool running_ = false;
};

}  // namespace corvane::testing
