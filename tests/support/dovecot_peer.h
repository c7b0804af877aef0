// A private dovecot IMAP server on 127.0.0.1 for peer tests.
//
// The constructor lays out a temporary folder (test CA and server certificate for
// "localhost" and 127.0.0.1, a passwd-file user, Maildir storage, the configuration and the
// runtime folders), starts dovecot there on two free ports (implicit TLS and STARTTLS) and
// returns once both accept connections. The destructor stops it by the pid in its base_dir
// and kills whatever is still working in the folder, so no dovecot process outlives the
// test, whether it passed or failed. Requires root (dovecot's master) and dovecot-imapd.
//
// Not thread-safe; one object per test or per test suite.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

struct DovecotOptions {
  // The namespace's hierarchy separator; empty keeps the Maildir++ default ".".
  std::string separator;
  // Messages larger than this (dovecot's size syntax, e.g. "20k") are refused with
  // "NO [LIMIT]", as a quota would; empty: no limit.
  std::string max_mail_size;
};

class DovecotPeer {
 public:
  // Throws std::runtime_error with dovecot's own words when the server cannot start.
  explicit DovecotPeer(DovecotOptions options = {});
  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  int tls_port() const { return tls_port_; }       // implicit TLS
  int starttls_port() const { return starttls_port_; }  // plain, STARTTLS before LOGIN
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The CA that signed the server certificate (PEM).
  std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
  const std::filesystem::path& dir() const { return dir_; }
  // The user's Maildir (INBOX's cur/new/tmp live directly in it).
  std::filesystem::path maildir() const { return dir_ / "mail" / user_ / "Maildir"; }
  std::filesystem::path config_file() const { return dir_ / "dovecot.conf"; }

  // Runs `doveadm -c <config> <args...>` and returns its standard output; throws with its
  // error output when doveadm fails.
  std::string doveadm(const std::vector<std::string>& args) const;
  // The whole server log so far.
  std::string log() const;
  // Number of successful IMAP logins and of closed mail sessions in the log so far.
  int login_count() const;
  int disconnect_count() const;
  // Dovecot writes a line a moment after what it tells of, so a count read at once may be
  // behind: these wait (on the log file, with a hang guard) until the log holds at least
  // `count` logins, or closed mail sessions; false when it did not come to that.
  bool wait_for_logins(int count) const;
  bool wait_for_disconnects(int count) const;

  // Stops the server now (the destructor does it otherwise); idempotent.
  void stop();
  // Pids of processes still working inside the folder (empty after stop()).
  std::vector<int> processes_left() const;

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  int tls_port_ = 0;
  int starttls_port_ = 0;
  std::string user_;
  std::string password_;
  bool running_ = false;
};

}  // namespace corvane::testing
