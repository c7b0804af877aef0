// Synchronising through the program's line transport (build/corvane-desktop --stdio)
// against dovecot on 127.0.0.1: the first synchronisation of an added account, the
// "sync:progress" phases, runs of one account one after the other, and what the mail
// commands then show. The child trusts dovecot's test CA through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/dovecot_peer.h"
#include "support/temp_dir.h"
#include "net/imap/session.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

const std::string kBody =
    "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\nA0007 OK looks like a tagged reply\r\nend\r\n";

std::string message(int i) {
  return "From: s@example.org\r\nTo: me@example.org\r\nSubject: mail " + std::to_string(i) +
         "\r\nDate: Mon, 0" + std::to_string(i) +
         " Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + kBody;
}

void append(const testing::DovecotPeer& peer, const std::vector<std::pair<int, bool>>& mails) {
  auto params = net::imap::imap_params({"x", "localhost", static_cast<std::uint16_t>(peer.tls_port()),
                                         "tls", peer.user(), "me@example.org"});
  ASSERT_TRUE(params.ok());
  auto s = net::imap::imap_connect(*params, {nullptr, peer.ca_file().string()});
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(net::imap::imap_login(*s, peer.user(), peer.password()).ok());
  for (const auto& [i, seen] : mails) {
    auto r = net::imap::imap_command_parts(
        *s, {{"APPEND INBOX (" + std::string(seen ? "\\Seen" : "") + ") ", false}, {message(i), true}});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
}

// Lines until the answers of every id in `ids` arrived; returns all other lines in order.
std::vector<json> until_answers(Program& program, std::vector<int> ids, std::vector<json>* answers) {
  std::vector<json> others;
  while (!ids.empty()) {
    json line = program.next_line();
    if (line.is_null()) {
      ADD_FAILURE() << "no answer";
      break;
    }
    if (line.contains("id")) {
      auto it = std::find(ids.begin(), ids.end(), line["id"].get<int>());
      if (it != ids.end()) {
        ids.erase(it);
        answers->push_back(line);
        continue;
      }
    }
    others.push_back(line);
  }
  return others;
}

// The events among the lines: "sync:progress" as "<phase> <message>", others by name.
std::vector<std::string> events(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const json& l : lines) {
    if (!l.contains("event")) continue;
    if (l["event"] == "sync:progress") {
      out.push_back(l["payload"]["phase"].get<std::string>() + " " +
                    l["payload"]["message"].get<std::string>());
    } else {
      out.push_back(l["event"].get<std::string>());
    }
  }
  return out;
}

TEST(StdioSync, AddedAccountFillsAndSyncAccountReportsItsPhases) {
  testing::DovecotPeer dovecot;
  append(dovecot, {{1, false}, {2, true}, {3, false}});
  testing::TempDir home;
  Program program(home.path(), {"--stdio"},
                  {{"SSL_CERT_FILE", dovecot.ca_file().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");

  json input = {{"kind", "imap_smtp"},     {"displayName", "Work"},
                {"email", "me@example.org"}, {"username", dovecot.user()},
                {"password", dovecot.password()}, {"imapHost", "127.0.0.1"},
                {"imapPort", dovecot.tls_port()}};
  std::vector<json> seen;
  json added = program.call(1, "main", "add_account", {{"input", input}}, &seen);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"];
  // The first synchronisation runs by itself and ends with both update events.
  while (events(seen).empty() || events(seen).back() != "chat:updated") {
    json line = program.next_line();
    ASSERT_FALSE(line.is_null()) << json(events(seen)).dump();
    seen.push_back(line);
  }
  // Between its start and its end it tells each folder as it begins, counted in the
  // server's order, so the new account's user sees how far it came.
  std::vector<std::string> shape;
  std::vector<std::string> folders;
  const std::string prefix = "syncing Synchronisiere me@example.org ... Ordner ";
  for (const std::string& e : events(seen)) {
    if (e.rfind(prefix, 0) != 0) {
      shape.push_back(e);
      continue;
    }
    const std::string place = std::to_string(folders.size() + 1) + " von 6: ";
    EXPECT_EQ(e.substr(prefix.size(), place.size()), place) << e;
    folders.push_back(e.substr(std::min(e.size(), prefix.size() + place.size())));
    shape.push_back("folder");
  }
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "accounts:changed", "syncing Synchronisiere me@example.org ...", "folder",
                       "folder", "folder", "folder", "folder", "folder",
                       "done 2 neue Nachricht(en) in me@example.org", "mail:updated",
                       "chat:updated"}));
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"Archive", "Drafts", "Junk", "Posteingang", "Sent",
                                               "Trash"}));

  // A pass without news, then the mail as the commands show it; a run other than the
  // first tells no folders.
  std::vector<json> answers;
  program.send({{"id", 2}, {"window", "main"}, {"cmd", "sync_account"}, {"args", {{"accountId", id}}}});
  EXPECT_EQ(events(until_answers(program, {2}, &answers)),
            (std::vector<std::string>{"syncing Synchronisiere me@example.org ...",
                                      "done me@example.org aktuell", "mail:updated", "chat:updated"}));
  EXPECT_EQ(answers.at(0)["ok"], 0);
  json list = program.call(3, "main", "list_messages", {{"unifiedInbox", true}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  std::vector<std::string> subjects;
  for (const json& m : list["ok"]) subjects.push_back(m["subject"]);
  EXPECT_EQ(subjects, (std::vector<std::string>{"mail 3", "mail 2", "mail 1"}));
  json detail = program.call(4, "main", "get_message_detail", {{"messageId", list["ok"][0]["id"]}});
  ASSERT_TRUE(detail.contains("ok")) << detail.dump();
  EXPECT_EQ(detail["ok"]["textBody"], kBody);

  // Two calls for one account: the second run starts after the first has ended.
  append(dovecot, {{4, false}, {5, false}});
  answers.clear();
  program.send({{"id", 5}, {"window", "main"}, {"cmd", "sync_account"}, {"args", {{"accountId", id}}}});
  program.send({{"id", 6}, {"window", "main"}, {"cmd", "sync_account"}, {"args", {{"accountId", id}}}});
  std::vector<std::string> phases;
  for (const std::string& e : events(until_answers(program, {5, 6}, &answers))) {
    if (e.rfind("syncing", 0) == 0 || e.rfind("done", 0) == 0) phases.push_back(e);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"syncing Synchronisiere me@example.org ...",
                                              "done 2 neue Nachricht(en) in me@example.org",
                                              "syncing Synchronisiere me@example.org ...",
                                              "done me@example.org aktuell"}));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"].get<int>() + answers[1]["ok"].get<int>(), 2);

  // Only the main window may synchronise; all accounts add up.
  json refused = program.call(7, "compose-0123456789abcdef0123456789abcdef", "sync_account",
                              {{"accountId", id}});
  EXPECT_EQ(refused["error"], "Unzulässiger Aufruf aus einem eingeschränkten Fenster.");
  EXPECT_EQ(program.call(8, "main", "sync_account", {{"accountId", "nobody"}})["ok"], 0);
  EXPECT_EQ(program.call(9, "main", "sync_all_accounts", json::object())["ok"], 0);
  program.close_input();
}

// With the timer-driven synchronisation on (as users run the program), a pass 2 s after
// start synchronises the account as well: its run and the first synchronisation of the
// added account follow each other, and between them they find the two new messages once.
TEST(StdioSync, TheSchedulerSynchronisesAddedAccountsByItself) {
  testing::DovecotPeer dovecot;
  append(dovecot, {{1, false}, {2, false}});
  testing::TempDir home;
  Program program(home.path(), {"--stdio"},
                  {{"SSL_CERT_FILE", dovecot.ca_file().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"CORVANE_SYNC_SCHEDULER", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  json input = {{"kind", "imap_smtp"},     {"displayName", "Work"},
                {"email", "me@example.org"}, {"username", dovecot.user()},
                {"password", dovecot.password()}, {"imapHost", "127.0.0.1"},
                {"imapPort", dovecot.tls_port()}};
  std::vector<json> seen;
  ASSERT_TRUE(program.call(1, "main", "add_account", {{"input", input}}, &seen).contains("ok"));
  std::vector<std::string> phases;
  int mail_updates = 0;
  auto tally = [&] {
    phases.clear();
    mail_updates = 0;
    for (const std::string& e : events(seen)) {
      // The first synchronisation's folder lines aside: only how each run began and ended.
      if (e.find(" ... Ordner ") != std::string::npos) continue;
      if (e.rfind("syncing", 0) == 0 || e.rfind("done", 0) == 0) phases.push_back(e);
      if (e == "mail:updated") ++mail_updates;
    }
  };
  // Both runs end with "mail:updated" (the first synchronisation, and the scheduler for
  // an account without push). A pass that came before the account was stored finds
  // nothing; then the next one, 20 s later, does it.
  int quiet = 0;
  for (tally(); phases.size() < 4 || mail_updates < 2; tally()) {
    json line = program.next_line();
    if (line.is_null()) {
      ASSERT_LT(++quiet, 3) << json(events(seen)).dump();
      continue;
    }
    seen.push_back(line);
  }
  std::sort(phases.begin(), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{"done 2 neue Nachricht(en) in me@example.org",
                                              "done me@example.org aktuell",
                                              "syncing Synchronisiere me@example.org ...",
                                              "syncing Synchronisiere me@example.org ..."}));
  json list = program.call(2, "main", "list_messages", {{"unifiedInbox", true}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  EXPECT_EQ(list["ok"].size(), 2u);
  program.close_input();
}

}  // namespace
}  // namespace corvane::app
