// APPEND against a scripted server: the command line as sent, refusals before and after
// the literal, a connection lost after the literal, and the literal's continuation. The
// pipeline against dovecot: commands of one and of several messages in flight together,
// refusals among them answered in place, the UIDs of each, what the server then holds;
// and which servers it may be used with.
#include "net/imap/append.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/dovecot_peer.h"
#include "support/fake_imap_server.h"

namespace corvane::net::imap {
namespace {

using corvane::testing::FakeImapServer;

// One overload for each kind of server lets the tests log in the same way. A failed connection or
// login is returned as the error, so the caller has to check before using the session.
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
  // The rows follow the course of a command: accepted, refused before any message byte was sent,
  // refused after all were sent, and cut off with no answer. Only the second leaves
  // want_literal_started false.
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
    // Each case gets its own session, since the last one loses its connection and a refusal should
    // not affect the case after it.
    auto s = logged_in(server);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Setting the counter to 2 makes the next tag A0003 however many commands the login took, so
    // the error texts and command lines can be compared word for word.
    s->tag_counter = 2;
    bool started = false;
    auto r = imap_append_message(*s, c.mailbox, c.flags, "Subject: x\r\n\r\nbody\r\n", &started);
    // The flag matters on failure: false means that the server received nothing of the message,
    // while true with a lost connection leaves open whether it was stored.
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
    // The first word of a log line is cut off, so that the comparison starts at the tag.
    if (line.find(" APPEND ") != std::string::npos) appends.push_back(line.substr(line.find(' ') + 1));
  }
  // The message has 20 bytes: 10 for the subject text, 4 for two line ends, 4 for the body and 2
  // for the last line end. A bare {20} without a plus sign is the form after which the client must
  // wait for the server.
  EXPECT_EQ(appends, (std::vector<std::string>{
                         "A0003 APPEND \"INBOX\" (\\Seen \\Flagged) {20}",
                         "A0003 APPEND \"NoBox\" () {20}",
                         "A0003 APPEND \"Full\" (\\Flagged) {20}",
                         "A0003 APPEND \"Vanish\" () {20}"}));
}

Result<ImapSession> logged_in(const corvane::testing::DovecotPeer& peer) {
  ImapParams params{"localhost", static_cast<std::uint16_t>(peer.tls_port()), "tls", peer.user()};
  CV_ASSIGN_OR_RETURN(ImapSession s, imap_connect(params, ImapConnectOptions{nullptr, peer.ca_file().string()}));
  CV_RETURN_IF_ERROR(imap_login(s, peer.user(), peer.password()));
  return s;
}

// The id goes into the Message-ID, from which a stored message is recognised later, and body_bytes
// sets the size for the cases around the server's limit.
std::string mail(const std::string& id, std::size_t body_bytes = 40) {
  return "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\n\r\n" + std::string(body_bytes, 'x') + "\r\n";
}

// UID -> (Message-ID, flags without \Recent) of a mailbox.
std::map<std::string, std::pair<std::string, std::string>> held(ImapSession& s, const std::string& box) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto selected = imap_select(s, box);
  EXPECT_TRUE(selected.ok());
  // PEEK matters: a plain BODY fetch would set \Seen on the messages and so spoil the comparison
  // of their flags.
  auto lines = imap_command(s, "UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
  EXPECT_TRUE(lines.ok());
  if (!lines.ok()) return out;
  static const std::regex kUid(R"(UID (\d+))"), kFlags(R"(FLAGS \(([^)]*)\))"), kId(R"(<([^@]*)@)");
  for (const std::string& line : *lines) {
    std::smatch u, f, id;
    // The UID and the Message-ID must stand in the same entry to belong together; lines without
    // both, such as other server notices, are skipped.
    if (!std::regex_search(line, u, kUid) || !std::regex_search(line, id, kId)) continue;
    std::string flags = std::regex_search(line, f, kFlags) ? std::string(f[1]) : "";
    // \Recent is set by the server and depends on the session, so it says nothing about the flags
    // given with APPEND.
    flags = std::regex_replace(flags, std::regex(R"( ?\\Recent)"), "");
    out[u[1]] = {id[1], flags};
  }
  return out;
}

TEST(ImapAppendPipelinePeer, CommandsInFlightAnsweredInOrderWithRefusalsInPlace) {
  corvane::testing::DovecotPeer peer({"", "400k"});
  auto s = logged_in(peer);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The rest sends several commands at once and several messages in one command, so both abilities
  // are required before going on.
  ASSERT_TRUE(imap_can_pipeline_append(*s));
  ASSERT_TRUE(imap_can_multiappend(*s));
  // Only this mailbox is created; the other name in the table stays unknown to the server, which
  // is what brings the [TRYCREATE] refusal.
  ASSERT_TRUE(imap_command(*s, "CREATE Ziel").ok());

  struct Message {
    std::string id;
    std::size_t body = 40;
    ImapAppendFlags flags{};
  };
  // The messages of one Command travel in a single APPEND and share one answer, so they are stored
  // together or not at all.
  struct Command {
    std::string name, mailbox;
    std::vector<Message> messages;
    std::string want_code;  // "" for success, else the response code of the refusal
  };
  // The server is started with a limit of 400k: 500000 bytes are above it, while the 300000 of m5
  // stay below and must be accepted.
  const std::size_t kTooBig = 500000;  // above the limit; m5 above one write chunk
  // Refused commands stand between accepted ones, so a refusal that put the stream or the order of
  // answers out of step would show up in a later row.
  const std::vector<Command> commands = {
      {"one message", "Ziel", {{"m1", 40, {true, false}}}, ""},
      {"a mailbox that does not exist", "Fehlt", {{"m2"}}, "[TRYCREATE]"},
      {"a message too big", "Ziel", {{"m3", kTooBig}}, "[LIMIT]"},
      {"three in one command", "Ziel", {{"m4", 40, {false, true}}, {"m5", 300000}, {"m6", 40, {true, true}}}, ""},
      {"one too big among three: none stored", "Ziel", {{"m7"}, {"m8", kTooBig}, {"m9"}}, "[LIMIT]"},
      {"after the refusals", "Ziel", {{"m10"}}, ""},
  };
  // Every command goes out before any answer is read.
  ImapAppendPipeline pipeline(*s);
  // The message texts live outside the loop, as long as the pipeline is in use. Items are made
  // only after bytes[i] is complete, so growth of that vector cannot move a text that an item
  // already refers to.
  std::vector<std::vector<std::string>> bytes(commands.size());
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::vector<ImapAppendItem> items;
    for (const Message& m : commands[i].messages) bytes[i].push_back(mail(m.id, m.body));
    for (std::size_t k = 0; k < bytes[i].size(); ++k) items.push_back({bytes[i][k], commands[i].messages[k].flags});
    bool started = false;
    auto tag = pipeline.send(commands[i].mailbox, items, &started);
    ASSERT_TRUE(tag.ok()) << tag.error().text();
    // The literal starts even for commands that will be refused, because the client sends it
    // without waiting for the server's consent.
    EXPECT_TRUE(started);
    tags.push_back(*tag);
  }
  // Each command counts once however many messages it holds, so the six commands give 6 and not
  // the number of messages.
  EXPECT_EQ(pipeline.in_flight(), commands.size());
  std::map<std::string, std::pair<std::string, std::string>> want;  // uid -> (id, flags)
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    SCOPED_TRACE(c.name);
    // Two levels of failure are kept apart: answer itself fails when the connection does, while
    // outcome holds the server's yes or no to this one command.
    auto answer = pipeline.next_answer();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->tag, tags[i]);
    if (!c.want_code.empty()) {
      ASSERT_FALSE(answer->outcome.ok());
      EXPECT_EQ(answer->outcome.error().kind(), ErrorKind::kRefused);
      // rfind with position 0 compares only the beginning of the text, up to the response code;
      // the wording after it is the server's own.
      EXPECT_EQ(answer->outcome.error().text().rfind("IMAP APPEND Fehler: " + tags[i] + " NO " + c.want_code, 0), 0u)
          << answer->outcome.error().text();
      continue;
    }
    ASSERT_TRUE(answer->outcome.ok()) << answer->outcome.error().text();
    // There is one result for each message in the order sent, which is what allows the UIDs to be
    // matched by index.
    ASSERT_EQ(answer->outcome->size(), c.messages.size());
    for (std::size_t k = 0; k < c.messages.size(); ++k) {
      const ImapAppendResult& r = (*answer->outcome)[k];
      ASSERT_TRUE(r.uid.has_value());
      EXPECT_TRUE(r.uid_validity.has_value());
      const ImapAppendFlags& f = c.messages[k].flags;
      // The flags are joined with \Seen first and a space only if both are set, in the same form
      // in which held() returns them.
      want[*r.uid] = {c.messages[k].id, std::string(f.seen ? "\\Seen" : "") +
                                            (f.seen && f.flagged ? " " : "") + (f.flagged ? "\\Flagged" : "")};
    }
  }
  EXPECT_EQ(pipeline.in_flight(), 0u);
  // Each UID names the message it was given for; the refused ones are not there.
  auto got = held(*s, "Ziel");
  for (auto& [uid, place] : got) {
    // dovecot may list the flags in its own order.
    if (place.second == "\\Flagged \\Seen") place.second = "\\Seen \\Flagged";
  }
  EXPECT_EQ(got, want);
  // The five are m1, the three of m4 to m6, and m10. m7 and m9 were small enough but shared a
  // command with m8 and so are missing too. A UID given out twice would make the map smaller and
  // fail here.
  EXPECT_EQ(want.size(), 5u);
}

TEST(ImapAppendPipelinePeer, WhichServersItIsFor) {
  struct Case {
    std::string name, mode;
    bool pipeline, multi;
  };
  // The two abilities are separate: a server can take literals without waiting and still accept
  // just one message in each command.
  const std::vector<Case> cases = {
      {"LITERAL+ without MULTIAPPEND", "tls", true, false},
      {"neither", "basic", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.mode);
    auto s = logged_in(server);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(imap_can_pipeline_append(*s), c.pipeline);
    EXPECT_EQ(imap_can_multiappend(*s), c.multi);
    // A server without the ability is only asked about it; the pipeline must not be used there.
    if (!c.pipeline) continue;
    // Two commands out before the first answer; non-synchronising literals, no "+" awaited.
    ImapAppendPipeline pipeline(*s);
    // The texts are kept in named strings so that they outlast both the items made from them and
    // the reading of the answers.
    const std::string one = mail("p1"), two = mail("p2");
    bool started = false;
    const ImapAppendItem first[] = {{one, {true, false}}};
    const ImapAppendItem second[] = {{two, {}}};
    ASSERT_TRUE(pipeline.send("INBOX", first, &started).ok());
    ASSERT_TRUE(pipeline.send("Full", second, &started).ok());
    auto a = pipeline.next_answer();
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(a->outcome.ok());
    // The UID is the one the scripted server gives; together with the refusal below it shows that
    // each answer went to its own command.
    EXPECT_EQ((*a->outcome)[0].uid, "9");
    auto b = pipeline.next_answer();
    ASSERT_TRUE(b.ok()) << b.error().text();
    ASSERT_FALSE(b->outcome.ok());
    // The tag counter is not set in this test, so the expected text takes the tag from the answer
    // itself.
    EXPECT_EQ(b->outcome.error().text(), "IMAP APPEND Fehler: " + b->tag + " NO [OVERQUOTA] mailbox is full");
    std::vector<std::string> appends;
    for (const std::string& line : server.commands()) {
      if (line.find(" APPEND ") != std::string::npos) appends.push_back(line.substr(line.find(' ') + 1));
    }
    // The plus sign inside the braces marks the literal that is sent without waiting. The tags of
    // the first and second answer must also be those of the first and second command, which
    // confirms the order.
    EXPECT_EQ(appends, (std::vector<std::string>{
                           a->tag + " APPEND \"INBOX\" (\\Seen) {" + std::to_string(one.size()) + "+}",
                           b->tag + " APPEND \"Full\" () {" + std::to_string(two.size()) + "+}"}));
  }
}

}  // namespace
}  // namespace corvane::net::imap
