/*
 * Checks how raw address header text is split into mailboxes and groups. Most inputs run through
 * parse_address_list, all_mailboxes and format_address in turn, so one expected string covers
 * splitting, decoding and quoting together. Group structure is lost on that path and is therefore
 * tested on the entries themselves.
 */
#include "mail/address_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/parse.h"

namespace corvane::mail {
namespace {

// Groups are flattened into their members here, so an empty group adds nothing and a group's name
// does not show.
std::string display(std::string_view raw) {
  std::string out;
  for (const Mailbox& m : all_mailboxes(parse_address_list(raw))) {
    if (!out.empty()) out += " | ";
    out += format_address(m.name, m.address);
  }
  return out;
}

TEST(AddressList, Forms) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // entries joined with " | "
  };
  // Some rows mark borders between similar inputs: one lone word is kept as a local part, but two
  // words without an address are dropped. A comment after a complete address becomes the name,
  // while one inside the domain is discarded. Blanks between two encoded words vanish, so the
  // space in the decoded name comes from the encoded text.
  const std::vector<Case> cases = {
      {"name and address", "Anna Beispiel <anna@example.org>", "Anna Beispiel <anna@example.org>"},
      {"bare address", "anna@example.org", "anna@example.org"},
      {"two", "A <a@x.org>, b@y.org", "A <a@x.org> | b@y.org"},
      {"quoted name with comma", "\"Doe, John\" <j@x.org>", "\"Doe, John\" <j@x.org>"},
      {"name without angle brackets", "Anna Beispiel anna@example.org",
       "Anna Beispiel <anna@example.org>"},
      {"old comment name", "anna@example.org (Anna B.)", "Anna B. <anna@example.org>"},
      {"dotted name", "John Q. Public <jqp@x.org>", "John Q. Public <jqp@x.org>"},
      {"group", "Team: a@x.org, B <b@x.org>;, c@y.org", "a@x.org | B <b@x.org> | c@y.org"},
      {"empty group", "undisclosed-recipients:;", ""},
      {"route", "<@relay.org,@other.org:user@host.org>", "user@host.org"},
      {"empty entries", ", a@x.org,,", "a@x.org"},
      {"lone local part", "postmaster", "postmaster"},
      {"words without address dropped", "Nur Name", ""},
      {"encoded words split", "=?UTF-8?B?SsO8cmdlbg==?= =?UTF-8?B?IE3DvGxsZXI=?= <jm@x.org>",
       "J\u00fcrgen M\u00fcller <jm@x.org>"},
      {"encoded word in quotes", "\"=?UTF-8?Q?J=C3=BCrgen?=\" <jm@x.org>", "J\u00fcrgen <jm@x.org>"},
      {"raw 8-bit name", "J\xfcrgen <jm@x.org>", "J\u00fcrgen <jm@x.org>"},
      {"unclosed angle", "A <a@x.org", "A <a@x.org>"},
      {"quoted local part", "\"a b\"@x.org", "\"a b\"@x.org"},
      {"domain literal", "a@[192.0.2.1]", "a@[192.0.2.1]"},
      {"obsolete spaces around dots", "jdoe@test . example", "jdoe@test.example"},
      {"obsolete comment in domain", "jdoe@test (c) .example, b@y.org", "jdoe@test.example | b@y.org"},
      {"name after bare address stays out", "jdoe@test.example Anna", "jdoe@test.example"},
      {"folded", "A\r\n <a@x.org>,\r\n\tb@y.org", "A <a@x.org> | b@y.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display(c.input), c.want);
  }
}

TEST(AddressList, GroupsKeepTheirMembers) {
  // An empty group must still produce an entry. The group's own name is kept in mailbox.name,
  // beside its members.
  std::vector<AddressEntry> entries = parse_address_list("Leer:;, Team: a@x.org;");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].is_group);
  EXPECT_TRUE(entries[0].members.empty());
  ASSERT_EQ(entries[1].members.size(), 1u);
  EXPECT_EQ(entries[1].mailbox.name, "Team");
}

}  // namespace
}  // namespace corvane::mail
