/*
 * Checks the address helpers with tables of named cases: a list is cut into pieces, a piece is
 * reduced to its bare address or parsed into name and address, and line breaks are dropped from a
 * text. Table rows run under SCOPED_TRACE, so a failure names its case and the remaining rows
 * still run.
 */
#include "mail/outgoing/addresses.h"

#include <gtest/gtest.h>

namespace corvane::mail {
namespace {

TEST(SplitAddressList, SplitsOnlyOutsideQuotesAndBrackets) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // In the escaped quote case the backslash keeps the name open, so the comma after b stays and
  // the one after the bracket splits. A bracket inside quotes opens nothing, so a later comma
  // still splits. Blank pieces are dropped, which makes " , ;, " an empty list.
  const std::vector<Case> cases = {
      {"comma in plain name splits", "Doe, John <j@x.org>", {"Doe", "John <j@x.org>"}},
      {"comma in quoted name stays", "\"Doe, John\" <j@x.org>", {"\"Doe, John\" <j@x.org>"}},
      {"comma inside brackets stays", "<a,b@x.org>, c@x.org", {"<a,b@x.org>", "c@x.org"}},
      {"semicolon separates", "a@x.org;b@x.org", {"a@x.org", "b@x.org"}},
      {"only separators", " , ;, ", {}},
      {"escaped quote keeps quoting", R"("a\"b, c" <d@x.org>, e@x.org)",
       {R"("a\"b, c" <d@x.org>)", "e@x.org"}},
      {"brackets inside quotes are plain", "\"<x\" a@x.org, b@x.org",
       {"\"<x\" a@x.org", "b@x.org"}},
      {"pieces are trimmed", "  a@x.org  ,\tb@x.org\n", {"a@x.org", "b@x.org"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_address_list(c.input), c.want);
  }
}

TEST(ExtractAddrSpec, BareAddressOfEachForm) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Stray or reversed brackets form no pair and stay in the result; of two pairs the last is
  // taken.
  const std::vector<Case> cases = {
      {"quoted name and brackets", "\"Doe, John\" <john@x.org>", "john@x.org"},
      {"single quotes", "'john@x.org'", "john@x.org"},
      {"closing bracket without opening", "john@x.org>", "john@x.org>"},
      {"spaces inside brackets", "Name < john@x.org >", "john@x.org"},
      {"last pair wins", "<a@x.org> <b@x.org>", "b@x.org"},
      {"bracket order reversed", ">a@x.org<", ">a@x.org<"},
      {"mixed quotes at both ends", "\"'john@x.org'\"", "john@x.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_addr_spec(c.input), c.want);
  }
}

TEST(StripLineBreaks, DropsOnlyNulCrLfAndAppends) {
  std::string out = ">";
  // The length is given because the literal holds a NUL that would end it early: nine single bytes
  // plus two for the umlaut make 11. Tab and umlaut must survive.
  strip_line_breaks(out, std::string("a\rb\nc\0d\te\u00e4", 11));
  EXPECT_EQ(out, ">abcd\te\u00e4");
}

TEST(ParseMailbox, AcceptsMailboxFormsAndRefusesOthers) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<Mailbox> want;
  };
  // A display name comes back unquoted and unescaped, while a quoted local part keeps its quotes.
  const std::vector<Case> cases = {
      {"bare", "john@x.org", Mailbox{"", "john@x.org"}},
      {"brackets only", "<john@x.org>", Mailbox{"", "john@x.org"}},
      {"plain name", "John Doe <john@x.org>", Mailbox{"John Doe", "john@x.org"}},
      {"quoted name with escapes", R"("Doe, \"J\"" <john@x.org>)",
       Mailbox{"Doe, \"J\"", "john@x.org"}},
      {"umlaut name", "J\u00fcrgen <j@x.org>", Mailbox{"J\u00fcrgen", "j@x.org"}},
      {"quoted local part", "\"john doe\"@x.org", Mailbox{"", "\"john doe\"@x.org"}},
      {"address literal", "a@[127.0.0.1]", Mailbox{"", "a@[127.0.0.1]"}},
      {"no at", "john", std::nullopt},
      {"empty domain", "john@", std::nullopt},
      {"double dot", "jo..hn@x.org", std::nullopt},
      {"space in address", "jo hn@x.org", std::nullopt},
      {"text after bracket", "<a@x.org> b", std::nullopt},
      {"line break in name", "Evil\r\nBcc: x@y.org <a@x.org>", std::nullopt},
      {"unclosed quote", "\"John <a@x.org>", std::nullopt},
      {"label starting with hyphen", "a@-x.org", std::nullopt},
      {"empty", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mailbox(c.input), c.want);
  }
}

}  // namespace
}  // namespace corvane::mail
