#include "groupware/vcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::groupware {
namespace {

Contact contact(std::string id, std::string name) {
  Contact c;
  c.id = std::move(id);
  c.account_id = "a1";
  c.display_name = std::move(name);
  return c;
}

TEST(WriteVcard, LinesOfEachCard) {
  EXPECT_EQ(write_vcard({}), "");
  Contact bare = contact("c\n1", "");
  bare.photo_data_url = "data:image/png;base64,AAAA";  // never written
  Contact full = contact("c2", "Berg, Anna");
  full.email = "anna\r@x.org";
  full.phone = "+49 30";
  full.organization = "ACME; Labs";
  full.role = "Chief";
  full.notes = "two\nlines";
  EXPECT_EQ(write_vcard({bare, full}),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:\r\nEND:VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c2\r\nFN:Berg\\, Anna\r\n"
            "EMAIL;TYPE=INTERNET:anna@x.org\r\nTEL;TYPE=WORK,VOICE:+49 30\r\n"
            "ORG:ACME\\; Labs\r\nTITLE:Chief\r\nNOTE:two\\nlines\r\nEND:VCARD\r\n");
}

TEST(ParseVcards, CardsAndTheirFields) {
  const std::string text =
      "begin:vcard\r\nVERSION:4.0\r\nuid: u1 \r\nfn:Berg\\, Anna\r\n"
      "EMAIL;TYPE=work:\r\nEMAIL: first@x.org \r\nEMAIL:second@x.org\r\n"
      "item1.EMAIL:grouped@x.org\r\nTEL;TYPE=cell:+49 1\r\nTEL:+49 2\r\n"
      "ORG:ACME;Labs;;\r\nTITLE:Chief\r\nNOTE:two\\nlines\r\nEND:vcard\r\n"
      "BEGIN:VCARD\nFN:\nEMAIL:only\\mail@x.org\nEND:VCARD\n"
      "BEGIN:VCARD\nN:Doe;John\nTEL:1\nORG:X\nEND:VCARD\n"  // neither FN nor EMAIL
      "BEGIN:VCARD\nFN:Discarded\nBEGIN:VCARD\nFN:Kept\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:Unfinished\n";
  auto cards = parse_vcards(text, "acc");
  ASSERT_EQ(cards.size(), 3u);
  const Contact& a = cards[0];
  EXPECT_EQ(a.id, "vcf-acc-u1");
  EXPECT_EQ(a.account_id, "acc");
  EXPECT_EQ(a.display_name, "Berg, Anna");
  EXPECT_EQ(a.email, "first@x.org");
  EXPECT_EQ(a.phone, "+49 1");
  EXPECT_EQ(a.organization, "ACME;Labs");
  EXPECT_EQ(a.role, "Chief");
  EXPECT_EQ(a.notes, "two\nlines");
  EXPECT_FALSE(a.remote_href.has_value());
  EXPECT_FALSE(a.photo_data_url.has_value());
  EXPECT_EQ(cards[1].display_name, "only\\mail@x.org");
  EXPECT_EQ(cards[1].id.size(), 36u);
  EXPECT_EQ(cards[2].display_name, "Kept");
}

TEST(ParseVcards, WrittenCardsReadBackUnderTheImportingAccount) {
  Contact c = contact("c1", "Anna; B");
  c.email = "a@x.org";
  c.notes = "line\nbreak";
  c.organization = "Org, Inc";
  auto back = parse_vcards(write_vcard({c}), "a2");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "vcf-a2-c1");
  EXPECT_EQ(back[0].display_name, "Anna; B");
  EXPECT_EQ(back[0].notes, "line\nbreak");
  EXPECT_EQ(back[0].organization, "Org, Inc");
}

}  // namespace
}  // namespace corvane::groupware
