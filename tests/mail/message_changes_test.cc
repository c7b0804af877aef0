// The local side of flag, deletion and label changes, the label normalisation and the
// keyword mapping of label write-backs.
#include "mail/message_changes.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/ascii.h"
#include "core/unicode.h"
#include "mail_fixture.h"
#include "support/recording_desktop.h"

namespace corvane::mail {
namespace {

using nlohmann::json;

TEST(LabelNormalisation, TrimsDropsAndKeepsTheFirstOfEachCaseFoldedLabel) {
  struct Case {
    std::string name;
    std::vector<std::string> input, want;
  };
  const std::string b64(64, 'b');
  // The first spelling wins, so " Work " leaves "Work" and the later variants vanish. The limit
  // counts bytes, and a longer label is dropped whole rather than cut. The no-break space before
  // "Privat" is two bytes in UTF-8 and is trimmed as one character.
  const std::vector<Case> cases = {
      {"case variants and blanks", {" Work ", "work", "WORK", ""}, {"Work"}},
      {"64 bytes kept, 65 dropped", {b64, std::string(65, 'c')}, {b64}},
      {"unicode white space trimmed", {"\xC2\xA0Privat\n", "\tx"}, {"Privat", "x"}},
      // Only ASCII letters fold: these two differ.
      {"non-ASCII case kept apart", {"\xC3\x84rger", "\xC3\xA4rger"}, {"\xC3\x84rger", "\xC3\xA4rger"}},
      {"order of the argument", {"b", "a", "B"}, {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_labels(c.input), c.want);
  }
}

TEST(LabelKeywords, MapsLabelsAndNeverOntoKeywordsWithAMeaningOfTheirOwn) {
  struct Case {
    std::string label;
    std::optional<std::string> want;
  };
  // After trimming, a byte that may not stand in a keyword becomes "_" and two hex digits: the "ü"
  // in "Büro 2024" gives _C3_BC and the space _20. The underscore itself becomes _5F, so an escape
  // can be told from a plain underscore. A label starting with "$" passes unchanged unless it
  // needs an escape or equals a reserved name in any case; "$seenit" only begins like one and
  // passes.
  const std::vector<Case> cases = {
      {"Work", "$label_Work"},
      {"  B\xC3\xBCro 2024", "$label_B_C3_BCro_202024"},
      {"$Important", "$Important"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "$label__C3_A4_C3_B6_C3_BC"},
      {"\xC3\x84rger", "$label__C3_84rger"},
      {"rger", "$label_rger"},
      {"a b/c:d", "$label_a_20b_2Fc_3Ad"},
      {"a_b", "$label_a_5Fb"},
      {"$a b", "$label_$a_20b"},
      {"   ", std::nullopt},
      {std::string(70, 'x'), "$label_" + std::string(64, 'x')},
      {"$seen", "$label_$seen"},
      {"$Flagged", "$label_$Flagged"},
      {" $JUNK ", "$label_$JUNK"},
      {"$NotJunk", "$label_$NotJunk"},
      {"$phishing", "$label_$phishing"},
      {"$draft", "$label_$draft"},
      {"$answered", "$label_$answered"},
      {"$forwarded", "$label_$forwarded"},
      {"$seenit", "$seenit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(label_to_keyword(c.label), c.want);
    // Every keyword behind the prefix reads back as its label, also lower-cased as servers
    // may send it.
    if (c.want && c.want->starts_with("$label_") && c.label.size() <= 64) {
      // 7 is the length of "$label_"; keyword_to_label expects the text behind the prefix.
      const std::string encoded = c.want->substr(7);
      // The keyword was made from the trimmed label, so the outer blanks cannot come back and are
      // removed before comparing.
      const std::string label(unicode::trim_whitespace(c.label));
      EXPECT_EQ(keyword_to_label(encoded), label);
      std::string lowered = encoded;
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF, which a plain char may hold.
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Lower-casing also changes the hex digits, so "b_c3_bcro_202024" must still decode. The
      // case of the letters is lost for good, hence the comparison that ignores ASCII case.
      EXPECT_TRUE(ascii::iequals(keyword_to_label(lowered), label));
    }
  }
  // Texts that are no encoding of ours (earlier versions, other clients) stay as they are.
  for (const std::string legacy : {"a_bc", "Bro2024", "x_4", "_zz", "_C3"}) {
    // The samples fail to decode in different ways: "Bro2024" has no escape, "_4" is too short,
    // "zz" is not hex, and "_bc" and "_C3" each give a byte that is not valid UTF-8 on its own.
    EXPECT_EQ(keyword_to_label(legacy), legacy);
  }
}

TEST(LabelKeywords, PatchRemovesOldKeywordsAndSetsEveryNewOne) {
  // In the patch null removes a keyword and true sets it. Keywords are compared with their case,
  // so going from "Work" to "work" removes one and sets the other.
  EXPECT_EQ(label_keyword_patch({"Work"}, {"work"}),
            (json{{"keywords/$label_Work", nullptr}, {"keywords/$label_work", true}}));
  // A label that stays is still written as true, so the patch does not depend on the server
  // already having it.
  EXPECT_EQ(label_keyword_patch({"Work", "Old"}, {"Work"}),
            (json{{"keywords/$label_Old", nullptr}, {"keywords/$label_Work", true}}));
  EXPECT_EQ(label_keyword_patch({"Work"}, {}), (json{{"keywords/$label_Work", nullptr}}));
  // Labels of other characters have keywords of their own now; a removed one also takes
  // the keyword an earlier version made of it.
  EXPECT_EQ(label_keyword_patch({"\xC3\xA4"}, {"\xC3\xB6"}),
            (json{{"keywords/$label__C3_A4", nullptr}, {"keywords/$label__C3_B6", true}}));
  // Two removals come from one label: the escaped keyword, and a second one in which the "ü" and
  // the space are simply left out. The "ä" above has only one removal, since leaving it out would
  // leave no name.
  EXPECT_EQ(label_keyword_patch({"B\xC3\xBCro 2024", "Work"}, {"Work"}),
            (json{{"keywords/$label_B_C3_BCro_202024", nullptr},
                  {"keywords/$label_Bro2024", nullptr},
                  {"keywords/$label_Work", true}}));
}

// Each test starts with one account, one folder and one message "m" with the remote uid 7. Spawned
// tasks run at once on the test's own thread, so their effects are complete when a command returns
// and no test has to wait.
class MessageChanges : public testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("a", "imap_smtp");
    add_folder("f", "a");
    // The read and flagged columns are not given, so the message starts with their defaults,
    // unread and not flagged.
    exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) "
         "VALUES ('m', 'a', 'f', '7', '2026-01-01T00:00:00Z')");
    services_.db = db_;
    // services_ only points at the desktop, which is declared before it and therefore outlives it.
    services_.desktop = &desktop_;
    services_.spawn = [this](std::string name, MailServices::Task task) {
      // The name is noted before the task runs, so a task that spawns another appears ahead of it
      // in the list.
      spawned_.push_back(name);
      task({});
    };
  }

  corvane::testing::RecordingDesktop desktop_;
  MailServices services_;
  std::vector<std::string> spawned_;
};

TEST_F(MessageChanges, LabelsAreStoredTwiceAndAnUnknownMessageIsRefusedWholly) {
  auto done = set_message_labels_command(services_, "m", {" Work ", "work", "Privat"});
  ASSERT_TRUE(done.ok()) << done.error().text();
  // The JSON keeps the order of the argument after normalising. The table is read sorted by label,
  // which is why the two expectations list the labels in a different order.
  EXPECT_EQ(one("SELECT labels_json FROM messages WHERE id = 'm'"), R"(["Work","Privat"])");
  EXPECT_EQ(column("SELECT label FROM message_labels ORDER BY label"),
            (std::vector<std::string>{"Privat", "Work"}));
  EXPECT_EQ(desktop_.event_names(), std::vector<std::string>{"mail:updated"});
  EXPECT_TRUE(desktop_.badges().empty());  // labels never change the unread count

  ASSERT_TRUE(set_message_labels_command(services_, "m", {}).ok());
  EXPECT_EQ(one("SELECT labels_json FROM messages WHERE id = 'm'"), "[]");
  EXPECT_EQ(one("SELECT COUNT(*) FROM message_labels"), "0");

  // The refusal comes from the foreign key of the label rows. With an empty list no label row is
  // inserted, nothing breaks the key, and the same unknown id succeeds below.
  auto unknown = set_message_labels_command(services_, "nope", {"x"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(set_message_labels_command(services_, "nope", {}).ok());
}

TEST_F(MessageChanges, FlagsAndDeletionChangeTheStoreAndRecountTheBadge) {
  // The fixture creates its folder as 'custom'. It is made the inbox here so that the unread
  // message appears in the badge counts checked below.
  exec("UPDATE folders SET special_use = 'inbox'");
  // nullopt leaves a flag as it is. Only the flagged column changes, so the joined columns read
  // "01", and the badge is reported as 1 because the message is still unread.
  ASSERT_TRUE(set_message_flags_command(services_, "m", std::nullopt, true).ok());
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages"), "01");
  EXPECT_EQ(desktop_.badges(), std::vector<std::int64_t>{1});
  ASSERT_TRUE(set_message_flags_command(services_, "m", true, std::nullopt).ok());
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages"), "11");
  EXPECT_EQ(desktop_.badges(), (std::vector<std::int64_t>{1, 0}));
  // An unknown id is no error. It still sends an event, but it adds nothing to the queue.
  ASSERT_TRUE(set_message_flags_command(services_, "gone", true, true).ok());

  ASSERT_TRUE(delete_message_command(services_, "m").ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages"), "0");
  // Deleting the same message again also succeeds, yet the queue below holds only one deletion.
  ASSERT_TRUE(delete_message_command(services_, "m").ok());
  // Five commands ran, three for flags and two for deletion. Each sent one event, including the
  // two that found no message.
  EXPECT_EQ(desktop_.event_names().size(), 5u);
  // The changes of the server message (not of the unknown id) wait in the account's
  // queue, in order; without a vault the sender leaves them there.
  EXPECT_EQ(column("SELECT account_id || ' ' || kind || ' ' || folder_id || ' ' || remote_uid || "
                   "' ' || change_json FROM mail_change_queue ORDER BY seq"),
            (std::vector<std::string>{"a flags f 7 {\"flagged\":true}", "a flags f 7 {\"seen\":true}",
                                      "a delete f 7 {}"}));
  // The sender starts once for each of the three queued changes and not for the two calls without
  // a message. Counting by name ignores other tasks that may have been spawned.
  EXPECT_EQ(std::count(spawned_.begin(), spawned_.end(), "change-sender"), 3);
}

TEST_F(MessageChanges, TheLockedStoreFailsWithItsText) {
  // Taking the connection out of its slot puts the store into the locked state while db_ itself
  // stays valid, so the command meets an error and not a null pointer.
  db_->with_slot([](storage::DbSlot& slot) { slot.connection.reset(); });
  auto r = set_message_flags_command(services_, "m", true, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), storage::kDbLockedText);
  // A failed change must not announce an update, as nothing in the store has changed.
  EXPECT_TRUE(desktop_.event_names().empty());
}

}  // namespace
}  // namespace corvane::mail
