// Starts tests/peers/fake_imap_server.py (a scripted IMAP server with a test CA of its
// own) in a private folder on 127.0.0.1 and kills it when the object goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class FakeImapServer {
 public:
  // `mode` as the script's usage says (tls, starttls, basic, silent, mute, starttls-no, ...).
  // The certificate names localhost and 127.0.0.1, or only the DNS name `cert_name` when
  // one is given.
  explicit FakeImapServer(const std::string& mode, const std::string& cert_name = "");

  int port() const { return port_; }
  std::string ca_file() const { return (dir_ / "ca.crt").string(); }
  // Every line clients sent so far, oldest first, as "<connection> <line>"; literal data
  // as "<connection> LITERAL <n> <hex>".
  std::vector<std::string> commands() const;
  // Waits (on the log file, with a hang guard) until `line` is among commands().
  bool wait_for_command(const std::string& line) const;
  // The same for the first line that contains `part`.
  bool wait_for_command_containing(const std::string& part) const;
  // Only the command words after the tag, e.g. "1 LOGIN", "2 UID STORE" ("<conn> <words>").
  std::vector<std::string> command_words(int words = 1) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace corvane::testing
