// Reading flags and whole messages, over a local socket pair whose far end plays the
// server with scripted bytes.
#include "net/imap/fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/jump_clock.h"
#include "net/imap/stream.h"

namespace corvane::net::imap {
namespace {

using corvane::testing::JumpClock;

// A line yields an entry when it is a FETCH response with a digit UID, and nullopt otherwise, even
// if a status text contains the same words. Missing flags are no failure and leave both booleans
// false. Keywords match in either case, and UID has to be an item of its own: "X-GMUID 5 UID 6"
// gives "6", not "5".
TEST(ImapFlagLine, UidAndFlagsOfFetchLinesOnly) {
  struct Case {
    std::string name, line;
    // The entry holds the UID as text, then seen, then flagged, so a lone \Seen gives {"812",
    // true, false}.
    std::optional<ImapFlagEntry> want;
  };
  const std::vector<Case> cases = {
      {"flags first", "* 3 FETCH (FLAGS (\\Seen) UID 812)", ImapFlagEntry{"812", true, false}},
      {"no uid", "* 4 FETCH (FLAGS ())", std::nullopt},
      {"lower case, both flags", "* 5 fetch (uid 9 flags (\\flagged \\Seen))",
       ImapFlagEntry{"9", true, true}},
      {"uid ends at the first other character", "* 6 FETCH (UID 77)", ImapFlagEntry{"77", false, false}},
      {"not a fetch", "* 7 EXISTS", std::nullopt},
      {"status text naming a uid", "* OK [ALERT] FETCH UID 5 \\Seen", std::nullopt},
      {"an item ending in uid is not the UID", "* 8 FETCH (X-GMUID 5 UID 6)", ImapFlagEntry{"6", false, false}},
      {"uid without digits", "* 9 FETCH (UID FLAGS (\\Seen))", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_imap_flag_line(c.line), c.want);
  }
}

// A session whose server side writes `script` (from a thread, so that large scripts do
// not block) and then closes unless `keep_open`.
class ScriptedServer {
 public:
  // The socket pair is checked with EXPECT_EQ because gtest's fatal assertions return from the
  // function and cannot be used in a constructor.
  ScriptedServer(std::string script, bool keep_open, runtime::Clock& clock) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    session_ = std::make_unique<ImapSession>(std::make_unique<ImapStream>(sv[0], clock), 0);
    far_ = sv[1];
    // The thread starts last, when far_ is already set, and owns its copy of the script, which has
    // to outlive the constructor.
    writer_ = std::thread([this, script = std::move(script), keep_open] {
      std::size_t off = 0;
      while (off < script.size()) {
        // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to a
        // client that has already gone into an error return; otherwise SIGPIPE would end the whole
        // test program.
        ssize_t n = ::send(far_, script.data() + off, script.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      // Shutting down one direction gives the client its end of stream after the scripted bytes,
      // while far_ stays open for received() to read from.
      if (!keep_open) ::shutdown(far_, SHUT_WR);
    });
  }
  // The order matters: ending the session releases a writer stuck in send, the join waits for its
  // last use of far_, and then the descriptor can be closed. Destroying a thread that is still
  // joinable would terminate the program.
  ~ScriptedServer() {
    session_.reset();  // the writer may wait for room in the socket
    writer_.join();
    ::close(far_);
  }
  ImapSession& session() { return *session_; }
  // What the client wrote so far.
  std::string received() {
    std::string out;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT makes an empty socket end the loop instead of blocking. Reading consumes the
      // bytes, so a second call returns just what was written since the first.
      ssize_t n = ::recv(far_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::unique_ptr<ImapSession> session_;
  int far_ = -1;
  std::thread writer_;
};

// The number counts bytes, and no line end follows the bytes: literal("abc") is "{3}\r\nabc", and
// the response line goes on right behind it.
std::string literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// The body imitates a tagged completion and a flag update for UID 5, so a reader that looks for
// lines inside the literal would stop early or report flagged. Its two bytes above 0x7F are not
// valid UTF-8 and must come back unchanged. The string is split before the "e" because that letter
// would otherwise join the hex escape.
const std::string kBody =
    "Subject: t\r\n\r\nGr\xfc\xdf" "e\r\nA0001 OK forged completion\r\n* 1 FETCH (UID 5 FLAGS (\\Flagged))\r\n";

TEST(ImapFetchMessage, TakesOnlyTheResponsesOfItsOwnUid) {
  struct Case {
    std::string name, script;
    std::string want_raw;
    bool seen, flagged;
  };
  // UID and flags may stand on either side of the body, so a response can be assigned to a message
  // only once it is complete. In the status line case, taking {5} for a literal would swallow "* 1
  // F" from the next line and lose the FETCH. A response without a body is a success with empty
  // raw.
  const std::vector<Case> cases = {
      {"flags before the body", "* 1 FETCH (UID 5 FLAGS (\\Seen) BODY[] " + literal(kBody) +
                                    ")\r\nA0001 OK done\r\n",
       kBody, true, false},
      {"uid and flags after the body",
       "* 1 FETCH (BODY[] " + literal(kBody) + " UID 5 FLAGS (\\Flagged))\r\nA0001 OK done\r\n",
       kBody, false, true},
      {"unsolicited flags of another message change nothing",
       "* 2 FETCH (UID 77 FLAGS (\\Seen \\Flagged))\r\n* 1 FETCH (UID 5 FLAGS () BODY[] " +
           literal(kBody) + ")\r\nA0001 OK done\r\n",
       kBody, false, false},
      {"another message's body is not taken",
       "* 1 FETCH (UID 5 FLAGS (\\Seen) BODY[] " + literal(kBody) + ")\r\n* 2 FETCH (UID 77 BODY[] " +
           literal("Subject: other\r\n\r\nx\r\n") + ")\r\nA0001 OK done\r\n",
       kBody, true, false},
      {"a status line ending in braces is text", "* OK [ALERT] look {5}\r\n* 1 FETCH (UID 5 BODY[] " +
                                                     literal(kBody) + ")\r\nA0001 OK done\r\n",
       kBody, false, false},
      {"no body", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\nA0001 ok done\r\n", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection stays open, so the tagged completion has to end the fetch. A new session for
    // each case also restarts the tags, which is why all scripts can answer A0001.
    ScriptedServer server(c.script, true, runtime::system_clock());
    auto got = fetch_imap_message(server.session(), "5");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->raw, c.want_raw);
    EXPECT_EQ(got->seen, c.seen);
    EXPECT_EQ(got->flagged, c.flagged);
    // BODY.PEEK[] fetches the message without setting \Seen on the server, as plain BODY[] would.
    EXPECT_EQ(server.received(), "A0001 UID FETCH 5 (FLAGS BODY.PEEK[])\r\n");
  }
}

TEST(ImapFetchMessage, FailuresCarryTheirTexts) {
  std::string many_lines;
  // No tagged completion follows these 4097 lines and the connection stays open, so the fetch has
  // to stop by its own count.
  for (int i = 0; i < 4097; ++i) many_lines += "* 1 FETCH (UID 9)\r\n";
  struct Case {
    std::string name, script;
    bool keep_open;
    std::string want;
  };
  // A flags line without a completion is not returned as a partial result. Both oversized literals
  // are refused on the announced number alone, as none of their bytes follow: 52428801 is 50 *
  // 1024 * 1024 + 1, and 2147483648 no longer fits a signed 32-bit integer. The refusal text loses
  // its trailing spaces.
  const std::vector<Case> cases = {
      {"refused", "A0001 NO [SERVERBUG] sorry  \r\n", true, "IMAP FETCH failed: A0001 NO [SERVERBUG] sorry"},
      {"end of stream", "* 1 FETCH (UID 5 FLAGS ()\r\n", false, "IMAP closed during FETCH"},
      {"bye in the middle", "* 1 FETCH (UID 5 BODY[] {100}\r\nabc", false, "IMAP closed during FETCH"},
      {"bye line then close", "* BYE going away\r\n", false, "IMAP closed during FETCH"},
      {"too many lines", many_lines, true, "IMAP FETCH Antwort überschreitet Zeilenlimit"},
      {"literal one above the bound", "* 1 FETCH (UID 5 BODY[] {52428801}\r\n", true,
       "IMAP Nachricht überschreitet Maximalgröße (52428801 Bytes)"},
      {"literal announced as 2 GB", "* 1 FETCH (UID 5 BODY[] {2147483648}\r\n", true,
       "IMAP Nachricht überschreitet Maximalgröße (2147483648 Bytes)"},
      {"endless line", std::string(300000, 'x'), true, "IMAP Antwortzeile überschreitet Maximalgröße"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, c.keep_open, runtime::system_clock());
    auto got = fetch_imap_message(server.session(), "5");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ImapFetchMessage, RefusesABadUidBeforeSendingAnything) {
  // The long value has 21 digits; the 20 digits used below are accepted.
  for (const std::string uid : {"", "12a", "123456789012345678901", "-1"}) {
    SCOPED_TRACE(uid);
    ScriptedServer server("", true, runtime::system_clock());
    auto got = fetch_imap_message(server.session(), uid);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "Ungültige IMAP-UID abgelehnt");
    // An empty string here shows that the refusal came before the command was written, not from
    // the server's answer.
    EXPECT_EQ(server.received(), "");
  }
  ScriptedServer server("A0001 OK\r\n", true, runtime::system_clock());
  // A bare completion is enough for success, so this checks the UID rule alone.
  EXPECT_TRUE(fetch_imap_message(server.session(), "12345678901234567890").ok());
}

// A literal that stops arriving, and a server that stops answering, end on the clock.
TEST(ImapFetchMessage, StalledLiteralAndSilentServerEndOnTheClock) {
  {
    // The stream is built on this clock, so the clock is declared first and outlives the server.
    JumpClock clock;
    // 11 of the 100 announced bytes arrive. The wait inside a literal has its own error text,
    // different from the one for a missing line below.
    ScriptedServer server("* 1 FETCH (UID 5 BODY[] {100}\r\nonly a part", true, clock);
    clock.arm();
    auto got = fetch_imap_message(server.session(), "5");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "IMAP FETCH Literal Timeout");
  }
  {
    JumpClock clock;
    ScriptedServer server("", true, clock);
    clock.arm();
    auto got = fetch_imap_message(server.session(), "5");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "IMAP Zeitüberschreitung beim Lesen");
  }
}

TEST(ImapFetchMessage, ALiteralOfExactlyTheBoundIsRead) {
  // The bound is inclusive. A body this large does not fit in the socket buffer, so the writer
  // thread and the fetch have to run side by side.
  std::string body(kMaxMessageBytes, 'a');
  ScriptedServer server("* 1 FETCH (UID 5 BODY[] " + literal(body) + ")\r\nA0001 OK\r\n", true,
                        runtime::system_clock());
  auto got = fetch_imap_message(server.session(), "5");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->raw.size(), kMaxMessageBytes);
}

}  // namespace
}  // namespace corvane::net::imap
