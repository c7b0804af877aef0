// A message move interrupted by SIGKILL between the local change and the server's answer,
// several times over, through the program's line transport against dovecot. A relay
// between the program and dovecot stops at the UID MOVE, either before the server sees it
// or after (with the answer held back), and the test kills the program there. After each
// restart and one synchronisation every message must exist exactly once, in the folder the
// server has it in, with the server's flags.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/dovecot_peer.h"
#include "support/file_watch.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "net/imap/session.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;
namespace fs = std::filesystem;

std::string message(int i) {
  return "From: s@example.org\r\nTo: me@example.org\r\nSubject: mail " + std::to_string(i) +
         "\r\nMessage-ID: <m" + std::to_string(i) + "@example.org>\r\nDate: Mon, 0" +
         std::to_string(i) + " Jan 2024 10:00:00 +0000\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

void append(const testing::DovecotPeer& peer, int count) {
  auto params = net::imap::imap_params({"x", "localhost", static_cast<std::uint16_t>(peer.tls_port()),
                                         "tls", peer.user(), "me@example.org"});
  ASSERT_TRUE(params.ok());
  auto s = net::imap::imap_connect(*params, {nullptr, peer.ca_file().string()});
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(net::imap::imap_login(*s, peer.user(), peer.password()).ok());
  for (int i = 1; i <= count; ++i) {
    // Every other message flagged, every third read: flags that must survive the moves.
    std::string flags = std::string(i % 2 ? "\\Flagged" : "") + (i % 3 ? "" : " \\Seen");
    auto r = net::imap::imap_command_parts(
        *s, {{"APPEND INBOX (" + flags + ") ", false}, {message(i), true}});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
}

struct Place {
  std::string folder;
  bool read = false;
  bool flagged = false;
  bool operator==(const Place&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Place& p) {
  return os << p.folder << (p.read ? " read" : "") << (p.flagged ? " flagged" : "");
}

// Message-ID -> where the server has the message.
std::map<std::string, Place> server_places(const testing::DovecotPeer& peer) {
  std::map<std::string, Place> out;
  std::istringstream in(peer.doveadm(
      {"fetch", "-u", peer.user(), "mailbox flags hdr.message-id", "ALL"}));
  Place current;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("mailbox: ", 0) == 0) {
      current = Place{line.substr(9)};
    } else if (line.rfind("flags: ", 0) == 0) {
      current.read = line.find("\\Seen") != std::string::npos;
      current.flagged = line.find("\\Flagged") != std::string::npos;
    } else if (line.rfind("hdr.message-id: ", 0) == 0) {
      std::string id = line.substr(16);
      while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
      EXPECT_EQ(out.count(id), 0u) << id << " twice on the server";
      out[id] = current;
    }
  }
  return out;
}

bool wait_for_file(const fs::path& path) {
  return testing::wait_until({path.parent_path()}, [&] { return fs::exists(path); });
}

class StdioMoveKill : public ::testing::Test {
 protected:
  StdioMoveKill() {
    dovecot_.doveadm({"mailbox", "create", "-u", dovecot_.user(), "Archive"});
    append(dovecot_, 6);
    proxy_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(CORVANE_TEST_PEERS_DIR) + "/imap_hold_proxy.py",
        state_.path().string(), std::to_string(dovecot_.tls_port()),
        (dovecot_.dir() / "server.crt").string(), (dovecot_.dir() / "server.key").string(),
        dovecot_.ca_file().string()});
    proxy_port_ = std::stoi(proxy_->read_line());
  }

  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(
        home_.path(), std::vector<std::string>{"--stdio"},
        testing::EnvChanges{{"SSL_CERT_FILE", dovecot_.ca_file().string()},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    EXPECT_EQ(program->next_line()["shell"], "window-opened");
    return program;
  }

  // Message-ID -> where the program has it, over every folder of the account; a message
  // shown twice fails the test.
  std::map<std::string, Place> local_places(Program& program) {
    std::map<std::string, Place> out;
    json folders = program.call(next_id_++, "main", "list_folders", {{"accountId", account_}});
    EXPECT_TRUE(folders.contains("ok")) << folders.dump();
    for (const json& f : folders["ok"]) {
      json list = program.call(next_id_++, "main", "list_messages",
                               {{"folderId", f["id"]}, {"unifiedInbox", false}, {"limit", 500}});
      EXPECT_TRUE(list.contains("ok")) << list.dump();
      for (const json& m : list["ok"]) {
        const std::string id = m["messageIdHeader"];
        EXPECT_EQ(out.count(id), 0u) << id << " twice in the program";
        out[id] = Place{f["remoteId"].get<std::string>(), m["isRead"].get<bool>(), m["isFlagged"].get<bool>()};
      }
    }
    return out;
  }

  std::string folder_id(Program& program, const std::string& name) {
    json folders = program.call(next_id_++, "main", "list_folders", {{"accountId", account_}});
    for (const json& f : folders["ok"]) {
      if (f["remoteId"] == name) return f["id"];
    }
    ADD_FAILURE() << "no folder " << name << " in " << folders.dump();
    return "";
  }

  testing::DovecotPeer dovecot_;
  testing::TempDir state_;
  testing::TempDir home_;
  std::unique_ptr<testing::ChildProcess> proxy_;
  int proxy_port_ = 0;
  std::string account_;
  int next_id_ = 1;
};

TEST_F(StdioMoveKill, EachMessageEndsOnceWhereTheServerHasItWithItsFlags) {
  {
    std::unique_ptr<Program> program = start();
    json input = {{"kind", "imap_smtp"},       {"displayName", "Work"},
                  {"email", "me@example.org"}, {"username", dovecot_.user()},
                  {"password", dovecot_.password()}, {"imapHost", "127.0.0.1"},
                  {"imapPort", proxy_port_}};
    std::vector<json> seen;
    json added = program->call(next_id_++, "main", "add_account", {{"input", input}}, &seen);
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    account_ = added["ok"]["id"];
    // The first synchronisation runs by itself; a manual one afterwards waits for it.
    json synced = program->call(next_id_++, "main", "sync_account", {{"accountId", account_}});
    ASSERT_TRUE(synced.contains("ok")) << synced.dump();
    ASSERT_EQ(local_places(*program), server_places(dovecot_));
  }

  // Each round moves the newest inbox message to the archive; the program dies before or
  // after the server saw the move.
  const char* modes[] = {"before", "after", "before", "after", "after"};
  int round = 0;
  for (const char* mode : modes) {
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", killed " + mode +
                 " the server saw the move");
    std::unique_ptr<Program> program = start();
    const std::string target_id = folder_id(*program, "Archive");
    json list = program->call(next_id_++, "main", "list_messages",
                              {{"folderId", folder_id(*program, "INBOX")}, {"unifiedInbox", false}});
    ASSERT_TRUE(list.contains("ok") && !list["ok"].empty()) << list.dump();
    const std::string message_id = list["ok"][0]["id"];

    std::ofstream(state_.path() / "mode") << mode;
    program->send({{"id", next_id_++}, {"window", "main"}, {"cmd", "move_message_to_folder"},
                   {"args", {{"messageId", message_id}, {"targetFolderId", target_id}}}});
    ASSERT_TRUE(wait_for_file(state_.path() / "held"));
    program->kill_now();
    program.reset();
    fs::remove(state_.path() / "mode");
    fs::remove(state_.path() / "held");

    program = start();
    json synced = program->call(next_id_++, "main", "sync_account", {{"accountId", account_}});
    ASSERT_TRUE(synced.contains("ok")) << synced.dump();
    std::map<std::string, Place> server = server_places(dovecot_);
    EXPECT_EQ(server.size(), 6u);
    EXPECT_EQ(local_places(*program), server);
    ++round;
  }
}

}  // namespace
}  // namespace corvane::app
