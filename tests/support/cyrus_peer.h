// Starts a Cyrus IMAP JMAP server (tests/peers/cyrus_jmap.sh) in a private folder on free
// ports of 127.0.0.1, with a test CA of its own, and stops it again. The server has one
// user with an empty INBOX (plus Drafts, Sent and Trash). A watchdog stops the server
// when the test process dies without running the destructor.
//
// Starting takes a few seconds: share one instance per test program. Only one server runs
// on the host at a time; a second fixture waits for the first to stop, for a bounded time
// (it fails the test, naming the holder, when its turn does not come).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

class CyrusPeer {
 public:
  // Starts the server; fails the test (ADD_FAILURE) when it cannot. Check started().
  explicit CyrusPeer(std::string user = "alice", std::string password = "secret",
                     std::vector<std::string> extra_config = {});
  ~CyrusPeer();
  CyrusPeer(const CyrusPeer&) = delete;
  CyrusPeer& operator=(const CyrusPeer&) = delete;

  bool started() const { return started_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  // The CA that signed the server certificate (for localhost, 127.0.0.1, *.example.test).
  std::string ca_file() const;
  // The server's certificate and key (PEM), for a relay that stands in for the server.
  std::string cert_file() const;
  std::string key_file() const;

  // "https://<host>:<https port>" and "http://127.0.0.1:<http port>".
  std::string https_base(std::string_view host = "localhost") const;
  std::string http_base() const;
  // libcurl resolve entries pointing `host` at 127.0.0.1 on the https port.
  std::vector<std::string> resolve_entries(std::string_view host) const;

  // Changes the user's password on the server; new connections see it at once.
  bool set_password(std::string_view password);
  // Purges the expunged messages at once (cyr_expire -X 0): older states then answer
  // Email/changes with cannotCalculateChanges.
  bool expire_expunged();

 private:
  TempDir dir_;
  std::filesystem::path server_dir_;  // the server's folder in dir_ (empty: none started)
  std::string user_;
  std::string password_;
  int https_port_ = 0;
  int http_port_ = 0;
  bool started_ = false;
  int lock_fd_ = -1;
};

}  // namespace corvane::testing
