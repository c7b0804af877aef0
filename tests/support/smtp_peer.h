// A private aiosmtpd submission server on 127.0.0.1 for peer tests, and a way to read a
// message file with Python's own email parser.
//
// SmtpPeer starts tests/peers/smtp_peer.py in a temporary folder on a free port and kills
// it in the destructor, so no server outlives its test. Not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace corvane::testing {

enum class SmtpPeerMode {
  kStartTls,  // STARTTLS required before AUTH and MAIL; AUTH required
  kTls,       // implicit TLS; AUTH required
  kPlain,     // no STARTTLS offered; AUTH required
  kOpen,      // no STARTTLS, no AUTH: a sink for servers that relay mail
};

class SmtpPeer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit SmtpPeer(SmtpPeerMode mode);
  // A second server with the certificates (and so the CA) of `other`, for a client that
  // trusts one CA file.
  SmtpPeer(SmtpPeerMode mode, const SmtpPeer& other);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  std::string user() const { return "sender@example.org"; }
  std::string password() const { return "s3cret-smtp-pass"; }
  // The test CA that signed the certificate for "localhost" and 127.0.0.1 (kStartTls, kTls).
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  // Every message received so far, oldest first: objects with "mail_from", "rcpt_tos",
  // "data", "tls" and "login".
  std::vector<nlohmann::json> received() const;
  // Connections the server accepted so far.
  int connection_count() const;
  // The next `count` messages are refused with a temporary failure (451) after DATA.
  void refuse_next(int count);
  // Every DATA is answered only after `seconds` (0: at once again).
  void hold_data(double seconds);
  // Every DATA waits unanswered until hold_data is called again.
  void hold_data_forever();
  // The DATA commands with these numbers in this server's run (1 is the first) are refused
  // with 451.
  void refuse_data(const std::vector<int>& numbers);
  // How many DATA commands have begun so far.
  int data_count() const;
  // Waits (on the server's folder, with a hang guard) until `count` DATA commands have
  // begun; false when they did not come.
  bool wait_for_data(int count) const;

 private:
  void start(SmtpPeerMode mode);
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// Runs tests/peers/parse_built_mail.py on `message` (written to a temporary file) and returns
// its JSON: "headers" ([name, value] pairs in order), "raw_header_names", "defects" and
// "body" (the part tree). Throws std::runtime_error when Python fails.
nlohmann::json inspect_with_python_email(const std::string& message);

}  // namespace corvane::testing
