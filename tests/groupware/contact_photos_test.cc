/*
 * Checks how contact photos are recognised, picked and looked up. The picking tests write real
 * files into a temporary directory and let a recording desktop answer the file dialog with their
 * paths; the chosen file is then checked for size and leading bytes and returned as a data URL.
 * Messages and dialog titles exist in English and German, chosen by a flag. The last tests store
 * contacts and build the map from mail address to photo, in which the first contact to claim an
 * address keeps it.
 */
#include "groupware/contact_photos.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "groupware/contacts.h"
#include "groupware_fixture.h"
#include "support/recording_desktop.h"

namespace corvane::groupware {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The full eight-byte PNG signature; a shorter prefix is not accepted as PNG.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

TEST(PhotoMediaType, MagicBytesDecide) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string_view> want;
  };
  // The RIFF strings carry an explicit length because their size field contains zero bytes, at
  // which a plain literal would end. A WebP needs 12 bytes: "RIFF", four bytes of size and "WEBP".
  // The cut case has 11, just as the cut PNG has 7 of 8 and the cut JPEG 2 of 3.
  const std::vector<Case> cases = {
      {"png", kPng + "rest", "image/png"},
      {"png signature alone", kPng, "image/png"},
      {"png cut short", kPng.substr(0, 7), std::nullopt},
      {"jpeg of three bytes", "\xFF\xD8\xFF", "image/jpeg"},
      {"jpeg cut short", "\xFF\xD8", std::nullopt},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"riff but wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"webp cut short", std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"gif", "GIF89a....", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(photo_media_type(bytes_of(c.bytes)), c.want);
  }
}

class PickPhotoTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    std::filesystem::path p = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // The answer must be queued before the call that opens the dialog. It is a list of chosen paths,
  // or nullopt for a dialog the user cancelled.
  Result<std::optional<std::string>> pick(runtime::DialogAnswer answer, bool german = false,
                                          bool compose = false) {
    desktop_.answer_next_dialog(std::move(answer));
    return pick_contact_photo(desktop_, german, compose);
  }
  corvane::testing::TempDir dir_;
  corvane::testing::RecordingDesktop desktop_;
};

TEST_F(PickPhotoTest, ReturnsTheFileAsADataUrl) {
  // Named .jpg but holding PNG bytes: the content decides the media type, not the extension.
  auto png = pick(std::vector<std::string>{file("photo.jpg", kPng + "xy")});
  ASSERT_TRUE(png.ok()) << png.error().text();
  // Eight signature bytes and "xy" make 10 bytes, hence 16 base64 characters with two padding
  // signs. The three-byte JPEG below fills one group and needs none.
  EXPECT_EQ(*png, "data:image/png;base64,iVBORw0KGgp4eQ==");
  auto jpeg = pick(std::vector<std::string>{file("tiny", "\xFF\xD8\xFF")}, true, true);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(*jpeg, "data:image/jpeg;base64,/9j/");
  // Cancelling is a success without a value, so callers must look at the optional before using it.
  auto cancelled = pick(std::nullopt);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());

  auto dialogs = desktop_.dialogs();
  // The cancelled dialog is recorded as well, and the records follow the order of the calls. A
  // wrong count stops the test before the indexing below.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "Choose Contact Photo (PNG, JPEG, or WebP, max. 4 MB)");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "Images");
  EXPECT_EQ(dialogs[0].filters[0].extensions,
            std::vector<std::string>({"png", "jpg", "jpeg", "webp"}));
  EXPECT_FALSE(dialogs[0].multiple);
  EXPECT_EQ(dialogs[1].title, "Bild einfügen (PNG, JPEG oder WebP, max. 4 MB)");
  EXPECT_EQ(dialogs[1].filters[0].name, "Bilder");
}

TEST_F(PickPhotoTest, SizeAndTypeLimits) {
  // Exactly kMaxPhotoBytes long, signature included: the limit itself is still accepted, and the
  // "one byte over" case adds a single byte to it.
  const std::string at_limit = kPng + std::string(kMaxPhotoBytes - kPng.size(), 'x');
  auto accepted = pick(std::vector<std::string>{file("big.png", at_limit)});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_TRUE((*accepted)->starts_with("data:image/png;base64,iVBORw0KGgp4eHh4"));

  const std::string size_text = "Image must be at most 4 MB.";
  struct Case {
    std::string name;
    runtime::DialogAnswer answer;
    std::string want;
  };
  // An empty file gets the size message, not the one about the type. The missing file has an
  // absolute path, so it passes the path check and fails with the system's text; a relative path
  // or an empty choice is refused as invalid.
  const std::vector<Case> cases = {
      {"one byte over", std::vector<std::string>{file("over.png", at_limit + "x")}, size_text},
      {"empty file", std::vector<std::string>{file("empty.png", "")}, size_text},
      {"gif named png", std::vector<std::string>{file("anim.png", "GIF89a")},
       "Only PNG, JPEG, or WebP images are supported."},
      {"missing file", std::vector<std::string>{(dir_ / "gone.png").string()},
       "No such file or directory (os error 2)"},
      {"relative path", std::vector<std::string>{"photo.png"}, "Selected file is invalid."},
      {"no path", std::vector<std::string>{}, "Selected file is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pick(c.answer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(false), c.want);
  }
  // The same refusal as the empty file above, now read in German.
  auto german = pick(std::vector<std::string>{file("empty.png", "")}, true);
  ASSERT_FALSE(german.ok());
  EXPECT_EQ(german.error().text(true), "Bild darf maximal 4 MB groß sein.");
}

class PhotoMapTest : public testing::GroupwareStoreTest {
 protected:
  void add(std::string id, std::string email, std::optional<std::string> emails_json,
           std::optional<std::string> photo) {
    Contact c;
    c.id = std::move(id);
    c.account_id = "a1";
    // Repeating the id as name makes the order by id, by name and by insertion the same, so the
    // "first" contact is unambiguous.
    c.display_name = c.id;
    c.email = std::move(email);
    c.emails_json = std::move(emails_json);
    c.photo_data_url = std::move(photo);
    ASSERT_TRUE(upsert_contact(*db_, c).ok());
  }
};

TEST_F(PhotoMapTest, EveryAddressOfAContactWithAPhotoFirstOneWins) {
  add("1", "  Anna@Example.ORG ", R"([{"type":"work","value":" A2@x.org"},{"type":"x"},7,
      {"value":""},{"value":5}])", "data:image/png;base64,AAAA");
  add("2", "anna@example.org", R"([{"value":"b@x.org"}])", "data:image/jpeg;base64,/9j/");
  add("3", "c@x.org", "not json", "data:image/webp;base64,UklG");
  add("4", "d@x.org", R"({"value":"obj@x.org"})", "data:image/png;base64,BBBB");
  add("5", "nophoto@x.org", R"([{"value":"np@x.org"}])", std::nullopt);
  // The text after the array makes the whole JSON unreadable, and there is no primary address, so
  // this contact adds nothing.
  add("6", "", R"([{"value":"e@x.org"}] trailing)", "data:image/png;base64,CCCC");
  exec("INSERT INTO contacts (id, account_id, display_name, email, photo_data_url) "
       "VALUES ('7', 'a1', '7', 'empty@x.org', '')");
  auto map = list_contact_photo_map(*db_);
  ASSERT_TRUE(map.ok()) << map.error().text();
  nlohmann::json want = {{"anna@example.org", "data:image/png;base64,AAAA"},
                         {"a2@x.org", "data:image/png;base64,AAAA"},
                         {"b@x.org", "data:image/jpeg;base64,/9j/"},
                         {"c@x.org", "data:image/webp;base64,UklG"},
                         {"d@x.org", "data:image/png;base64,BBBB"}};
  // The whole map is compared, so an extra address fails the test just as a missing one does.
  EXPECT_EQ(nlohmann::json(*map), want);
}

}  // namespace
}  // namespace corvane::groupware
