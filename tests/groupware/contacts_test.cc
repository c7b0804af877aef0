/*
 * Covers contacts from their JSON form through storing and searching to the lookup of a single
 * photo. A contact built by the helper goes in through the upsert and is read back by the queries
 * or by raw SQL, which also plants damaged values. The store matches a contact by id or by account
 * and href together, and an update rewrites the row instead of merging into it. Accounts a1 and a2
 * must already be there for the foreign key to accept a row.
 */
#include "groupware/contacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "groupware_fixture.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

Contact contact(std::string id, std::string account, std::string name,
                std::optional<std::string> href = std::nullopt) {
  Contact c;
  c.id = std::move(id);
  c.account_id = std::move(account);
  c.display_name = std::move(name);
  c.remote_href = std::move(href);
  return c;
}

class ContactsTest : public testing::GroupwareStoreTest {
 protected:
  void upsert(const Contact& c) {
    Status s = upsert_contact(*db_, c);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // Passes the query on untouched, so trimming and case folding are the search's own work. Names
  // come back in result order; a failed query is recorded and gives an empty list.
  std::vector<std::string> names(std::optional<std::string_view> query) {
    auto all = query_contacts(*db_, query, true);
    EXPECT_TRUE(all.ok()) << (all.ok() ? "" : all.error().text());
    std::vector<std::string> out;
    if (all.ok()) for (const auto& c : *all) out.push_back(c.display_name);
    return out;
  }
};

TEST(ContactJson, DefaultsAndRefusals) {
  // displayName must be present but may be empty.
  auto c = contact_from_json(json::parse(R"({"id":"c","accountId":"a","displayName":""})"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(corvane::json::write_compact(contact_to_json(*c)),
            R"({"id":"c","accountId":"a","remoteHref":null,"displayName":"","email":"",)"
            R"("phone":"","organization":"","role":"","notes":"","department":"",)"
            R"("birthday":null,"anniversary":null,"website":"","emailsJson":null,)"
            R"("phonesJson":null,"addressesJson":null,"urlsJson":null,"categoriesJson":null,)"
            R"("photoDataUrl":null})");
  struct Case {
    std::string name, input, want;
  };
  // The fields ending in Json carry JSON as text, so a real object there is refused like any other
  // non-string. As with email, null does not stand for a default.
  const std::vector<Case> cases = {
      {"no displayName", R"({"id":"c","accountId":"a"})", "missing field `displayName`"},
      {"null email", R"({"id":"c","accountId":"a","displayName":"n","email":null})",
       "invalid type for `email`: expected a string"},
      {"number as website", R"({"id":"c","accountId":"a","displayName":"n","website":3})",
       "invalid type for `website`: expected a string"},
      {"object as emailsJson", R"({"id":"c","accountId":"a","displayName":"n","emailsJson":{}})",
       "invalid type for `emailsJson`: expected a string"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = contact_from_json(json::parse(k.input));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), k.want);
  }
}

TEST_F(ContactsTest, SearchFoldsAllLettersAndKeepsLikeWildcards) {
  Contact anna = contact("1", "a1", "Anna Berg");
  anna.email = "ANNA@Example.org";
  Contact oe = contact("2", "a2", "Öztürk");
  Contact oe_small = contact("3", "a1", "özil");
  Contact abc = contact("4", "a1", "abc");
  abc.organization = "Müller & Söhne";
  Contact tagged = contact("5", "a2", "Tagged");
  tagged.emails_json = R"([{"type":"work","value":"t@x.org"}])";
  tagged.categories_json = R"(["Familie"])";
  Contact phoned = contact("6", "a1", "Phoned");
  // Has "work" in its phones JSON, yet the search for "work" below finds only Tagged: that column
  // is not searched. The primary number set next is, which is why "1234" finds this contact.
  phoned.phones_json = R"([{"type":"work","value":"+49 30"}])";
  phoned.phone = "+49 30 1234";
  for (const Contact& c : {anna, oe, oe_small, abc, tagged, phoned}) upsert(c);

  struct Case {
    std::string name;
    std::optional<std::string> query;
    std::vector<std::string> want;
  };
  // NOCASE puts abc before Anna Berg, because b comes before n. In UTF-8 Ö is C3 96 and ö is C3
  // B6, so Öztürk comes before özil although z-i would precede z-t. Blanks around a query are
  // trimmed, and a query of blanks alone counts as none. The term may match anywhere in a column,
  // as "ÜLLER"-like umlauts inside the organization show.
  const std::vector<Case> cases = {
      // NOCASE folds ASCII only: other letters sort by their bytes, after the ASCII ones.
      {"no query lists all by name", std::nullopt,
       {"abc", "Anna Berg", "Phoned", "Tagged", "Öztürk", "özil"}},
      {"blanks list all", " \t ", {"abc", "Anna Berg", "Phoned", "Tagged", "Öztürk", "özil"}},
      {"ASCII letters fold both ways", "  ANNA@example ", {"Anna Berg"}},
      // Both sides fold by the full Unicode rules: umlauts find each other in any case.
      {"capital umlaut finds both spellings", "Öz", {"Öztürk", "özil"}},
      {"small umlaut finds both spellings", "öz", {"Öztürk", "özil"}},
      {"umlaut inside another column", "MüLLER", {"abc"}},
      {"capitals find the small letters stored", "MÜLLER & SÖHNE", {"abc"}},
      {"a name in capitals finds its stored spelling", "ÖZTÜRK", {"Öztürk"}},
      {"underscore matches one character", "a_c", {"abc"}},
      {"percent alone matches all", "%", {"abc", "Anna Berg", "Phoned", "Tagged", "Öztürk", "özil"}},
      {"emails JSON text is searched", "work", {"Tagged"}},
      {"categories JSON text is searched", "familie", {"Tagged"}},
      {"primary phone is searched", "1234", {"Phoned"}},
      {"nothing matches", "zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case has no query, which is different from passing an empty string.
    // Otherwise it views the case's own string, which outlives the call.
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(names(q), c.want);
  }
}

TEST_F(ContactsTest, PhotosOnlyWhenAskedFor) {
  Contact c = contact("1", "a1", "P");
  c.photo_data_url = "data:image/png;base64,AAAA";
  upsert(c);
  auto with = list_contacts(db_, std::nullopt, true);
  // The lower-case "p" also has to find the contact "P", so the search and the omitted photo are
  // tested together.
  auto without = list_contacts(db_, std::string("p"), false);
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ((*with)[0]["photoDataUrl"], "data:image/png;base64,AAAA");
  // The key stays in the object with null, so a reader cannot tell an omitted photo from a contact
  // without one.
  EXPECT_TRUE((*without)[0]["photoDataUrl"].is_null());
}

TEST_F(ContactsTest, UpsertRules) {
  Contact first = contact("c1", "a1", "First", "srv-1");
  first.photo_data_url = "data:image/png;base64,AAAA";
  first.birthday = "1990-01-01";
  upsert(first);
  // A known (account, href) pair under another id updates the stored row.
  Contact again = contact("c9", "a1", "Renamed", "srv-1");
  // A photo of blanks counts as none and clears the stored one to NULL.
  again.photo_data_url = "   ";
  upsert(again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 1);
  // The row keeps the id c1 although the update came as c9; only the data is taken over. Queries
  // without a WHERE work here because there is a single row.
  EXPECT_EQ(value("SELECT id || display_name FROM contacts"), "c1Renamed");
  EXPECT_EQ(value("SELECT photo_data_url FROM contacts"), "<null>");
  // The second contact had no birthday, so the stored one is gone. A caller must pass the complete
  // contact, as fields left out are cleared; the href, below, is the exception.
  EXPECT_EQ(value("SELECT birthday FROM contacts"), "<null>");
  // Same id, other account, no href: every column but account_id, href kept.
  Contact moved = contact("c1", "a2", "Moved");
  moved.photo_data_url = "data:image/jpeg;base64,/9j/";
  upsert(moved);
  EXPECT_EQ(value("SELECT account_id || remote_href || display_name FROM contacts"),
            "a1srv-1Moved");
  EXPECT_EQ(value("SELECT photo_data_url FROM contacts"), "data:image/jpeg;base64,/9j/");
  Status s = upsert_contact(*db_, contact("c2", "ghost", "G"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 1);
}

TEST_F(ContactsTest, PhotoByHrefAndDamagedRows) {
  Contact with = contact("c1", "a1", "W", "h1");
  with.photo_data_url = "data:image/png;base64,AAAA";
  upsert(with);
  upsert(contact("c2", "a1", "N", "h2"));
  // Planted by SQL so that the column holds an empty text and not NULL; the lookup below treats
  // both as no photo.
  exec("INSERT INTO contacts (id, account_id, remote_href, display_name, photo_data_url) "
       "VALUES ('c3', 'a1', 'h3', 'E', '')");
  struct Case {
    std::string account, href;
    std::optional<std::string> want;
  };
  // Account and href must both match, and the href exactly: h1 under a2 and H1 under a1 find
  // nothing. Not finding a row is a success without a photo.
  for (const Case& c : std::vector<Case>{{"a1", "h1", "data:image/png;base64,AAAA"},
                                         {"a1", "h2", std::nullopt},
                                         {"a1", "h3", std::nullopt},
                                         {"a2", "h1", std::nullopt},
                                         {"a1", "H1", std::nullopt}}) {
    SCOPED_TRACE(c.account + "/" + c.href);
    auto photo = load_contact_photo_by_href(*db_, c.account, c.href);
    ASSERT_TRUE(photo.ok());
    EXPECT_EQ(*photo, c.want);
  }
  // Columns added by migrations read as empty when damaged; the others fail the list.
  exec("UPDATE contacts SET department = X'00', website = X'07' WHERE id = 'c1'");
  auto loaded = load_contact(*db_, "c1");
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "" : loaded.error().text());
  EXPECT_EQ((*loaded)->department, "");
  EXPECT_EQ((*loaded)->website, "");
  // Damages c2 and leaves c1 as it is: one unreadable email fails the whole list, not just its own
  // row.
  exec("UPDATE contacts SET email = X'05' WHERE id = 'c2'");
  auto broken = query_contacts(*db_, std::nullopt, false);
  ASSERT_FALSE(broken.ok());
  // Counted from 0: id, account_id, remote_href and display_name come first, so email is 4.
  EXPECT_EQ(broken.error().text(), "Invalid column type Blob at index: 4, name: email");
}

}  // namespace
}  // namespace corvane::groupware
