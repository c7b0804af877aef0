// APPEND against a scripted server: the command line as sent, refusals before and after
// the literal, a connection lost after the literal, and the literal's continuation.
#include "sync/imap/append.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_imap_server.h"

namespace corvane::sync::imap {
namespace {

using corvane::testing::FakeImapServer;

// Opens a new session for each case, so the connection lost in the last case cannot affect another
// one. A failed connect or login comes back as the error.
Result<ImapSession> logged_in(const FakeImapServer& server) {
  ImapParams params{"localhost", static_cast<std::uint16_t>(server.port()), "tls", "me"};
  CV_ASSIGN_OR_RETURN(ImapSession s, imap_connect(params, ImapConnectOptions{nullptr, server.ca_file()}));
  CV_RETURN_IF_ERROR(imap_login(s, "me", "pw"));
  return s;
}

TEST(ImapAppendPeer, LineLiteralAndOutcomes) {
  FakeImapServer server("basic");  // synchronising literals: the "+" is awaited
  struct Case {
    std::string name, mailbox;
    ImapAppendFlags flags;
    std::string want_error;  // "" for success
    bool want_literal_started;
  };
  // The flags are given as Seen, then Flagged: {true, true} is sent as (\Seen \Flagged), {false,
  // true} as (\Flagged), and {} as an empty list.
  const std::vector<Case> cases = {
      {"both flags, Seen first", "INBOX", {true, true}, "", true},
      {"refused before the literal", "NoBox", {}, "IMAP APPEND abgelehnt: A0003 NO [TRYCREATE] no such mailbox", false},
      {"refused after the literal", "Full", {false, true},
       "IMAP APPEND Fehler: A0003 NO [OVERQUOTA] mailbox is full", true},
      {"closed after the literal", "Vanish", {}, "IMAP-Verbindung bei APPEND abgebrochen", true},
  };
  std::vector<std::string> want_lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = logged_in(server);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Fixes the counter so that the next tag is A0003, however many commands the login used.
    s->tag_counter = 2;
    bool started = false;
    auto r = imap_append_message(*s, c.mailbox, c.flags, "Subject: x\r\n\r\nbody\r\n", &started);
    // Tells a refusal of the command line from a failure after the message text went out. Only
    // "NoBox" must leave it false.
    EXPECT_EQ(started, c.want_literal_started);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->uid_validity, 42u);
      EXPECT_EQ(r->uid, "9");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_error);
    }
  }
  std::vector<std::string> appends;
  for (const std::string& line : server.commands()) {
    // Drops the first word of each logged line, so that the rest starts with the tag.
    if (line.find(" APPEND ") != std::string::npos) appends.push_back(line.substr(line.find(' ') + 1));
  }
  // The {20} is the message size in bytes: 10 for "Subject: x", 4 for the two line ends, 4 for
  // "body" and 2 for the last line end.
  EXPECT_EQ(appends, (std::vector<std::string>{
                         "A0003 APPEND \"INBOX\" (\\Seen \\Flagged) {20}",
                         "A0003 APPEND \"NoBox\" () {20}",
                         "A0003 APPEND \"Full\" (\\Flagged) {20}",
                         "A0003 APPEND \"Vanish\" () {20}"}));
}

}  // namespace
}  // namespace corvane::sync::imap
