// The IMAP client against a scripted server, for what a real server will not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/vault.h"
#include "storage/vault_source.h"
#include "support/fake_imap_server.h"
#include "support/jump_clock.h"
#include "support/temp_dir.h"
#include "net/imap/folders.h"
#include "net/imap/messages.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"

namespace corvane::net::imap {
namespace {

using corvane::testing::FakeImapServer;
using namespace std::chrono_literals;

ImapParams params_for(const FakeImapServer& server, std::string mode = "tls",
                      std::string host = "localhost") {
  return ImapParams{host, static_cast<std::uint16_t>(server.port()), mode, "me"};
}

ImapConnectOptions trust(const FakeImapServer& server, runtime::Clock* clock = nullptr) {
  return ImapConnectOptions{clock, server.ca_file()};
}

std::string error_text(const Status& s) { return s.ok() ? "" : s.error().text(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}

Result<ImapSession> logged_in(const FakeImapServer& server, std::string mode = "tls") {
  CV_ASSIGN_OR_RETURN(ImapSession s, imap_connect(params_for(server, mode), trust(server)));
  CV_RETURN_IF_ERROR(imap_login(s, "me", "pw"));
  return s;
}

TEST(ImapFakeServer, ConnectFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::string server_mode;
    std::string mode;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"BYE greeting", "bye", "tls", "Unexpected IMAP greeting: * BYE go away"},
      {"closed instead of greeting", "close", "tls", "Unexpected IMAP greeting: "},
      {"64 lines before the STARTTLS answer", "flood", "starttls",
       "Zu viele Antworten vor IMAP STARTTLS"},
      {"STARTTLS answered NO", "starttls-no", "starttls",
       "IMAP STARTTLS rejected: A0001 NO not now"},
      {"STARTTLS answered BAD", "starttls-bad", "starttls",
       "IMAP STARTTLS rejected: A0001 BAD no such command"},
      {"closed during STARTTLS", "starttls-close", "starttls",
       "IMAP Verbindung während STARTTLS geschlossen"},
      {"BYE instead of the plain greeting", "starttls-bye", "starttls",
       "Ungültige IMAP-Begrüßung vor STARTTLS: * BYE busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.server_mode);
    auto s = imap_connect(params_for(server, c.mode), trust(server));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want_prefix);
  }
}

TEST(ImapFakeServer, TlsModeWordDecidesTheFirstTag) {
  struct Case {
    const char* name;
    std::string server_mode;
    std::string mode;
    std::string login_tag;
  };
  const std::vector<Case> cases = {
      {"starttls in capitals", "starttls", "STARTTLS", "A0002"},
      {"starttls", "starttls", "starttls", "A0002"},
      {"tls", "tls", "tls", "A0001"},
      {"TLS", "tls", "TLS", "A0001"},
      {"empty", "tls", "", "A0001"},
      {"starttls with a leading blank is implicit", "tls", " starttls", "A0001"},
      {"PREAUTH greeting over implicit TLS", "preauth", "tls", "A0001"},
      {"PREAUTH greeting before STARTTLS", "starttls-preauth", "starttls", "A0002"},
      // Status words count in any letter case.
      {"greeting in small letters", "lower", "tls", "A0001"},
      {"plain greeting and STARTTLS answer in small letters", "starttls-lower", "starttls",
       "A0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.server_mode);
    auto s = logged_in(server, c.mode);
    ASSERT_TRUE(s.ok()) << error_text(s);
    auto cmds = server.commands();
    auto login = std::find_if(cmds.begin(), cmds.end(), [](const std::string& l) {
      return l.find(" LOGIN ") != std::string::npos;
    });
    ASSERT_NE(login, cmds.end());
    EXPECT_EQ(login->substr(2, 5), c.login_tag);
  }
}

TEST(ImapFakeServer, BytesSentInTheClearAfterStarttlsAreNeverRead) {
  FakeImapServer server("inject");
  auto s = logged_in(server, "starttls");
  ASSERT_TRUE(s.ok()) << error_text(s);
  // The forged "A0002 OK" announced only IMAP4rev1; the real answer came over TLS.
  EXPECT_TRUE(s->has_capability("UIDPLUS"));
  auto noop = imap_command(*s, "NOOP");
  ASSERT_TRUE(noop.ok()) << error_text(noop);
  EXPECT_TRUE(noop->empty());
}

TEST(ImapFakeServer, LineAndResponseBounds) {
  FakeImapServer server("tls");
  struct Case {
    const char* name;
    std::string command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"line of 262144 bytes", "LONG 262144", ""},
      {"line of 262145 bytes", "LONG 262145", "IMAP Antwortzeile überschreitet Maximalgröße"},
      {"50000 untagged lines", "LINES 50000", ""},
      {"50001 untagged lines", "LINES 50001", "IMAP Antwort überschreitet Sicherheitslimit"},
      // Literal data counts toward the 32 MiB of a response like any other byte.
      {"one literal of 16 MiB", "BIGLITERALS 1 16777216", ""},
      {"two literals of 16 MiB", "BIGLITERALS 2 16777216",
       "IMAP Antwort überschreitet Sicherheitslimit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = logged_in(server);
    ASSERT_TRUE(s.ok()) << error_text(s);
    auto r = imap_command(*s, c.command);
    EXPECT_EQ(error_text(r), c.error);
  }
}

TEST(ImapFakeServer, LiteralHoldingTheTagAndEightBitBytesComesBackExactly) {
  FakeImapServer server("tls");
  auto s = logged_in(server);
  ASSERT_TRUE(s.ok()) << error_text(s);
  ASSERT_TRUE(imap_noop(*s).ok());  // A0002; the literal command is A0003
  auto r = imap_command_raw(*s, "LITERAL");
  ASSERT_TRUE(r.ok()) << error_text(r);
  ASSERT_EQ(r->lines.size(), 1u);
  ASSERT_EQ(r->lines[0].literals.size(), 1u);
  EXPECT_EQ(r->lines[0].literal(0),
            std::string("Subject: t\r\n\r\nGr\xFC\xDF" "e \xFF\r\nA0003 OK forged\r\n"));
  EXPECT_EQ(r->completion, "A0003 OK done");
  EXPECT_TRUE(imap_noop(*s).ok());
}

TEST(ImapFakeServer, SelectCountsExistsAndReadsUidValidity) {
  FakeImapServer server("tls");
  auto s = logged_in(server);
  ASSERT_TRUE(s.ok());
  auto info = imap_select(*s, "INBOX");
  ASSERT_TRUE(info.ok()) << error_text(info);
  EXPECT_EQ(info->exists, 7u);
  EXPECT_EQ(info->uid_validity, 42u);
  EXPECT_FALSE(s->selected_mailbox.has_value());
  auto bad = imap_command(*s, "FROB it");
  EXPECT_EQ(error_text(bad), "IMAP error (FROB): A0003 BAD what");
  EXPECT_EQ(error_text(imap_command(*s, "NOOP\r\nX")),
            "Ungültige Steuerzeichen im IMAP-Befehl abgelehnt");
}

// A refusal whose text quotes a mailbox name ending in "{5}" ends the command; it does
// not announce five more bytes (which would swallow the tagged reply and stall).
TEST(ImapFakeServer, StatusTextEndingInABraceIsNoLiteral) {
  FakeImapServer server("tls");
  auto s = logged_in(server);
  ASSERT_TRUE(s.ok()) << error_text(s);
  EXPECT_EQ(error_text(imap_select(*s, "Missing{5}")),
            "IMAP error (SELECT): A0002 NO [NONEXISTENT] Mailbox doesn't exist: Missing{5}");
  EXPECT_EQ(error_text(imap_noop(*s)), "");
}

// A server that keeps its capabilities to itself and refuses to be asked still lets us in;
// the session then uses the plain forms.
TEST(ImapFakeServer, ARefusedCapabilityQuestionDoesNotFailTheLogin) {
  FakeImapServer server("nocaps");
  auto s = logged_in(server);
  ASSERT_TRUE(s.ok()) << error_text(s);
  EXPECT_FALSE(s->has_capability("UIDPLUS"));
  EXPECT_FALSE(s->has_capability("LITERAL+"));
  EXPECT_EQ(error_text(imap_noop(*s)), "");
  auto cmds = server.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1], "1 A0002 CAPABILITY");
  EXPECT_EQ(cmds[2], "1 A0003 NOOP");
}

TEST(ImapFakeServer, CertificateAndHostNameAreVerified) {
  FakeImapServer server("tls");
  const std::string where = "(localhost:" + std::to_string(server.port()) + ")";
  auto untrusted = imap_connect(params_for(server), ImapConnectOptions{});
  EXPECT_EQ(error_text(untrusted), "IMAP TLS handshake failed " + where);
  auto by_ip = imap_connect(params_for(server, "tls", "127.0.0.1"), trust(server));
  EXPECT_TRUE(by_ip.ok()) << error_text(by_ip);
  auto bad_name = imap_connect(params_for(server, "tls", "localhost/x"), trust(server));
  EXPECT_FALSE(bad_name.ok());

  // A certificate from the trusted CA, but for another name: the handshake fails on the
  // name, whichever way the server is addressed.
  FakeImapServer other("tls", "imap.other.test");
  struct Case {
    std::string host;
    std::string cause;
  };
  for (const auto& c : std::vector<Case>{{"localhost", "hostname mismatch"},
                                         {"127.0.0.1", "IP address mismatch"}}) {
    SCOPED_TRACE(c.host);
    auto mismatch = imap_connect(params_for(other, "tls", c.host), trust(other));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().text(),
              "IMAP TLS handshake failed (" + c.host + ":" + std::to_string(other.port()) + ")");
    EXPECT_EQ(mismatch.error().detail(), c.cause);
  }
}

using corvane::testing::JumpClock;

// Waits (bounded) until the server has logged `line`.
void wait_for_log(const FakeImapServer& server, const std::string& line) {
  if (!server.wait_for_command(line)) ADD_FAILURE() << "the server never logged " << line;
}

TEST(ImapFakeServer, GreetingThatNeverComesTimesOutOnTheClock) {
  FakeImapServer server("silent");
  JumpClock clock;
  auto connecting = std::async(std::launch::async, [&] {
    return imap_connect(params_for(server), trust(server, &clock));
  });
  // The server logs the end of its handshake, which comes after the client's: from then
  // on the only wait the armed clock can end is the one for the greeting.
  wait_for_log(server, "1 HANDSHAKE DONE");
  clock.arm();
  ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(error_text(connecting.get()), "IMAP Zeitüberschreitung beim Lesen");
}

TEST(ImapFakeServer, HandshakeAfterStarttlsThatNeverComesTimesOut) {
  FakeImapServer server("starttls-mute");
  JumpClock clock;
  auto connecting = std::async(std::launch::async, [&] {
    return imap_connect(params_for(server, "starttls"), trust(server, &clock));
  });
  // The server logs the STARTTLS it has answered; the answer is then in the client's
  // socket already, so the only wait the armed clock can end is the handshake's.
  wait_for_log(server, "1 STARTTLS ANSWERED");
  clock.arm();
  ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(error_text(connecting.get()), "IMAP TLS-Handshake Timeout");
}

TEST(ImapFakeServer, CommandOutcomes) {
  FakeImapServer server("tls");
  struct Case {
    const char* name;
    std::string command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tagged OKAY counts as OK", "OKAY", ""},
      {"tagged ok in small letters counts as OK", "LOWEROK", ""},
      {"the BYE reason reaches the error", "BYEBYE",
       "IMAP connection closed unexpectedly: * BYE shutting down"},
      {"connection closed before the tagged reply", "DROP", "IMAP connection closed unexpectedly"},
      {"tagged NO names the command's first word", "UID COPY 5 Nowhere",
       "IMAP error (UID): A0002 NO [TRYCREATE] no such mailbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = logged_in(server);
    ASSERT_TRUE(s.ok()) << error_text(s);
    EXPECT_EQ(error_text(imap_command(*s, c.command)), c.error);
  }
  auto s = imap_connect(params_for(server), trust(server));
  ASSERT_TRUE(s.ok()) << error_text(s);
  // The refusal quotes the server's line, never the arguments sent.
  EXPECT_EQ(error_text(imap_login(*s, "me", "bad")),
            "IMAP error (LOGIN): A0001 NO [AUTHENTICATIONFAILED] wrong");
  // A server that quotes the whole command back: the password never reaches the text.
  auto quoting = imap_connect(params_for(server), trust(server));
  ASSERT_TRUE(quoting.ok()) << error_text(quoting);
  EXPECT_EQ(error_text(imap_login(*quoting, "me", "echo\"pw")),
            "IMAP error (LOGIN): A0001 NO rejected: A0001 LOGIN \"me\" \"***\"");
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Without LITERAL+ a literal's bytes go out only after the server's "+"; a refusal in
// its place ends the command with the server's line, and the bytes are never sent.
TEST(ImapFakeServer, LiteralsWaitForTheContinuation) {
  const std::string buero = "B\xC3\xBCro";
  struct Case {
    const char* name;
    std::string server_mode;
    std::vector<ImapPart> parts;
    std::string error;
    std::vector<std::string> sent;  // what the server read after LOGIN
  };
  const std::vector<Case> cases = {
      {"8-bit mailbox name after the continuation", "basic",
       {{"SELECT ", false}, {buero, true}}, "",
       {"1 A0002 SELECT {5}", "1 LITERAL 5 " + hex(buero), "1 ", "1 A0003 NOOP"}},
      {"8-bit mailbox name at once with LITERAL+", "tls",
       {{"SELECT ", false}, {buero, true}}, "",
       {"1 A0002 SELECT {5+}", "1 LITERAL 5 " + hex(buero), "1 ", "1 A0003 NOOP"}},
      {"message after the continuation", "basic",
       {{"APPEND \"Box\" ", false}, {"Hallo", true}}, "",
       {"1 A0002 APPEND \"Box\" {5}", "1 LITERAL 5 " + hex("Hallo"), "1 ", "1 A0003 NOOP"}},
      {"continuation refused with NO", "basic",
       {{"APPEND \"NoBox\" ", false}, {"Hallo", true}},
       "IMAP error (APPEND): A0002 NO [TRYCREATE] no such mailbox",
       {"1 A0002 APPEND \"NoBox\" {5}", "1 A0003 NOOP"}},
      {"continuation refused with BAD", "basic",
       {{"APPEND \"BadBox\" ", false}, {"Hallo", true}},
       "IMAP error (APPEND): A0002 BAD literal refused",
       {"1 A0002 APPEND \"BadBox\" {5}", "1 A0003 NOOP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.server_mode);
    auto s = logged_in(server);
    ASSERT_TRUE(s.ok()) << error_text(s);
    EXPECT_EQ(s->has_capability("LITERAL+"), c.server_mode != "basic");
    auto r = imap_command_parts(*s, c.parts);
    EXPECT_EQ(error_text(r), c.error);
    // The session is still in step: the next command gets its own answer.
    EXPECT_EQ(error_text(imap_noop(*s)), "");
    auto cmds = server.commands();
    ASSERT_GE(cmds.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + 1, cmds.end()), c.sent);
  }
}

// Strict servers refuse 8-bit bytes in a quoted string: such a user name or password goes
// as a literal, at once under LITERAL+ and after the continuation without it.
TEST(ImapFakeServer, EightBitLoginValuesGoAsLiterals) {
  const std::string user = "m\xC3\xBCller";
  const std::string password = "p\xC3\xA4sswort";
  struct Case {
    const char* name;
    std::string server_mode;
    std::string user;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"both under LITERAL+", "tls", user,
       {"1 A0001 LOGIN {7+}", "1 LITERAL 7 " + hex(user), "1  {9+}",
        "1 LITERAL 9 " + hex(password), "1 "}},
      {"both after the continuation", "basic", user,
       {"1 A0001 LOGIN {7}", "1 LITERAL 7 " + hex(user), "1  {9}", "1 LITERAL 9 " + hex(password),
        "1 "}},
      {"ASCII name quoted, password as a literal", "tls", "me",
       {"1 A0001 LOGIN \"me\" {9+}", "1 LITERAL 9 " + hex(password), "1 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.server_mode);
    auto s = imap_connect(params_for(server), trust(server));
    ASSERT_TRUE(s.ok()) << error_text(s);
    EXPECT_EQ(error_text(imap_login(*s, c.user, password)), "");
    EXPECT_EQ(server.commands(), c.sent);
  }
}

// The pool against the scripted server, on a manual clock.
class PoolOnFake : public ::testing::Test {
 protected:
  PoolOnFake()
      : pool_([](std::string_view) -> Result<SecretString> {
                return SecretString(std::string_view("pw"));
              },
              ImapSessionPool::Options{&clock_, nullptr, ImapConnectOptions{&clock_, server_.ca_file()}}) {}

  ImapAccount account(std::string id = "acc") const {
    return ImapAccount{id, "localhost", static_cast<std::uint16_t>(server_.port()), "tls", {}, "me@x"};
  }
  std::size_t logins() const {
    auto w = server_.command_words();
    return static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [](const std::string& s) {
      return s.find(" LOGIN") != std::string::npos;
    }));
  }
  std::vector<std::string> words_after(std::size_t n) const {
    auto w = server_.command_words(2);
    return std::vector<std::string>(w.begin() + static_cast<long>(std::min(n, w.size())), w.end());
  }
  // Pools a freshly logged-in session, so that the account's next operation reuses it.
  void pool_a_session(const std::string& id = "acc") {
    auto s = pool_.checkout_imap_session(account(id));
    ASSERT_TRUE(s.ok()) << error_text(s);
    pool_.return_imap_session(id, std::move(*s));
  }
  // How many commands since the n-th logged line end in `words`.
  long count_after(std::size_t n, const std::string& words) const {
    auto w = words_after(n);
    return std::count_if(w.begin(), w.end(), [&](const std::string& l) {
      return l.size() >= words.size() && l.compare(l.size() - words.size(), words.size(), words) == 0;
    });
  }

  FakeImapServer server_{"tls"};
  runtime::ManualClock clock_;
  ImapSessionPool pool_;
};

TEST_F(PoolOnFake, AgeRulesDecideBetweenReuseProbeAndFreshLogin) {
  struct Step {
    const char* name;
    std::chrono::nanoseconds idle;
    bool reused;
    std::vector<std::string> commands;  // what the checkout itself sent
  };
  const std::vector<Step> steps = {
      {"11.9 s: handed out as it is", 11900ms, true, {}},
      {"12.0 s: probed first", 12s, true, {"1 NOOP"}},
      {"exactly 75 s: probed and kept", 75s, true, {"1 NOOP"}},
      {"75 s and 1 ns: closed, fresh login", 75s + 1ns, false, {"2 LOGIN \"me@x\""}},
  };
  auto first = pool_.checkout_imap_session(account());
  ASSERT_TRUE(first.ok()) << error_text(first);
  EXPECT_FALSE(first->reused);
  pool_.return_imap_session("acc", std::move(*first));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.advance(step.idle);
    const std::size_t before = server_.commands().size();
    auto s = pool_.checkout_imap_session(account());
    ASSERT_TRUE(s.ok()) << error_text(s);
    EXPECT_EQ(s->reused, step.reused);
    EXPECT_EQ(words_after(before), step.commands);
    pool_.return_imap_session("acc", std::move(*s));
  }
  EXPECT_EQ(logins(), 2u);
}

TEST_F(PoolOnFake, ClosedPooledSessionCostsOneHiddenRetry) {
  auto s = pool_.checkout_imap_session(account());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(imap_command(s->session, "HANGUP").ok());
  pool_.return_imap_session("acc", std::move(*s));
  Status deleted = imap_delete_message(pool_, account(), "INBOX", "5");
  EXPECT_TRUE(deleted.ok()) << error_text(deleted);
  EXPECT_EQ(logins(), 2u);
  // On a fresh connection the same failure is reported at once.
  Status bad_uid = imap_delete_message(pool_, account("other"), "INBOX", "5 6");
  EXPECT_EQ(error_text(bad_uid), "Ungültige IMAP-UID abgelehnt");
  EXPECT_EQ(logins(), 3u);
}

TEST_F(PoolOnFake, MoveFallsBackToCopyAndSelectIsNotRepeated) {
  auto moved = imap_move_message(pool_, account(), "INBOX", "5", "Ziel \"neu\"");
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  EXPECT_EQ(*moved, std::optional<std::string>("77"));
  const std::size_t before = server_.commands().size();
  ASSERT_TRUE(imap_delete_message(pool_, account(), "INBOX", "6").ok());
  EXPECT_EQ(words_after(before), (std::vector<std::string>{"1 UID STORE", "1 UID EXPUNGE"}));
  auto cmds = server_.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "1 A0003 UID MOVE 5 \"Ziel \\\"neu\\\"\""),
            cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "1 A0004 UID COPY 5 \"Ziel \\\"neu\\\"\""),
            cmds.end());
}

TEST_F(PoolOnFake, ReturnsAfterAClearOrAccountCloseAreDropped) {
  auto early = pool_.checkout_imap_session(account("a"));
  auto other = pool_.checkout_imap_session(account("b"));
  ASSERT_TRUE(early.ok() && other.ok());
  pool_.clear_imap_pool();
  pool_.return_imap_session("a", std::move(*early));
  EXPECT_EQ(pool_.idle_count(), 0u);
  auto late = pool_.checkout_imap_session(account("b"));
  ASSERT_TRUE(late.ok());
  pool_.close_account_imap_session("b");
  pool_.return_imap_session("b", std::move(*late));
  EXPECT_EQ(pool_.idle_count(), 0u);
  auto again = pool_.checkout_imap_session(account("a"));
  ASSERT_TRUE(again.ok());
  pool_.return_imap_session("a", std::move(*again));
  EXPECT_EQ(pool_.idle_count(), 1u);
}

TEST_F(PoolOnFake, SixteenEntriesAtMostAndStaleOnesGoFirst) {
  for (int i = 0; i < 16; ++i) {
    auto s = pool_.checkout_imap_session(account("acc" + std::to_string(i)));
    ASSERT_TRUE(s.ok()) << error_text(s);
    pool_.return_imap_session("acc" + std::to_string(i), std::move(*s));
  }
  auto extra = pool_.checkout_imap_session(account("extra"));
  ASSERT_TRUE(extra.ok());
  auto extra2 = pool_.checkout_imap_session(account("extra"));
  ASSERT_TRUE(extra2.ok());
  pool_.return_imap_session("extra", std::move(*extra));
  EXPECT_EQ(pool_.idle_count(), 16u);
  clock_.advance(76s);
  pool_.return_imap_session("extra", std::move(*extra2));
  EXPECT_EQ(pool_.idle_count(), 1u);
}

TEST_F(PoolOnFake, MoveThatTheServerRefusesTwiceReportsTheCopyError) {
  auto moved = imap_move_message(pool_, account(), "INBOX", "5", "Nowhere");
  EXPECT_EQ(error_text(moved), "IMAP error (UID): A0004 NO [TRYCREATE] no such mailbox");
  // The refused copy ends the move: nothing is flagged or expunged in the source.
  auto words = server_.command_words(2);
  EXPECT_EQ(std::count(words.begin(), words.end(), "1 UID STORE"), 0);
  EXPECT_EQ(pool_.idle_count(), 0u);
}

TEST_F(PoolOnFake, AFailedProbeLeadsToAFreshLogin) {
  auto s = pool_.checkout_imap_session(account());
  ASSERT_TRUE(s.ok()) << error_text(s);
  ASSERT_TRUE(imap_command(s->session, "HANGUP").ok());
  pool_.return_imap_session("acc", std::move(*s));
  clock_.advance(30s);
  auto again = pool_.checkout_imap_session(account());
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_FALSE(again->reused);
  EXPECT_EQ(logins(), 2u);
}

// A rename or delete can take the selected mailbox with it (itself, or as a child of the
// renamed one, after which a new "Work/Sub" is another mailbox than the open "Job/Sub"):
// after either, the next operation selects again.
TEST_F(PoolOnFake, RenamingOrDeletingAMailboxForgetsTheSelection) {
  auto rename = [&](std::string from, std::string to) {
    return [this, from, to] {
      auto r = imap_rename_mailbox(pool_, account(), from, std::nullopt, to);
      return r.ok() ? ok_status() : Status(r.error());
    };
  };
  struct Case {
    const char* name;
    std::string selected;
    std::function<Status()> change;
  };
  const std::vector<Case> cases = {
      {"rename of the selected mailbox", "Work", rename("Work", "Job")},
      {"rename of its parent", "Work/Sub", rename("Work", "Job")},
      {"rename of another mailbox", "Work", rename("Other", "Else")},
      {"delete of the selected mailbox", "Work",
       [&] { return imap_delete_mailbox(pool_, account(), "Work"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(error_text(imap_delete_message(pool_, account(), c.selected, "5")), "");
    ASSERT_EQ(error_text(c.change()), "");
    const std::size_t before = server_.commands().size();
    ASSERT_EQ(error_text(imap_delete_message(pool_, account(), c.selected, "6")), "");
    EXPECT_EQ(count_after(before, "SELECT \"" + c.selected + "\""), 1);
  }
  EXPECT_EQ(logins(), 1u);
}

// Once the server has answered part of an operation, a failure is its result: another
// attempt could repeat a step that took effect (here the COPY of the MOVE fallback,
// which would leave the message twice in the target).
TEST_F(PoolOnFake, AFailureAfterTheServersFirstAnswerIsNotRetried) {
  struct Case {
    const char* name;
    std::string uid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"flagging refused after the copy", "13", "IMAP error (UID): A0005 NO cannot store flags"},
      {"connection lost after the copy", "14", "IMAP connection closed unexpectedly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pool_a_session();
    const std::size_t before = server_.commands().size();
    const std::size_t logins_before = logins();
    EXPECT_EQ(error_text(imap_move_message(pool_, account(), "INBOX", c.uid, "Archive")), c.error);
    EXPECT_EQ(count_after(before, "UID COPY"), 1);
    EXPECT_EQ(logins(), logins_before);
  }
}

// A pooled connection that dies before the server answers anything is tried once more,
// fresh. When that loses the answer to a CREATE or DELETE that the server did carry out,
// the second attempt hears "already exists" or "no such mailbox": that is success.
TEST_F(PoolOnFake, AnAnswerLostWithAPooledConnectionCostsOneMoreAttempt) {
  pool_a_session();
  auto created = imap_create_mailbox(pool_, account(), std::nullopt, "LostOk");
  ASSERT_EQ(error_text(created), "");
  EXPECT_EQ(*created, "LostOk");
  EXPECT_EQ(error_text(imap_delete_mailbox(pool_, account(), "LostOk")), "");
  EXPECT_EQ(count_after(0, "CREATE \"LostOk\""), 2);
  EXPECT_EQ(count_after(0, "DELETE \"LostOk\""), 2);
  EXPECT_EQ(logins(), 3u);
  // On a fresh connection the DELETE is not tried again: a LIST over one more connection
  // decides, and where it does not show the mailbox gone the loss is the result.
  EXPECT_EQ(error_text(imap_delete_mailbox(pool_, account("fresh"), "LostOk 2")),
            "IMAP connection closed unexpectedly");
  EXPECT_EQ(logins(), 5u);
}

TEST(ImapFakeServerPool, WithoutUidplusTheWholeMailboxIsExpungedAndItsRefusalIgnored) {
  FakeImapServer server("basic");
  ImapSessionPool pool(
      [](std::string_view) -> Result<SecretString> { return SecretString(std::string_view("pw")); },
      ImapSessionPool::Options{nullptr, nullptr, ImapConnectOptions{nullptr, server.ca_file()}});
  const ImapAccount account{"acc", "localhost", static_cast<std::uint16_t>(server.port()), "tls",
                            {}, "me@x"};
  EXPECT_EQ(error_text(imap_delete_message(pool, account, "INBOX", "5")), "");
  auto cmds = server.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "1 A0003 UID STORE 5 +FLAGS.SILENT (\\Deleted)"),
            cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "1 A0004 EXPUNGE"), cmds.end());  // answered NO
  EXPECT_EQ(pool.idle_count(), 1u);
}

// A folder-wide change up to a UID: the server is never told to touch a message above it,
// also not through a plain EXPUNGE while a message above it is marked \Deleted (the fake
// reports UID 99 so).
TEST(ImapFakeServerPool, AFolderWideChangeUpToAUidNeverReachesAMessageAboveIt) {
  struct Case {
    const char* name;
    const char* mode;
    std::uint64_t max_uid;
    std::uint32_t validity;
    const char* flag;
    bool expunge;
    std::vector<std::string> commands;
    std::string error;
  };
  const std::string others_deleted =
      "Der Server kann nur den ganzen Ordner endgültig löschen, und dort sind weitere "
      "Nachrichten zum Löschen markiert; der Ordner wurde auf dem Server nicht geleert / "
      "The server can only expunge the whole folder, and other messages there are marked for "
      "deletion; the folder was not emptied on the server";
  const std::vector<Case> cases = {
      {"UIDPLUS: UID EXPUNGE of the range", "tls", 50, 42, "\\Deleted", true,
       {"UID STORE 1:50 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1:50"}, ""},
      {"marked read", "tls", 7, 42, "\\Seen", false, {"UID STORE 1:7 +FLAGS.SILENT (\\Seen)"}, ""},
      {"no UIDPLUS, a message above is marked deleted", "basic", 50, 42, "\\Deleted", true,
       {"UID SEARCH DELETED UID 51:*"}, others_deleted},
      {"no UIDPLUS, none above is", "basic", 120, 42, "\\Deleted", true,
       {"UID SEARCH DELETED UID 121:*", "UID STORE 1:120 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"},
       "IMAP error (EXPUNGE): A0005 NO not today"},
      {"another UIDVALIDITY", "tls", 50, 41, "\\Deleted", true, {}, ""},
      {"nothing known", "tls", 0, 42, "\\Seen", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.mode);
    ImapSessionPool pool(
        [](std::string_view) -> Result<SecretString> { return SecretString(std::string_view("pw")); },
        ImapSessionPool::Options{nullptr, nullptr, ImapConnectOptions{nullptr, server.ca_file()}});
    const ImapAccount account{"acc", "localhost", static_cast<std::uint16_t>(server.port()),
                              "tls", {}, "me@x"};
    Status done = imap_flag_uids_up_to(pool, account, "INBOX", c.validity, c.max_uid, c.flag,
                                       c.expunge);
    if (c.validity != 42) {
      ASSERT_FALSE(done.ok());
      EXPECT_TRUE(is_uid_validity_changed(done.error()));
    } else {
      EXPECT_EQ(error_text(done), c.error);
    }
    std::vector<std::string> sent;
    for (const std::string& line : server.commands()) {
      // "<connection> <tag> <command>"
      const std::string command = line.substr(line.find(' ', line.find(' ') + 1) + 1);
      if (command.find("STORE") != std::string::npos || command.find("EXPUNGE") != std::string::npos ||
          command.find("SEARCH") != std::string::npos) {
        sent.push_back(command);
      }
    }
    EXPECT_EQ(sent, c.commands);
  }
}

TEST(ImapFakeServerPool, PasswordsComeFromTheVaultAndAMissingOneSendsNoLogin) {
  FakeImapServer server("tls");
  corvane::testing::TempDir dir;
  auto vault = storage::CredentialVault::open_local(
      storage::VaultConfig{dir.path(), platform::make_no_keychain(), "corvane-test"});
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  ASSERT_TRUE(storage::vault_set_secret(**vault, "stored", "s3cret \"pw\"").ok());
  ImapSessionPool pool(storage::vault_password_source(**vault),
                       ImapSessionPool::Options{nullptr, nullptr,
                                                ImapConnectOptions{nullptr, server.ca_file()}});
  auto account = [&](std::string id) {
    return ImapAccount{id, "localhost", static_cast<std::uint16_t>(server.port()), "tls", {}, "me@x"};
  };
  auto missing = pool.checkout_imap_session(account("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(true), "Zugangsdaten nicht im Tresor gefunden.");
  EXPECT_EQ(missing.error().text(false), "Credentials not found in vault.");
  auto stored = pool.checkout_imap_session(account("stored"));
  ASSERT_TRUE(stored.ok()) << error_text(stored);
  auto cmds = server.commands();
  EXPECT_EQ(cmds, (std::vector<std::string>{"1 A0001 LOGIN \"me@x\" \"s3cret \\\"pw\\\"\""}));
}

}  // namespace
}  // namespace corvane::net::imap
