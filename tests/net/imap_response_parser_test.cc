/*
 * Feeds byte strings to ImapResponseParser and compares the responses, literals and error text
 * that come out. The helpers feed the input either at once or byte by byte, and drain then pulls
 * responses until the parser wants more input or fails. The main table requires both ways to give
 * the same outcome, since a socket may split data anywhere. The remaining tests cover the size
 * limits, the plain line mode and the lossy UTF-8 decoding.
 */
#include "net/imap/response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::net::imap {
namespace {

using Status = ImapResponseParser::Status;

// raws[i] and literals[i] belong to the same response. A response without literals still adds an
// empty list, which is why the tables write {{}, {}} for two plain lines.
struct Outcome {
  std::vector<std::string> raws;
  std::vector<std::vector<std::string>> literals;
  std::string error;  // text of the failure that ended the stream, if any
};

// Appends to the outcome it is given, so results can build up over several feeds. Running out of
// input is the normal end and leaves the error empty; an unfinished response is not reported.
Outcome drain(ImapResponseParser& p, Outcome out) {
  for (;;) {
    ImapResponseLine line;
    Error e = Error::message("");
    Status s = p.next_response(&line, &e);
    if (s == Status::kNeedMore) return out;
    if (s == Status::kFailed) {
      out.error = e.text();
      return out;
    }
    out.raws.push_back(line.raw);
    std::vector<std::string> lits;
    // Each literal is copied into a string of its own, because the response it comes from is gone
    // after this round.
    for (std::size_t i = 0; i < line.literals.size(); ++i) lits.emplace_back(line.literal(i));
    out.literals.push_back(lits);
  }
}

Outcome parse_whole(const std::string& input) {
  ImapResponseParser p;
  p.feed(input);
  return drain(p, {});
}

// One parser lives through all the bytes, so a half-read line, announcement or literal has to
// survive from one feed to the next. Draining stops at the first failure.
Outcome parse_bytewise(const std::string& input) {
  ImapResponseParser p;
  Outcome out;
  for (char c : input) {
    p.feed(std::string_view(&c, 1));
    out = drain(p, std::move(out));
    if (!out.error.empty()) return out;
  }
  return out;
}

TEST(ImapResponseParser, ResponsesAndLiteralsAreTheSameFedWholeOrByteByByte) {
  // The 30 bytes contain a line end and a line that looks like a tagged reply, so only the
  // announced count can find the literal's end. The string is split before the "e" because a hex
  // escape would otherwise take it in as a further digit.
  const std::string body = "Gr\xFC\xDF" "e\r\nA0003 OK not the end\r\n\xFF";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> raws;
    std::vector<std::vector<std::string>> literals;
  };
  // A raw response keeps everything up to its final line end, including announcements and literal
  // data. An announcement counts only in data responses: after the whole word OK, NO, BAD, BYE or
  // PREAUTH, or after "+", a trailing {5} is just text. OKAY is a different word, so its {2} does
  // take two bytes.
  const std::vector<Case> cases = {
      {"plain lines", "* OK ready\r\nA0001 OK done\r\n",
       {"* OK ready\r\n", "A0001 OK done\r\n"}, {{}, {}}},
      {"bare LF ends a line", "* 3 EXISTS\n", {"* 3 EXISTS\n"}, {{}}},
      {"literal holding 8-bit bytes and the tag",
       "* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nA0003 OK\r\n",
       {"* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n",
        "A0003 OK\r\n"},
       {{body}, {}}},
      {"two literals and a non-synchronising one",
       "* LIST () \"/\" {3}\r\na b {2+}\r\nxy\r\n",
       {"* LIST () \"/\" {3}\r\na b {2+}\r\nxy\r\n"}, {{"a b", "xy"}}},
      {"empty literal", "* X {0}\r\n\r\n", {"* X {0}\r\n\r\n"}, {{""}}},
      {"braces that are no announcement", "* OK {abc}\r\n* OK {}\r\n",
       {"* OK {abc}\r\n", "* OK {}\r\n"}, {{}, {}}},
      {"incomplete tail waits", "* OK a\r\n* 1 FETCH {10}\r\nabc",
       {"* OK a\r\n"}, {{}}},
      // Status text may quote a mailbox name that ends in "{5}"; it announces nothing.
      {"tagged NO quoting a name ending in a brace",
       "A0002 NO No such mailbox Foo{5}\r\nA0003 OK\r\n",
       {"A0002 NO No such mailbox Foo{5}\r\n", "A0003 OK\r\n"}, {{}, {}}},
      {"untagged status responses in any case",
       "* OK [ALERT] Box{3}\r\n* no Box{3}\r\n* Bad {1}\r\n* BYE gone{2+}\r\n* preauth {0}\r\n",
       {"* OK [ALERT] Box{3}\r\n", "* no Box{3}\r\n", "* Bad {1}\r\n", "* BYE gone{2+}\r\n",
        "* preauth {0}\r\n"},
       {{}, {}, {}, {}, {}}},
      {"continuation request", "+ send Box{4}\r\n* 1 EXISTS\r\n",
       {"+ send Box{4}\r\n", "* 1 EXISTS\r\n"}, {{}, {}}},
      {"data response whose word begins like a status", "* OKAY {2}\r\nab\r\n",
       {"* OKAY {2}\r\nab\r\n"}, {{"ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* parse : {&parse_whole, &parse_bytewise}) {
      Outcome out = parse(c.input);
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.raws, c.raws);
      EXPECT_EQ(out.literals, c.literals);
    }
  }
}

TEST(ImapResponseParser, BoundsOnLinesAndLiterals) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    std::size_t complete;
  };
  // The limit includes the line end: 2 bytes of "* ", the maximum less 4 of filler and 2 of CRLF
  // make exactly the maximum. One more filler byte must fail.
  const std::string max_line = "* " + std::string(kMaxLineBytes - 4, 'x') + "\r\n";
  // A full buffer without a line end fails at once, since even a bare LF would push it past the
  // limit. The literal rows feed the announcement alone, so the refusal cannot depend on data
  // arriving. The 20 nines do not fit 64 bits and must count as too large, not wrap to a small
  // size.
  const std::vector<Case> cases = {
      {"line of exactly the maximum", max_line, "", 1},
      {"one byte more", "* " + std::string(kMaxLineBytes - 3, 'x') + "\r\n", kLineTooLong, 0},
      {"no line end at all", std::string(kMaxLineBytes, 'x'), kLineTooLong, 0},
      {"literal over 32 MiB refused before its data",
       "* 1 FETCH {" + std::to_string(kMaxResponseBytes + 1) + "}\r\n", kResponseTooLarge, 0},
      {"absurd literal size", "* 1 FETCH {99999999999999999999}\r\n", kResponseTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = parse_whole(c.input);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.raws.size(), c.complete);
  }
}

// Here {5} has no effect and each line end completes a line. next_response would instead take
// "ab", CRLF and "c" as the five literal bytes and return a single response.
TEST(ImapResponseParser, LineModeDoesNotInterpretLiterals) {
  ImapResponseParser p;
  p.feed("* 1 FETCH {5}\r\nab\r\nc\r\n");
  std::vector<std::string> lines;
  std::string line;
  Error e = Error::message("");
  while (p.next_line(&line, &e) == Status::kComplete) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"* 1 FETCH {5}\r\n", "ab\r\n", "c\r\n"}));
  // Bytes without a line end stay visible through pending() until discard() drops them.
  p.feed("rest");
  EXPECT_EQ(p.pending(), "rest");
  p.discard();
  EXPECT_EQ(p.pending(), "");
}

TEST(ImapResponseParser, LossyUtf8KeepsValidTextAndReplacesTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The rows also fix how many replacement characters (EF BF BD) appear: one for the two bytes of
  // a cut sequence, one for the three bytes of a surrogate, but two for the overlong pair.
  const std::vector<Case> cases = {
      {"valid", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"latin-1 byte", "a\xFC" "b", "a\xEF\xBF\xBD" "b"},
      {"cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80!", "\xEF\xBF\xBD!"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::net::imap
