// Exporting a stored message as .eml: the rebuilt file keeps the stored Message-ID, date,
// addresses and attachment bytes (read back by Python's email package), the placeholders,
// the refusal of what cannot be written whole, and the file rules: a cancelled dialog writes
// nothing, an existing file is replaced, and a failure leaves neither a partial file nor a
// changed one.
#include "mail/eml_export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/parse.h"
#include "mail/store.h"
#include "mail_fixture.h"
#include "platform/file_replace.h"
#include "storage/blob_files.h"
#include "support/planted_temporaries.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

// These cases read no received time: the real clock stands in for the one a caller hands.
Result<ParsedMessage> parse_raw_message(std::string_view raw) {
  // The qualified name reaches the library's function, which takes a clock as well. Without it,
  // lookup would stop at this one-argument wrapper. The tests below call the wrapper by its plain
  // name for the same reason.
  return mail::parse_raw_message(raw, runtime::system_clock());
}

namespace fs = std::filesystem;

// Reads bytes without any newline translation, which the comparisons of binary attachments need. A
// file that cannot be opened gives an empty string, so a target that disappeared fails a
// comparison with its earlier content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Hidden files are listed too, which is how a leftover temporary file would be noticed.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Provides a mail store with one account and one folder, and a desktop that records each dialog
// and gives prepared answers. A test stores a message, exports it by its ID and then looks at
// three things: the answer, the recorded dialogs and the output directory.
class EmlExport : public testing::MailStoreFixture {
 public:
  // The base class has to run first, because the rows and the services below use the database it
  // provides. The account and folder IDs must match the ones in base(), or the stored messages
  // would refer to nothing.
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("acc", "imap_smtp");
    add_folder("inbox", "acc");
    services_.db = db_;
    services_.desktop = &desktop_;
    // Exports go into a directory of their own. The Python reader's output is written one level
    // higher, so a listing of this directory shows just what the export left behind.
    fs::create_directory(dir_ / "out");
  }

  // A complete message that exports without trouble; a test changes the one field it is about. The
  // umlaut in the subject makes the file need header encoding. A test that stores a second message
  // gives it another remote_uid so that it does not share this one's identity within the folder.
  StoredMessage base() {
    StoredMessage m;
    m.account_id = "acc";
    m.folder_id = "inbox";
    m.remote_uid = "1";
    m.message_id_header = "<orig-42@example.org>";
    m.subject = "Quarterly figures ä";
    m.from_name = "Anna Example";
    m.from_addr = "anna@example.org";
    m.to_addrs = "Bob <bob@example.org>, carol@example.org";
    m.cc_addrs = "dave@example.org";
    m.text_body = "Hello Bob,\nthe figures are attached.\n";
    m.html_body = "<p>Hello Bob,</p>";
    m.received_at_utc = "2025-03-04T05:06:07+00:00";
    return m;
  }
  // Returns the ID assigned by the store, which the export command takes. A failed store is
  // recorded with its error text and yields an empty ID, so the export that follows fails as well.
  std::string store(StoredMessage m) {
    auto stored = store_messages(db(), {m});
    EXPECT_TRUE(stored.ok()) << stored.error().text();
    return stored.ok() ? (*stored)[0].message_id : "";
  }
  // The answer has to be prepared before the command runs, because the command opens the dialog
  // and reads the reply within the same call. By default no file name is suggested and the texts
  // are English.
  Result<nlohmann::ordered_json> export_to(const std::string& id, const fs::path& target,
                                           std::optional<std::string> suggested = std::nullopt,
                                           bool german = false) {
    desktop_.answer_next_dialog(std::vector<std::string>{target.string()});
    return pick_and_export_eml_command(services_, id, suggested, german);
  }

  // services_ holds a plain pointer to this object. Members are destroyed in reverse order, so
  // declaring the desktop first keeps it alive for as long as the services that use it.
  corvane::testing::RecordingDesktop desktop_;
  MailServices services_;
};

TEST_F(EmlExport, RebuiltFileKeepsTheStoredMessage) {
  StoredMessage m = base();
  std::string pdf("%PDF-1.4\n\x00\x01\x02\xff binary", 22);
  std::string png("\x89PNG\r\n\x1a\n....", 12);
  m.attachments.push_back({"figures.pdf", "application/pdf", pdf, std::nullopt, std::nullopt, 0, false});
  m.attachments.push_back({"chart.png", "image/png", png, std::nullopt, std::nullopt, 0, false});
  const std::string id = store(m);
  const fs::path target = dir_ / "out" / "figures.eml";
  auto answer = export_to(id, target);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // The caller gets the file name alone, not the path that was picked in the dialog.
  EXPECT_EQ(*answer, "figures.eml");
  ASSERT_EQ(desktop_.dialogs().size(), 1u);
  const runtime::DialogRequest d = desktop_.dialogs()[0];
  EXPECT_EQ(d.kind, runtime::DialogKind::kSave);
  EXPECT_EQ(d.title, "Export Email as .eml");
  // No name was suggested, so this is the default for English; the German default is checked in
  // DialogChoices.
  EXPECT_EQ(d.suggested_name, "message.eml");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Email (.eml)");
  EXPECT_EQ(d.filters[0].extensions, std::vector<std::string>{"eml"});

  // Python's email package reads what we wrote.
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tests/support/python_email_oracle.py '" + target.string() + "' > '" +
                              (dir_ / "py.json").string() + "'";
  // The script's output is redirected by the shell into a file, so a zero status is required
  // before that file is parsed. The oracle is an independent reader: a mistake that our builder
  // and our parser share would not show in a round trip through our own code.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const nlohmann::json py = nlohmann::json::parse(read_file(dir_ / "py.json"));
  EXPECT_EQ(py["subject"], "Quarterly figures ä");
  EXPECT_EQ(py["from"], nlohmann::json::parse(R"([["Anna Example","anna@example.org"]])"));
  // Addresses come back as pairs of name and address. The stored text has one recipient with a
  // name and one without, and the second keeps an empty name instead of having one derived from
  // its address.
  EXPECT_EQ(py["to"], nlohmann::json::parse(R"([["Bob","bob@example.org"],["","carol@example.org"]])"));
  EXPECT_EQ(py["cc"], nlohmann::json::parse(R"([["","dave@example.org"]])"));
  EXPECT_EQ(py["date"], "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(py["messageId"], "<orig-42@example.org>");
  ASSERT_EQ(py["attachments"].size(), 2u) << py.dump();
  EXPECT_EQ(py["attachments"][0]["name"], "figures.pdf");
  // The size is that of the decoded attachment, so it matches the stored bytes and not their
  // longer encoded form in the file.
  EXPECT_EQ(py["attachments"][0]["size"], pdf.size());
  EXPECT_EQ(py["attachments"][1]["name"], "chart.png");
  EXPECT_EQ(py["attachments"][1]["type"], "image/png");

  // And so does our own parser, to the same bytes.
  auto parsed = parse_raw_message(read_file(target));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->message_id_header, "<orig-42@example.org>");
  EXPECT_EQ(parsed->received_at_utc, "2025-03-04T05:06:07+00:00");
  ASSERT_EQ(parsed->attachments.size(), 2u);
  // Equality with the original string covers the NUL byte and the bytes above 0x7F, which would be
  // damaged if the content were treated as text at some point.
  EXPECT_EQ(parsed->attachments[0].content, pdf);
  EXPECT_EQ(parsed->attachments[1].content, png);
  EXPECT_NE(parsed->text_body.find("the figures are attached."), std::string::npos);
  // One name in the listing means that the temporary file used during writing is gone.
  EXPECT_EQ(dir_names(dir_ / "out"), std::vector<std::string>{"figures.eml"});
}

// A recipient list of blanks and a sender address without an at sign both get a placeholder, so
// the export still succeeds. The sender's name is kept although the address beside it was
// replaced. A recipient text that is neither blank nor an address is refused instead, as the next
// test shows.
TEST_F(EmlExport, PlaceholdersForMissingAddresses) {
  StoredMessage m = base();
  m.to_addrs = "  ";
  m.from_addr = "no-at-sign";
  const std::string id = store(m);
  const fs::path target = dir_ / "out" / "p.eml";
  ASSERT_TRUE(export_to(id, target).ok());
  auto parsed = parse_raw_message(read_file(target));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->to_addrs, kExportPlaceholderRecipient);
  EXPECT_EQ(parsed->from_addr, kExportPlaceholderSender);
  EXPECT_EQ(parsed->from_name, "Anna Example");
}

// Stores of earlier versions kept "Last, First <addr>" unquoted, which reads as two
// recipients; a file of such a message would carry less than the message, so the export
// fails with a text, before a file is chosen, and writes nothing.
TEST_F(EmlExport, AMessageTheBuilderRefusesIsNotExported) {
  struct Case {
    std::string name, to, from_name, want_de, want_en;
  };
  // The reported part shows where the list was split. "Smith, Ann <...>" breaks at the comma, and
  // the first piece, Smith, has no address. The second text has no comma and is quoted whole. Its
  // sender name also contains a line break followed by a header field, and no file is written from
  // it. The builder's own German text stays the same inside both translated sentences.
  const std::vector<Case> cases = {
      {"unquoted name with a comma", "Smith, Ann <ann@example.org>", "Anna",
       "Die Nachricht lässt sich nicht als .eml schreiben: Ungültige An-Adresse: Smith",
       "The message cannot be written as .eml: Ungültige An-Adresse: Smith"},
      {"no address at all", "not an address at all", "Anna\r\nBcc: evil@example.org",
       "Die Nachricht lässt sich nicht als .eml schreiben: Ungültige An-Adresse: not an address at all",
       "The message cannot be written as .eml: Ungültige An-Adresse: not an address at all"},
  };
  const fs::path target = dir_ / "out" / "f.eml";
  // An earlier file at the target makes the check stronger: the test can see that the refusal
  // neither emptied nor replaced it, which a missing file could not show.
  std::ofstream(target) << "previous export";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredMessage m = base();
    m.remote_uid = c.name;
    m.to_addrs = c.to;
    m.from_name = c.from_name;
    auto failed = export_to(store(m), target);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(true), c.want_de);
    EXPECT_EQ(failed.error().text(false), c.want_en);
    EXPECT_EQ(read_file(target), "previous export");
    EXPECT_EQ(dir_names(dir_ / "out"), std::vector<std::string>{"f.eml"});
  }
  // export_to prepared an answer for each case, but none was asked for. The message is built
  // before the dialog opens, so the user is not made to choose a file for an export that cannot
  // succeed.
  EXPECT_TRUE(desktop_.dialogs().empty());
}

// A message read from mail with "Last, First" names is exported whole: Python's email
// package finds the same recipients, names and attachment as our own parser stored.
TEST_F(EmlExport, NamesWithSpecialsSurviveTheRoundTrip) {
  // Three ways to carry a special character in a name: a quoted comma, a comma written as =2C
  // inside an encoded word, and escaped quotes together with a semicolon. In the encoded word the
  // comma becomes visible only after decoding, so the address list must be split before the names
  // are decoded.
  const std::string raw =
      "From: \"Example, Anna\" <anna@example.org>\r\n"
      "To: \"Smith, Ann\" <ann@example.org>, =?utf-8?q?M=C3=BCller=2C_J=C3=BCrgen?= "
      "<jm@example.org>\r\n"
      "Cc: \"O'Neil \\\"Jr\\\"; Pat\" <pat@example.org>\r\n"
      "Subject: Namen\r\nDate: Tue, 04 Mar 2025 05:06:07 +0000\r\nMessage-ID: <n-1@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo.\r\n"
      "--B\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Disposition: attachment; "
      "filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--B--\r\n";
  auto parsed = parse_raw_message(raw);
  ASSERT_TRUE(parsed.ok());
  // The parsed fields are copied over a base message as the parser returned them, so the test also
  // covers how the parser writes a list with such names into one string. If it left out the
  // quotes, the export would refuse the message.
  StoredMessage m = base();
  m.from_name = parsed->from_name;
  m.from_addr = parsed->from_addr;
  m.to_addrs = parsed->to_addrs;
  m.cc_addrs = parsed->cc_addrs;
  m.html_body = "";
  m.text_body = parsed->text_body;
  for (const ParsedAttachment& a : parsed->attachments) {
    m.attachments.push_back({a.file_name, a.content_type, a.content, std::nullopt, std::nullopt, 0, false});
  }
  const fs::path target = dir_ / "out" / "names.eml";
  auto answer = export_to(store(m), target);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tests/support/python_email_oracle.py '" + target.string() + "' > '" +
                              (dir_ / "py.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const nlohmann::json py = nlohmann::json::parse(read_file(dir_ / "py.json"));
  EXPECT_EQ(py["from"], nlohmann::json::parse(R"([["Example, Anna","anna@example.org"]])"));
  // The semicolon, both commas and the umlauts come back inside the names, and the list still has
  // two entries. A split at the wrong comma would give more.
  EXPECT_EQ(py["to"], nlohmann::json::parse(
                          "[[\"Smith, Ann\",\"ann@example.org\"],[\"M\u00fcller, J\u00fcrgen\",\"jm@example.org\"]]"));
  EXPECT_EQ(py["cc"], nlohmann::json::parse(R"([["O'Neil \"Jr\"; Pat","pat@example.org"]])"));
  ASSERT_EQ(py["attachments"].size(), 1u) << py.dump();
  EXPECT_EQ(py["attachments"][0]["name"], "a.pdf");
  // The part has twelve Base64 characters without padding, and 12 * 3 / 4 is 9 bytes.
  EXPECT_EQ(py["attachments"][0]["size"], 9);
}

// An attached message goes as it is (7bit or 8bit, never Base64, which MIME forbids for
// it): Python reads the nested message's subject, and our parser gives back its bytes.
TEST_F(EmlExport, AnAttachedMessageIsWrittenAsItIs) {
  StoredMessage m = base();
  // The final e is written as \x65 because a plain e after \x9F would be read as another hex digit
  // of the same escape. The body contains bytes above 0x7F and declares 8bit, so this message
  // cannot travel as 7bit without being changed.
  const std::string inner8 =
      "From: Inner <inner@example.org>\r\nSubject: =?UTF-8?Q?Inner_=C3=A4?=\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Gr\xC3\xBC\xC3\x9F\x65\r\n";
  const std::string inner7 = "From: Plain <plain@example.org>\r\nSubject: Plain\r\n\r\nHi\r\n";
  m.attachments.push_back({"inner.eml", "message/rfc822", inner8, std::nullopt, std::nullopt, 0, false});
  // The type is written with capitals here. Media types are compared without regard to case, so
  // this attachment must get the same treatment as the first one and not fall back to Base64.
  m.attachments.push_back({"plain.eml", "Message/RFC822", inner7, std::nullopt, std::nullopt, 0, false});
  const fs::path target = dir_ / "out" / "nested.eml";
  ASSERT_TRUE(export_to(store(m), target).ok());
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tests/support/python_email_oracle.py '" + target.string() + "' > '" +
                              (dir_ / "py.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const nlohmann::json py = nlohmann::json::parse(read_file(dir_ / "py.json"));
  ASSERT_EQ(py["attachments"].size(), 2u) << py.dump();
  EXPECT_EQ(py["attachments"][0]["type"], "message/rfc822");
  // The encoding follows the content of the nested message: 8bit for the one with bytes above 0x7F
  // and 7bit for the pure ASCII one.
  EXPECT_EQ(py["attachments"][0]["encoding"], "8bit");
  EXPECT_EQ(py["attachments"][0]["nestedSubject"], "Inner ä");
  EXPECT_EQ(py["attachments"][1]["encoding"], "7bit");
  EXPECT_EQ(py["attachments"][1]["nestedSubject"], "Plain");

  auto parsed = parse_raw_message(read_file(target));
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 2u);
  // Byte equality shows that the nested headers were not rewritten. The encoded subject is still
  // in its original form, although Python reports it decoded.
  EXPECT_EQ(parsed->attachments[0].content, inner8);
  EXPECT_EQ(parsed->attachments[1].content, inner7);
}

// The answer address and the whole thread chain go into the file, as read by Python's
// email package; without a stored References field none is made up.
TEST_F(EmlExport, ReplyToAndTheWholeReferencesAreKept) {
  StoredMessage m = base();
  m.reply_to = "\"Help, Desk\" <help@example.org>, other@example.org";
  // Stored without angle brackets, while the field read back from the file has them, so the export
  // adds them.
  m.in_reply_to = "p3@example.org";
  // The first References field is folded over three lines, once with a blank and once with a tab,
  // and has to be joined into one list. A second field of the same name follows; its ID is missing
  // from the expected result, so the first field wins.
  m.raw_headers =
      "From: Anna Example <anna@example.org>\r\nReferences: <p1@example.org>\r\n"
      " <p2@example.org>\r\n\t<p3@example.org>\r\nReferences: <late@example.org>\r\n"
      "In-Reply-To: <p3@example.org>";
  const fs::path target = dir_ / "out" / "thread.eml";
  ASSERT_TRUE(export_to(store(m), target).ok());
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tests/support/python_email_oracle.py '" + target.string() + "' > '" +
                              (dir_ / "py.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  nlohmann::json py = nlohmann::json::parse(read_file(dir_ / "py.json"));
  EXPECT_EQ(py["replyTo"], nlohmann::json::parse(
                               R"([["Help, Desk","help@example.org"],["","other@example.org"]])"));
  EXPECT_EQ(py["inReplyTo"], "<p3@example.org>");
  EXPECT_EQ(py["references"], nlohmann::json::parse(
                                  R"(["<p1@example.org>","<p2@example.org>","<p3@example.org>"])"));
  // The envelope of a rebuilt file never matters, but Reply-To is no recipient.
  EXPECT_EQ(py["to"], nlohmann::json::parse(R"([["Bob","bob@example.org"],["","carol@example.org"]])"));

  StoredMessage plain = base();
  plain.remote_uid = "2";
  plain.raw_headers = "From: Anna Example <anna@example.org>";
  ASSERT_TRUE(export_to(store(plain), target).ok());
  // The command string is reused because the target is the same. The new export replaces the old
  // file and the shell overwrites the old JSON, so what is parsed next belongs to the second
  // message.
  ASSERT_EQ(std::system(command.c_str()), 0);
  py = nlohmann::json::parse(read_file(dir_ / "py.json"));
  // Neither reply_to nor in_reply_to was set on this message and its raw headers have no
  // References. A missing Reply-To gives an empty list here, while the other two give null.
  EXPECT_EQ(py["replyTo"], nlohmann::json::array());
  EXPECT_TRUE(py["inReplyTo"].is_null());
  EXPECT_TRUE(py["references"].is_null());

  StoredMessage broken = base();
  broken.remote_uid = "3";
  // The unquoted comma splits this list as it does for recipients, and Desk is left without an
  // address. The refusal shows that Reply-To is checked like the other address fields and is not
  // left out of the file silently.
  broken.reply_to = "Desk, Help <help@example.org>";
  auto refused = export_to(store(broken), target);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(false),
            "The message cannot be written as .eml: Ungültige Reply-To-Adresse: Desk");
}

// Covers each kind of reply the dialog can give. Cancelling is a success with a null result,
// whereas a reply that cannot be used as a save path is an error.
TEST_F(EmlExport, DialogChoices) {
  const std::string id = store(base());
  // Cancelled: null, nothing written.
  auto cancelled = pick_and_export_eml_command(services_, id, std::string("x.eml"), true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(desktop_.dialogs()[0].title, "E-Mail als .eml exportieren");
  EXPECT_EQ(desktop_.dialogs()[0].filters[0].name, "E-Mail (.eml)");
  EXPECT_EQ(desktop_.dialogs()[0].suggested_name, "x.eml");
  EXPECT_TRUE(dir_names(dir_ / "out").empty());

  // A suggestion made of blanks counts as none, so the dialog offers the German default. The
  // answer is another cancellation, which is why the result is ignored and just the recorded
  // request is checked.
  desktop_.answer_next_dialog(std::nullopt);
  (void)pick_and_export_eml_command(services_, id, std::string("   "), true);
  EXPECT_EQ(desktop_.dialogs()[1].suggested_name, "nachricht.eml");

  // The four replies are a relative path, an empty path, two paths and a list with no path. The
  // last differs from a cancellation: an empty list is a malformed reply and is refused, while the
  // absence of a list means that the user closed the dialog.
  for (const std::vector<std::string>& answer :
       std::vector<std::vector<std::string>>{{"relative.eml"}, {""}, {"/a.eml", "/b.eml"}, {}}) {
    desktop_.answer_next_dialog(answer);
    auto refused = pick_and_export_eml_command(services_, id, std::nullopt, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(false), "Selected save path is invalid.");
  }

  auto missing = pick_and_export_eml_command(services_, "no-such-message", std::nullopt, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(true), "Nachricht nicht gefunden");
  EXPECT_EQ(missing.error().text(false), "Message not found");
}

TEST_F(EmlExport, ReplacesAnExistingFileAndNamesNonUtf8Targets) {
  const std::string id = store(base());
  const fs::path target = dir_ / "out" / "old.eml";
  std::ofstream(target) << "old content";
  ASSERT_TRUE(export_to(id, target).ok());
  // The From field opens the exported file, so this prefix shows that the old content was replaced
  // and not kept in front of the new.
  EXPECT_TRUE(read_file(target).starts_with("From: "));
  EXPECT_EQ(dir_names(dir_ / "out"), std::vector<std::string>{"old.eml"});

  // The byte 0xE9 followed by a dot is not valid UTF-8, yet it is a legal file name on Linux. The
  // file is written, but its name cannot go into a JSON string, so the answer falls back to the
  // default name in the chosen language.
  auto odd = export_to(id, dir_ / "out" / "caf\xe9.eml", std::nullopt, true);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(*odd, "nachricht.eml");

  auto unwritable = export_to(id, dir_ / "no-such-dir" / "x.eml");
  ASSERT_FALSE(unwritable.ok());
  // Error 2 is ENOENT, because the parent directory does not exist. The text names the target that
  // the user chose and not the temporary file whose creation failed.
  EXPECT_EQ(unwritable.error().text(false),
            "Could not create a temporary file: " + (dir_ / "no-such-dir" / "x.eml").string() +
                " (os error 2)");
}

// The temporary file beside the chosen target is new and our own: links planted under the
// names it will try receive none of the message and stay where they are.
TEST_F(EmlExport, LinksPlantedUnderTheTemporaryNameReceiveNothing) {
  const std::string id = store(base());
  const fs::path target = dir_ / "out" / "planted.eml";
  corvane::testing::TempDir victims;
  // The links have to be in place before the export starts, and they are planted under names from
  // the function given here. They point into a separate directory, so a write that followed one of
  // them would change a file there and not in the output directory.
  corvane::testing::PlantedTemporaries planted(victims.path(), target, platform::hidden_part_name);
  auto exported = export_to(id, target);
  ASSERT_TRUE(exported.ok()) << exported.error().text();
  EXPECT_TRUE(read_file(target).starts_with("From: "));
  planted.expect_victims_untouched();
  planted.expect_links_in_place();
}

TEST_F(EmlExport, AnAttachmentThatCannotBeLoadedFailsTheExport) {
  StoredMessage m = base();
  // Stored with its content first and altered later through SQL, because the cases need rows in
  // which the bytes are no longer at hand.
  m.attachments.push_back({"kept.txt", "text/plain", "fine", std::nullopt, std::nullopt, 0, false});
  const std::string id = store(m);
  const fs::path target = dir_ / "out" / "keep.eml";
  std::ofstream(target) << "previous export";

  struct Case {
    std::string name, sql, want_en, want_de;
  };
  // Both statements empty the content column, so the loader cannot fall back on bytes kept in the
  // row. They act on the same row in turn: the second clears blob_path, which removes the first
  // case's setting before it adds the remote ID. As with the addresses, the inner reason stays
  // German within both outer sentences.
  const std::vector<Case> cases = {
      {"blob path outside the store",
       "UPDATE attachments SET blob_path = '../outside.bin', content = X''",
       "Attachment \"kept.txt\" could not be loaded: Ungültiger Blob-Pfad",
       "Anhang \"kept.txt\" konnte nicht geladen werden: Ungültiger Blob-Pfad"},
      {"only on the server, and no credentials to fetch it",
       "UPDATE attachments SET blob_path = '', content = X'', remote_blob_id = 'B1'",
       "Attachment \"kept.txt\" could not be loaded: Tresor nicht initialisiert",
       "Anhang \"kept.txt\" konnte nicht geladen werden: Tresor nicht initialisiert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sql);
    // Called directly and without a prepared answer, because the attachment must fail before the
    // dialog is reached. The check after the loop confirms that no dialog was opened in either
    // case.
    auto failed = pick_and_export_eml_command(services_, id, std::nullopt, false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(false), c.want_en);
    EXPECT_EQ(failed.error().text(true), c.want_de);
    // The export failed before any file was chosen or written.
    EXPECT_EQ(read_file(target), "previous export");
    EXPECT_EQ(dir_names(dir_ / "out"), std::vector<std::string>{"keep.eml"});
  }
  EXPECT_TRUE(desktop_.dialogs().empty());
}

}  // namespace
}  // namespace corvane::mail
