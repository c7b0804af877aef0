/*
 * Pins writing, parsing and merging of vCards, with written and merged text compared as whole
 * strings where line order and line ends matter. Contacts pass through write_vcard, and several
 * tests feed the result to parse_vcards to see which fields survive. Ids tie the two sides
 * together: parsing builds "vcf-<account>-<UID>", and writing cuts that prefix off again, so the
 * two must change together. merge_vcard instead edits a server's own text, guided by a mask of
 * fields and a time for REV. The tests share no state.
 */
#include "groupware/vcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::groupware {
namespace {

// The fixed account "a1" matters to the written UID: an id such as "vcf-a1-srv-uid" carries this
// account and goes out as "srv-uid", while a plain id such as "c1" goes out whole.
Contact contact(std::string id, std::string name) {
  Contact c;
  c.id = std::move(id);
  c.account_id = "a1";
  c.display_name = std::move(name);
  return c;
}

TEST(WriteVcard, LinesOfEachCard) {
  EXPECT_EQ(write_vcard({}), "");
  // A line feed in an id is dropped, giving UID:c1, because a raw break would start a new property
  // line. In notes it is kept as the two characters \n instead.
  Contact bare = contact("c\n1", "");
  bare.photo_data_url = "data:image/png;base64,AAAA";
  // The comma is treated in two ways: FN escapes it, while N splits there into family name "Berg"
  // and given name "Anna".
  Contact full = contact("c2", "Berg, Anna");
  full.email = "anna\r@x.org";
  full.phone = "+49 30";
  full.organization = "ACME; Labs";
  full.role = "Chief";
  full.notes = "two\nlines";
  // The bare contact shows which lines appear without data: FN and N are written even when empty,
  // as vCard 3.0 requires both, while EMAIL, TEL, ORG, TITLE and NOTE are left out.
  EXPECT_EQ(write_vcard({bare, full}),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:\r\nN:;;;;\r\n"
            "PHOTO;ENCODING=b;TYPE=PNG:AAAA\r\nEND:VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c2\r\nFN:Berg\\, Anna\r\nN:Berg;Anna;;;\r\n"
            "EMAIL;TYPE=INTERNET:anna@x.org\r\nTEL;TYPE=WORK,VOICE:+49 30\r\n"
            "ORG:ACME\\; Labs\r\nTITLE:Chief\r\nNOTE:two\\nlines\r\nEND:VCARD\r\n");
}

TEST(ParseVcards, CardsAndTheirFields) {
  // Six BEGIN lines yield three contacts. The card with neither FN nor EMAIL is dropped, a second
  // BEGIN discards the card still open, and the last card has no END.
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
  // The first EMAIL line is empty and is passed over, so the first address with text wins. Later
  // ones do not replace it.
  EXPECT_EQ(a.email, "first@x.org");
  EXPECT_EQ(a.phone, "+49 1");
  // Empty components at the end of ORG are cut, while the separator between filled ones stays.
  EXPECT_EQ(a.organization, "ACME;Labs");
  EXPECT_EQ(a.role, "Chief");
  EXPECT_EQ(a.notes, "two\nlines");
  EXPECT_FALSE(a.remote_href.has_value());
  EXPECT_FALSE(a.photo_data_url.has_value());
  // An empty FN falls back to the address. The backslash survives because EMAIL values are not
  // unescaped as FN and NOTE are.
  EXPECT_EQ(cards[1].display_name, "only\\mail@x.org");
  // A card without a UID gets a generated id of 36 characters, the length of a UUID in text form.
  EXPECT_EQ(cards[1].id.size(), 36u);
  EXPECT_EQ(cards[2].display_name, "Kept");
}

// Phone exports in vCard 2.1 write non-ASCII text quoted-printable, with soft line breaks
// and their own charset; group cards list members and are no people.
TEST(ParseVcards, QuotedPrintableAndGroups) {
  struct Case {
    const char* name;
    std::string card;
    std::string display_name, organization, notes;
  };
  // Decoding is decided per property: ORG has no encoding parameter, so "Stra=DFe" stays literal
  // beside a decoded FN. A trailing "=" joins the next line although that line has no leading
  // space, so ordinary unfolding would not join it; the encoded =0D=0A stays as a real line break.
  const std::vector<Case> cases = {
      {"UTF-8", "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller\r\n",
       "J\u00fcrgen M\u00fcller", "", ""},
      {"2.1 bare parameter and Latin-1",
       "FN;QUOTED-PRINTABLE;CHARSET=ISO-8859-1:=DCbel\r\nORG:Stra=DFe\r\n", "\u00dcbel",
       "Stra=DFe", ""},
      {"soft line break", "FN:Anna\r\nNOTE;ENCODING=QUOTED-PRINTABLE:erste Zeile=0D=0A=\r\nzweite =\r\nZeile\r\n",
       "Anna", "", "erste Zeile\r\nzweite Zeile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_vcards("BEGIN:VCARD\r\nVERSION:2.1\r\n" + c.card + "END:VCARD\r\n", "a");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].display_name, c.display_name);
    EXPECT_EQ(read[0].organization, c.organization);
    EXPECT_EQ(read[0].notes, c.notes);
  }
  // Both cards have an FN and would otherwise be imported, so the group marker alone must drop
  // them, in its 4.0 form and in the X- form used with 3.0.
  EXPECT_TRUE(parse_vcards("BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\n"
                           "MEMBER:urn:uuid:1\r\nEND:VCARD\r\n"
                           "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                           "FN:Familie\r\nEND:VCARD\r\n",
                           "a")
                  .empty());
}

TEST(ParseVcards, WrittenCardsReadBackUnderTheImportingAccount) {
  Contact c = contact("c1", "Anna; B");
  c.email = "a@x.org";
  c.notes = "line\nbreak";
  c.organization = "Org, Inc";
  // Reading under "a2" shows that the account part of the id comes from the importing account and
  // not from the text.
  auto back = parse_vcards(write_vcard({c}), "a2");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "vcf-a2-c1");
  EXPECT_EQ(back[0].display_name, "Anna; B");
  EXPECT_EQ(back[0].notes, "line\nbreak");
  EXPECT_EQ(back[0].organization, "Org, Inc");
}

TEST(Vcard, SeveralAddressesNumbersAndPhotoRoundTrip) {
  Contact c = contact("vcf-a1-srv-uid", "Ada King Lovelace");
  c.account_id = "a1";
  c.email = "ada@home.org";
  // The main address stands second in this list. The writer moves it to the front with its listed
  // type HOME and does not write it twice.
  c.emails_json = R"([{"type":"work","value":"ada@work.org"},{"type":"home","value":"ada@home.org"}])";
  c.phone = "+44 1";
  // The main number is missing from this list, so it is written first with the default type WORK
  // and the listed one follows.
  c.phones_json = R"([{"type":"cell","value":"+44 2"}])";
  c.photo_data_url = "data:image/jpeg;base64,/9j/4AAQ";
  const std::string text = write_vcard({c});
  EXPECT_EQ(text,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:srv-uid\r\nFN:Ada King Lovelace\r\n"
            "N:Lovelace;Ada King;;;\r\nEMAIL;TYPE=INTERNET,HOME:ada@home.org\r\n"
            "EMAIL;TYPE=INTERNET,WORK:ada@work.org\r\nTEL;TYPE=WORK,VOICE:+44 1\r\n"
            "TEL;TYPE=CELL,VOICE:+44 2\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\nEND:VCARD\r\n");
  auto back = parse_vcards(text, "a1");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, c.id);
  EXPECT_EQ(back[0].email, "ada@home.org");
  // The list read back follows the order of the lines, so it starts with the main address and
  // differs from the list that was written.
  EXPECT_EQ(back[0].emails_json,
            R"([{"type":"home","value":"ada@home.org"},{"type":"work","value":"ada@work.org"}])");
  EXPECT_EQ(back[0].phones_json,
            R"([{"type":"work","value":"+44 1"},{"type":"cell","value":"+44 2"}])");
  EXPECT_EQ(back[0].photo_data_url, c.photo_data_url);

  // Version 4.0 puts the photo in the value as a data URI and may write a number as a tel: URI,
  // whose scheme must not end up in the phone field.
  auto v4 = parse_vcards("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:X\r\nPHOTO:data:image/png;base64,iVBO\r\n"
                         "TEL;VALUE=uri:tel:+1-555\r\nEND:VCARD\r\n",
                         "a1");
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].photo_data_url, "data:image/png;base64,iVBO");
  EXPECT_EQ(v4[0].phone, "+1-555");
}

TEST(MergeVcard, KeepsWhatTheCodecDoesNotManage) {
  const std::string server =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:srv\r\nFN:Old\r\nN:Old;;;;\r\nEMAIL:old@x.org\r\n"
      "ADR;TYPE=HOME:;;Street 1;Town;;123;DE\r\nitem1.URL:https://x.org\r\nBDAY:1990-01-01\r\n"
      "END:VCARD\r\n";
  const SysNanos kNoRev{};  // the card has no REV to renew
  Contact c = contact("vcf-a1-srv", "New Name");
  c.account_id = "a1";
  c.email = "new@x.org";
  std::optional<std::string> merged = merge_vcard(server, c, kAllContactFields, kNoRev);
  ASSERT_TRUE(merged);
  // Managed lines are replaced at their old place. ADR, the grouped URL and BDAY come back
  // unchanged and in order, so saving a contact does not lose data the program has no field for.
  EXPECT_EQ(*merged,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:srv\r\nFN:New Name\r\nN:Name;New;;;\r\n"
            "EMAIL;TYPE=INTERNET:new@x.org\r\nADR;TYPE=HOME:;;Street 1;Town;;123;DE\r\n"
            "item1.URL:https://x.org\r\nBDAY:1990-01-01\r\nEND:VCARD\r\n");
  // Text without END:VCARD gives no result rather than a patched half card.
  EXPECT_FALSE(merge_vcard("BEGIN:VCARD\r\nFN:cut", c, kAllContactFields, kNoRev));

  // A changed card renews its REV; an unchanged one keeps it.
  const std::string revised =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:r\r\nFN:Old\r\nREV:20200101T000000Z\r\nEND:VCARD\r\n";
  // These seconds are 2030-01-02 03:04:05 UTC, which is the REV expected below.
  const SysNanos at = SysNanos(std::chrono::seconds(1893553445));
  Contact r = contact("vcf-a1-r", "New");
  std::optional<std::string> renamed = merge_vcard(revised, r, kContactName, at);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->find("\r\nREV:20300102T030405Z\r\n"), std::string::npos) << *renamed;
  // With an empty mask the text returns byte for byte, although the contact's name differs and a
  // new time is given.
  EXPECT_EQ(merge_vcard(revised, r, 0, at), revised);
}

}  // namespace
}  // namespace corvane::groupware
