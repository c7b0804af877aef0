/*
 * Checks the text side of IMAP on fixed inputs: what may go into a command, how it is quoted, what
 * is read out of a server line, and how account fields become connection parameters. No session is
 * set up and the tests share no state. Apart from the last two, each walks a table and names the
 * current row in the trace. Errors are compared by their German text, so rewording one breaks rows
 * here.
 */
#include "net/imap/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/imap_account.h"
#include "net/imap/session.h"

namespace corvane::net::imap {
namespace {

// Twenty digits, the most a 64-bit number can have, are still accepted as a UID; a blank, a sign
// or letters are refused. Flags must match exactly, case included. The last row, if let through,
// would close a command's flag list and open a second one.
TEST(ImapArguments, UidFlagAndQuoteChecks) {
  struct Case {
    const char* name;
    Status got;
    std::string error;  // empty: accepted
  };
  const std::string uid_error = "Ungültige IMAP-UID abgelehnt";
  const std::string flag_error = "Ungültiges IMAP-Flag";
  const std::vector<Case> cases = {
      {"uid", check_imap_uid("4711"), ""},
      {"uid of 20 digits", check_imap_uid("12345678901234567890"), ""},
      {"uid of 21 digits", check_imap_uid("123456789012345678901"), uid_error},
      {"empty uid", check_imap_uid(""), uid_error},
      {"uid with a blank", check_imap_uid("12 3"), uid_error},
      {"signed uid", check_imap_uid("+12"), uid_error},
      {"local id", check_imap_uid("local-3f2a"), uid_error},
      {"seen", check_imap_flag("\\Seen"), ""},
      {"answered", check_imap_flag("\\Answered"), ""},
      {"seen in small letters", check_imap_flag("\\seen"), flag_error},
      {"other flag", check_imap_flag("\\Draft"), flag_error},
      {"flag with injection", check_imap_flag("\\Seen) (\\Deleted"), flag_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.ok() ? "" : c.got.error().text(), c.error);
  }
}

TEST(ImapArguments, QuotingAndAstrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string quoted;  // empty with an error
    bool literal;
  };
  // The NUL row gives its length of 3, because a string built from the bare literal would end at
  // the NUL and hold only "a".
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", false},
      {"tab passes", "a\tb", "a\tb", false},
      {"8-bit goes as literal", "B\xC3\xBCro", "B\xC3\xBCro", true},
      {"CR refused", "a\rb", "", false},
      {"LF refused", "a\nb", "", false},
      {"NUL refused", std::string("a\0b", 3), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = imap_quote(c.in);
    auto a = imap_astring(c.in);
    // An empty expectation means that both functions must refuse, so an empty but valid input
    // cannot be a row of this table.
    if (c.quoted.empty()) {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().text(), "Ungültige Steuerzeichen in IMAP-Parameter abgelehnt");
      EXPECT_FALSE(a.ok());
      continue;
    }
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(a.ok());
    if (!c.literal) {
      EXPECT_EQ(*q, c.quoted);
    }
    EXPECT_EQ(a->literal, c.literal);
    // imap_quote only escapes, while imap_astring also adds the surrounding quotes: a"b\c becomes
    // a\"b\\c from the first and "a\"b\\c" from the second. A literal carries the input bytes
    // unescaped.
    EXPECT_EQ(a->bytes, c.literal ? c.in : "\"" + c.quoted + "\"");
  }
}

// The target is found by position: in 3:5 20:22 the UID 4 is second, which gives 21. Listed sets
// keep their order, so in 7,3 30,31 the UID 3 maps to 31; sorting the set first would give 30.
// Sets of different size yield nothing, even for a UID whose position exists in both.
TEST(ImapCopyUid, FindsTheTargetUidOfTheMovedMessage) {
  struct Case {
    const char* name;
    std::string line;
    std::string uid;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tagged OK", "A0005 OK [COPYUID 1700000000 4 12] Copy completed", "4", "12"},
      {"untagged OK of MOVE", "* OK [COPYUID 9 3:5 20:22] Moved", "4", "21"},
      {"sets listed", "* OK [copyuid 9 7,3 30,31]", "3", "31"},
      {"uid not in set", "* OK [COPYUID 9 3 20]", "4", std::nullopt},
      {"sets of other size", "* OK [COPYUID 9 3:4 20]", "3", std::nullopt},
      {"no code", "A0005 OK Copy completed", "4", std::nullopt},
      {"garbage", "* OK [COPYUID x y z]", "4", std::nullopt},
      {"uid beyond 64 bits", "* OK [COPYUID 9 3 20]", "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_copyuid(c.line, c.uid), c.want);
  }
}

TEST(ImapParamsFromAccount, DefaultsAndTrimming) {
  struct Case {
    const char* name;
    ImapAccount account;
    std::string error, host, tls, login;
    std::uint16_t port;
  };
  // Accounts are filled by position: id, host, port, TLS mode, user name, address, with {} for an
  // unset field. The TLS mode is expected back as written, so STARTTLS keeps its capitals.
  const std::vector<Case> cases = {
      {"defaults", {"a", " imap.example.org ", {}, {}, {}, "me@example.org"},
       "", "imap.example.org", "tls", "me@example.org", 993},
      {"blank user name falls back to the address",
       {"a", "h", 143, "STARTTLS", "   ", "me@example.org"},
       "", "h", "STARTTLS", "me@example.org", 143},
      {"user name trimmed", {"a", "h", {}, {}, " me ", "x@y"}, "", "h", "tls", "me", 993},
      {"no host", {"a", {}, {}, {}, {}, "x@y"}, "IMAP-Host fehlt", "", "", "", 0},
      {"blank host", {"a", "  ", {}, {}, {}, "x@y"}, "IMAP-Host fehlt", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = imap_params(c.account);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->tls_mode, c.tls);
    EXPECT_EQ(p->login, c.login);
  }
}

// Port, TLS mode and login all differ from what imap_params would fill in by itself (993, tls, the
// address), so a field lost on the way cannot hide behind a default.
TEST(ImapParamsFromAccount, StoredAccountFieldsAreCarriedOver) {
  accounts::Account stored;
  stored.id = "acc-1";
  stored.email = "me@example.org";
  stored.imap_host = "imap.example.org";
  stored.imap_port = 143;
  stored.imap_tls = "starttls";
  stored.username = "me";
  auto p = imap_params(accounts::imap_account(stored));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(accounts::imap_account(stored).id, "acc-1");
  EXPECT_EQ(p->host, "imap.example.org");
  EXPECT_EQ(p->port, 143);
  EXPECT_EQ(p->tls_mode, "starttls");
  EXPECT_EQ(p->login, "me");
}

TEST(ImapCapabilities, FromCodesAndResponses) {
  std::set<std::string> caps;
  EXPECT_TRUE(parse_capabilities("* OK [CAPABILITY IMAP4rev1 uidplus LITERAL+] ready", &caps));
  EXPECT_EQ(caps, (std::set<std::string>{"IMAP4REV1", "UIDPLUS", "LITERAL+"}));
  // The same set is passed again on purpose: a new list replaces the old one, so UIDPLUS and
  // LITERAL+ must be gone afterwards.
  EXPECT_TRUE(parse_capabilities("* CAPABILITY IMAP4rev1 MOVE\r\n", &caps));
  EXPECT_EQ(caps, (std::set<std::string>{"IMAP4REV1", "MOVE"}));
  EXPECT_FALSE(parse_capabilities("* OK Dovecot ready.", &caps));
}

}  // namespace
}  // namespace corvane::net::imap
