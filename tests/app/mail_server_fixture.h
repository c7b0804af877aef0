// A running application with one IMAP account on a private dovecot: the account row and
// its vault password, local folder and message rows that mirror the server's, and readers
// of the server's state through doveadm. Write-backs run detached, so the readers wait
// (bounded) for the server to show a change.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "event_log.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "support/dovecot_peer.h"
#include "support/temp_dir.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"

namespace corvane::testing {

inline app::SetupServices services_trusting(const DovecotPeer& peer,
                                            runtime::Clock* clock = nullptr) {
  app::SetupServices services;
  services.imap_extra_ca_file = peer.ca_file().string();
  services.clock = clock;
  return services;
}

class MailServerFixture {
 public:
  // `clock`: the application's clock (the system clock when null); it must outlive the
  // fixture.
  explicit MailServerFixture(DovecotOptions options = {}, runtime::Clock* clock = nullptr)
      : peer_(std::move(options)), clock_(clock),
        fx_(std::make_unique<AppFixture>(data_.path(), services_trusting(peer_, clock))) {
    fx_->shell().set_observer(&events_);
    fx_->exec("INSERT INTO accounts (id, kind, display_name, email, imap_host, imap_port, "
             "imap_tls, username) VALUES ('" + std::string(kAccount) + "', 'imap_smtp', 'n', "
             "'someone@example.org', 'localhost', " + std::to_string(peer_.tls_port()) +
             ", 'tls', '" + peer_.user() + "')");
    if (!storage::vault_set_secret(*fx_->state().vault, kAccount, peer_.password()).ok()) {
      std::abort();
    }
  }

  // Ends the application and starts it again on the same data directory (a restart).
  void restart() {
    fx_.reset();
    fx_ = std::make_unique<AppFixture>(data_.path(), services_trusting(peer_, clock_));
    fx_->shell().set_observer(&events_);
  }

  static constexpr const char* kAccount = "acc-imap";

  DovecotPeer& peer() { return peer_; }
  AppFixture& app() { return *fx_; }
  EventLog& events() { return events_; }

  app::CommandAnswer call(const std::string& command, const nlohmann::json& args,
                          const std::string& label = "main") {
    return fx_->call(label, command, args);
  }

  // A local folder row for a server mailbox.
  void add_folder(const std::string& id, const std::string& remote_id,
                  const std::string& special_use = "custom",
                  const std::string& account = kAccount) {
    fx_->exec("INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES ('" +
             id + "', '" + account + "', '" + remote_id + "', '" + remote_id + "', '" +
             special_use + "')");
  }
  void add_message(const std::string& id, const std::string& folder_id, const std::string& uid,
                   const std::string& message_id_header = "",
                   const std::string& account = kAccount) {
    fx_->exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, message_id_header, "
             "received_at_utc) VALUES ('" + id + "', '" + account + "', '" + folder_id + "', '" +
             uid + "', '" + message_id_header + "', '2026-01-01T00:00:00Z')");
  }
  void put_setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage::put_setting(*fx_->state().db, key, value).ok());
  }
  void set_offline(bool offline) {
    put_setting("app_settings",
                std::string(R"({"language":"en","theme":"light","accent":"corvane",)"
                            R"("blockRemoteImages":true,"syncIntervalSecs":20,)"
                            R"("minimizeToTray":true,"desktopNotifications":true,"offlineMode":)") +
                    (offline ? "true" : "false") + "}");
  }

  // The first column of every row of `sql`.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    Status s = fx_->state().db->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare(sql));
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) break;
        out.emplace_back(stmt.column_text(0));
      }
      return ok_status();
    });
    EXPECT_TRUE(s.ok()) << s.error().text() << " in " << sql;
    return out;
  }
  std::string one(const std::string& sql) {
    auto rows = column(sql);
    return rows.empty() ? "<none>" : rows.front();
  }

  // Appends a message through a connection of its own; returns its UID.
  std::string append(const std::string& mailbox, const std::string& message,
                     const std::string& flags = "") {
    auto session = login();
    std::string command = "APPEND \"" + mailbox + "\" " + (flags.empty() ? "" : "(" + flags + ") ");
    auto r = net::imap::imap_command_parts(*session, {{command, false}, {message, true}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    // "[APPENDUID <validity> <uid>]"
    const std::string& done = r->completion;
    const auto at = done.find("APPENDUID ");
    EXPECT_NE(at, std::string::npos) << done;
    std::istringstream words(done.substr(at + 10));
    std::string validity, uid;
    words >> validity >> uid;
    if (!uid.empty() && uid.back() == ']') uid.pop_back();
    return uid;
  }
  std::unique_ptr<net::imap::ImapSession> login() {
    net::imap::ImapParams params{"localhost", static_cast<std::uint16_t>(peer_.tls_port()),
                                  "tls", peer_.user()};
    auto s = net::imap::imap_connect(params, {nullptr, peer_.ca_file().string()});
    EXPECT_TRUE(s.ok());
    auto session = std::make_unique<net::imap::ImapSession>(std::move(*s));
    EXPECT_TRUE(net::imap::imap_login(*session, params.login, peer_.password()).ok());
    ++own_logins_;
    return session;
  }
  std::string uid_validity(const std::string& mailbox) {
    auto session = login();
    auto info = net::imap::imap_select(*session, mailbox);
    EXPECT_TRUE(info.ok() && info->uid_validity);
    return std::to_string(info->uid_validity.value_or(0));
  }
  void create_mailbox(const std::string& name) {
    peer_.doveadm({"mailbox", "create", "-u", peer_.user(), name});
  }

  // "uid flags" lines of the mailbox, one per message, in UID order.
  std::vector<std::string> server_messages(const std::string& mailbox) {
    std::vector<std::string> out;
    std::istringstream in(peer_.doveadm(
        {"-f", "tab", "fetch", "-u", peer_.user(), "uid flags", "mailbox", mailbox, "ALL"}));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  // Waits until `done` holds (the server's state, read through doveadm, which tells no one
  // when it changes: looked at again in short steps) or a hang guard of a minute passed;
  // returns whether it held.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // Logins this fixture made itself (append, uid_validity, ...), for counts of the program's.
  int own_logins() const { return own_logins_; }

 private:
  DovecotPeer peer_;
  runtime::Clock* clock_ = nullptr;
  TempDir data_;  // kept over restarts; before the application that uses it goes
  std::unique_ptr<AppFixture> fx_;
  EventLog events_;
  int own_logins_ = 0;
};

// For as long as it lives, the fixture's account points at a listener of its own that
// takes connections in but never answers, and the pool holds no session of it: whatever
// the program does meanwhile, connections() counts each connection it opened, as the
// kernel saw it (a server's log says so only a moment later). A step that does connect
// waits for a greeting that never comes and fails on its time limit.
class NoServerFor {
 public:
  explicit NoServerFor(MailServerFixture& srv) : srv_(srv) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    srv_.app().state().imap_pool->clear_imap_pool();
    srv_.app().exec("UPDATE accounts SET imap_port = " + std::to_string(ntohs(a.sin_port)) +
                    " WHERE id = '" + MailServerFixture::kAccount + "'");
  }
  ~NoServerFor() {
    srv_.app().exec("UPDATE accounts SET imap_port = " + std::to_string(srv_.peer().tls_port()) +
                    " WHERE id = '" + MailServerFixture::kAccount + "'");
    for (int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  NoServerFor(const NoServerFor&) = delete;
  NoServerFor& operator=(const NoServerFor&) = delete;

  int connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return static_cast<int>(taken_.size());
  }

 private:
  MailServerFixture& srv_;
  int fd_ = -1;
  std::vector<int> taken_;
};

}  // namespace corvane::testing
