// The compose roads and the quick reply without a network: refusals that leave nothing
// behind, the outbox road offline and through the demo account, drafts and their side
// records.
#include "send/compose_send.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store.h"
#include "send/drafts.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using testing::OutboxFixture;
using testing::simple_request;

// The accounts differ only in id and kind, so a different answer for the same request comes from
// the kind. The host is under the reserved .invalid name, which never resolves, so no mail can
// leave through it by accident.
accounts::Account account_of(std::string id, accounts::AccountKind kind) {
  accounts::Account a;
  a.id = std::move(id);
  a.kind = kind;
  a.display_name = "Erika";
  a.email = "erika@example.org";
  a.smtp_host = "smtp.invalid";
  a.color = "#000";
  return a;
}

// GoogleTest builds a new fixture object for every test, so the three accounts start with an empty
// outbox and no recorded events each time. Within one test the state adds up, and the tests below
// count on that.
class ComposeSendTest : public ::testing::Test {
 protected:
  ComposeSendTest() {
    fx_.add_account(account_of("demo", accounts::AccountKind::kDemo), std::nullopt);
    fx_.add_account(account_of("imap", accounts::AccountKind::kImapSmtp), "pw");
    fx_.add_account(account_of("server", accounts::AccountKind::kCorvane), "pw");
  }
  SendServices services() { return SendServices{fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions()}; }
  // Flattens the outcome into the text the window gets, such as "queued:" followed by an id, so a
  // test can check road and id in one string. An error is passed on unchanged, which lets a test
  // read it in either language.
  Result<std::string> compose(const send::ComposeRequest& r) {
    SendServices s = services();
    Result<ComposeOutcome> outcome = compose_message(s, r);
    if (!outcome.ok()) return outcome.error();
    return compose_answer(*outcome);
  }
  // Takes the same path as compose() but enters through quick_reply, so both entry points are
  // checked against the same answer texts.
  Result<std::string> reply(const std::string& message_id, const std::string& text) {
    SendServices s = services();
    Result<ComposeOutcome> outcome = quick_reply(s, message_id, text);
    if (!outcome.ok()) return outcome.error();
    return compose_answer(*outcome);
  }
  // The table name is pasted into the SQL, so pass only literal names. The result is text: compare
  // it with "0", not 0.
  std::string count(const std::string& table) { return fx_.one("SELECT COUNT(*) FROM " + table); }

  // A message in a folder of the given special use; returns its id.
  std::string store_message(const std::string& account, const std::string& special_use,
                            const std::string& to, const std::string& subject) {
    // Folder and message get their remote ids from the special use and the subject, for example
    // "f-inbox" and "uid-Frage". Give messages in one folder different subjects to keep them
    // apart.
    auto folder = mail::upsert_folder(fx_.db(), account, "f-" + special_use, special_use,
                                      special_use, 9, std::nullopt);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_TRUE(folder.ok());
    mail::StoredMessage record;
    record.account_id = account;
    record.folder_id = *folder;
    record.remote_uid = "uid-" + subject;
    // Every stored message has this same Message-ID, which is what in_reply_to must hold in the
    // outbox after a reply.
    record.message_id_header = "<orig@example.net>";
    record.subject = subject;
    record.from_name = "Bob";
    // The sender is the same in all folders, so a reply that goes to someone else shows that the
    // folder decided the recipient.
    record.from_addr = "bob@example.net";
    record.to_addrs = to;
    record.text_body = "body";
    record.auth_badges = mail::default_auth_badges();
    record.received_at_utc = "2024-01-01T00:00:00+00:00";
    record.size_bytes = 4;
    auto stored = mail::build_and_store_message(fx_.db(), record);
    EXPECT_TRUE(stored.ok());
    return stored->message_id;
  }

  OutboxFixture fx_;
};

TEST_F(ComposeSendTest, RefusalsLeaveNothingQueued) {
  // Each change turns an otherwise acceptable request into one that must be refused for a single
  // reason, and want is the full German text.
  struct Case {
    std::string name;
    std::function<void(send::ComposeRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown account", [](auto& r) { r.account_id = "nope"; }, "Konto nicht gefunden"},
      {"encrypted and scheduled",
       [](auto& r) {
         // The server account can schedule and use aliases, so the refusal here must come from the
         // encryption and not from the kind of account. The same holds for the signed case below.
         r.account_id = "server";
         r.scheduled_send_utc = "2030-01-01T08:00:00Z";
         // The order is sign, encrypt, method: this one only encrypts, the next one only signs and
         // names no method.
         r.crypto = send::MailCryptoSendOptions{false, true, "auto"};
       },
       "Signierte oder verschlüsselte Nachrichten können nicht zeitversetzt gesendet werden. Die "
       "Nachricht wurde nicht gesendet."},
      {"signed under an alias",
       [](auto& r) {
         r.account_id = "server";
         r.from_alias = "info@example.org";
         r.crypto = send::MailCryptoSendOptions{true, false, std::nullopt};
       },
       "Signierte oder verschlüsselte Nachrichten können nur unter der Adresse des Kontos gesendet "
       "werden. Die Nachricht wurde nicht gesendet."},
      {"scheduled on imap", [](auto& r) { r.account_id = "imap"; r.scheduled_send_utc = " 2030-01-01T08:00:00Z "; },
       "Zeitversetzter Versand ist nur mit einem corvane-Konto möglich. Die Nachricht wurde "
       "nicht gesendet."},
      {"alias on imap", [](auto& r) { r.account_id = "imap"; r.from_alias = "info@example.org"; },
       "Versand unter einer anderen Absenderadresse ist nur mit einem corvane-Konto möglich. "
       "Die Nachricht wurde nicht gesendet."},
      {"alias with a line break", [](auto& r) { r.from_alias = "info@example.org\r\nBcc: x@y"; },
       "Die Absenderadresse ist keine gültige E-Mail-Adresse."},
      {"alias of two addresses", [](auto& r) { r.from_alias = "a@example.org, b@example.org"; },
       "Die Absenderadresse ist keine gültige E-Mail-Adresse."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request per case keeps one case's change out of the next.
    send::ComposeRequest r = simple_request("demo");
    c.change(r);
    Result<std::string> answer = compose(r);
    // Failing here ends the whole test, so the cases after it do not run. The answer is printed
    // only on failure, which is when it holds a value to print.
    ASSERT_FALSE(answer.ok()) << *answer;
    // text(true) gives the German wording; the tests further down use text(false) for the English
    // one.
    EXPECT_EQ(answer.error().text(true), c.want);
    // The cases share one outbox and one event list, so a leftover from one case would also fail
    // the ones after it. No event may be sent either, since the windows would refresh for nothing.
    EXPECT_EQ(count("outbox"), "0");
    EXPECT_TRUE(fx_.desktop().events().empty());
  }
}

TEST_F(ComposeSendTest, ServerAccountOfflineRefusesScheduleAndAlias) {
  fx_.set_offline(true);
  send::ComposeRequest r = simple_request("server");
  r.scheduled_send_utc = "2030-01-01T08:00:00Z";
  // Without a connection the request is refused and not queued for later, although the account
  // could schedule when online.
  EXPECT_EQ(compose(r).error().text(false),
            "Scheduled sending requires an online connection to the corvane server.");
  r.scheduled_send_utc = "   ";  // blank counts as absent
  r.from_alias = "info@example.org";
  EXPECT_EQ(compose(r).error().text(false),
            "Sending under another sender address requires an online connection to the corvane "
            "server.");
  // Checked before the next request, which does leave a row.
  EXPECT_EQ(count("outbox"), "0");
  // The account's own address in other letters is no alias: the outbox takes it.
  r.from_alias = " ERIKA@example.org ";
  // The address is compared without regard to case or outer spaces. The blank schedule from above
  // is still set, so this also shows that it does not block the outbox road.
  Result<std::string> answer = compose(r);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // rfind with position 0 tests only the start of the text, as the id after the prefix is not
  // known beforehand.
  EXPECT_EQ(answer->rfind("queued:", 0), 0u);
}

TEST_F(ComposeSendTest, OutboxRoadOfflineQueuesAndOnlineSendsThroughTheDemoAccount) {
  fx_.set_offline(true);
  Result<std::string> queued = compose(simple_request("demo"));
  ASSERT_TRUE(queued.ok());
  // The id in the answer must be that of the outbox row, so that a caller can find the queued
  // message again.
  EXPECT_EQ(*queued, "queued:" + fx_.one("SELECT id FROM outbox"));
  // Names, number and order of the events must all match; one more event fails the test.
  EXPECT_EQ(fx_.desktop().event_names(), (std::vector<std::string>{"outbox:updated", "mail:updated"}));
  EXPECT_EQ(fx_.desktop().events()[0].payload, 0);

  fx_.set_offline(false);
  // The outbox still holds the message queued offline, so this flush has two to deliver. The
  // answer tells only about the new one.
  Result<std::string> sent = compose(simple_request("demo"));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->rfind("sent:", 0), 0u);
  EXPECT_EQ(count("outbox"), "0");  // the flush took the earlier one too
}

TEST_F(ComposeSendTest, DraftsAreKeptWithTheirSideRecordAndGoWhenSent) {
  send::ComposeRequest r = simple_request("imap");
  r.bcc = {"hidden@example.net"};
  r.save_as_draft = true;
  // The second content has characters outside the base64 alphabet. It must not make the save fail,
  // or the user would lose the whole draft over one attachment.
  r.attachments = {{"ok.txt", "text/plain", "QQ=="}, {"bad.txt", "text/plain", "not base64!"}};
  Result<std::string> first = compose(r);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->rfind("draft:", 0), 0u);
  // "draft:" has six characters, so what follows from position 6 is the message id.
  const std::string first_id = first->substr(6);
  EXPECT_EQ(fx_.one("SELECT f.special_use FROM messages m JOIN folders f ON f.id = m.folder_id "
                    "WHERE m.id = '" + first_id + "'"),
            "drafts");
  // SQLite counts from 1, and "local-draft-" is 12 characters long. The prefix marks a draft that
  // has no server id; the ServerDraftReplaceId test below shows that such a value is never taken
  // for one.
  EXPECT_EQ(fx_.one("SELECT substr(remote_uid, 1, 12) FROM messages WHERE id = '" + first_id + "'"),
            "local-draft-");
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM attachments"), "1");  // the malformed one is left out

  // A second save continues the first: one draft row. What the window sends is the
  // whole draft: the Bcc it leaves out is gone, with the side record.
  EXPECT_EQ(draft_extras_json(fx_.db(), first_id)["bcc"], nlohmann::json::array({"hidden@example.net"}));
  send::ComposeRequest again = simple_request("imap");
  again.save_as_draft = true;
  // The id is padded on purpose: it must be trimmed before the lookup, otherwise the first draft
  // would stay beside the second.
  again.draft_message_id = " " + first_id + " ";
  Result<std::string> second = compose(again);
  ASSERT_TRUE(second.ok());
  const std::string second_id = second->substr(6);
  // Comparing the whole column proves that one row is left and that it is the one named in the
  // answer, whether or not the id changed.
  EXPECT_EQ(fx_.column("SELECT id FROM messages"), std::vector<std::string>{second_id});
  // With no Bcc, protection or alias there is nothing to keep, so no side record is written.
  // Reading the extras then gives the empty defaults of the next check.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'draft_extras:%'"), "0");
  EXPECT_EQ(draft_extras_json(fx_.db(), second_id).dump(), R"({"bcc":[],"crypto":null,"fromAlias":null})");

  // Sending the draft removes it (and its side record) before the flush.
  fx_.set_offline(true);
  // Offline, the message stays in the outbox, where its columns can be read; a finished delivery
  // would have removed the row.
  send::ComposeRequest send = simple_request("imap");
  send.draft_message_id = second_id;
  Result<std::string> queued = compose(send);
  ASSERT_TRUE(queued.ok());
  // The Bcc from the first save must not come back through the draft's id.
  EXPECT_EQ(fx_.one("SELECT bcc_addrs FROM outbox"), "");
  // The draft goes as soon as the message is in the outbox, not only after delivery, so the text
  // never exists twice.
  EXPECT_EQ(count("messages"), "0");
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'draft_extras:%'"), "0");
}

TEST_F(ComposeSendTest, ADraftOfAnotherAccountIsRefused) {
  send::ComposeRequest draft = simple_request("demo");
  draft.save_as_draft = true;
  // The draft is stored under the demo account, while the request below sends from the imap
  // account with its id.
  const std::string id = compose(draft)->substr(6);
  send::ComposeRequest send = simple_request("imap");
  send.draft_message_id = id;
  Result<std::string> answer = compose(send);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(false), "The draft belongs to another account.");
  EXPECT_EQ(count("outbox"), "0");
  // The refusal must come before the draft is removed, or the user would lose the text without
  // having sent it.
  EXPECT_EQ(count("messages"), "1");
}

TEST(ServerDraftReplaceId, OnlyServerUuids) {
  // Hyphens, braces, capital letters and the urn prefix are optional, but all 32 hex digits are
  // needed: the last entry has one too few. A UUID inside a longer text does not count, as the
  // local draft shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"3F2504E04F8911D39A0C0305E82C3301", true},
      {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", true},
      {"urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"local-draft-3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
      {"", false},
      {"42", false},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c330", false},
  };
  for (const auto& [uid, want] : cases) {
    EXPECT_EQ(server_draft_replace_id(uid).has_value(), want) << uid;
  }
}

// Callers match on these texts byte for byte; each road keeps its own prefix.
TEST(ComposeAnswer, EachRoadHasItsText) {
  using Road = ComposeOutcome::Road;
  // The second member is an id or a time, depending on the road. For an alias it is empty, and the
  // answer ends in the fixed word "alias".
  const struct {
    ComposeOutcome outcome;
    const char* want;
  } cases[] = {
      {{Road::kDraftSaved, "d-1"}, "draft:d-1"},
      {{Road::kScheduled, "2030-01-01T08:00:00Z"}, "scheduled:2030-01-01T08:00:00Z"},
      {{Road::kSentUnderAlias, ""}, "sent:alias"},
      {{Road::kQueued, "o-7"}, "queued:o-7"},
      {{Road::kSent, "o-7"}, "sent:o-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_answer(c.outcome), c.want);
}

TEST(QuickReplyText, HtmlSubjectAndFirstAddress) {
  // The ampersand must be escaped before or together with the other characters, otherwise those
  // made for the angle bracket would be escaped again. An entity the user typed is plain text and
  // is escaped too. CR LF gives one line break, not two, and the apostrophe stays as it is.
  EXPECT_EQ(quick_reply_html("a < b & \"c\"\r\nd &lt; 'e'"),
            "<div>a &lt; b &amp; &quot;c&quot;<br />d &amp;lt; 'e'</div>");
  // A prefix counts in any case and without a space after the colon. The forward prefix WG is kept
  // as well.
  for (const char* kept : {"RE: Termin", "AW: Termin", "aw:Termin", "Antw: Termin", "WG: Termin"}) {
    EXPECT_EQ(quick_reply_subject(kept), kept);
  }
  EXPECT_EQ(quick_reply_subject("Termin"), "Re: Termin");
  // The colon is part of the prefix: AWARD starts with AW but has none, so it gets its own "Re: ".
  EXPECT_EQ(quick_reply_subject("AWARD"), "Re: AWARD");
  EXPECT_EQ(quick_reply_subject(""), "Re: ");
  // The subject is not trimmed, so a leading space hides the prefix and a second one is added.
  EXPECT_EQ(quick_reply_subject(" Re: x"), "Re:  Re: x");
  // Commas and semicolons both separate, empty entries are skipped, and the display name stays
  // with its address.
  EXPECT_EQ(first_listed_address(" , ;  Bob <b@x>, c@x"), "Bob <b@x>");
  EXPECT_EQ(first_listed_address(" ,; "), "");
}

TEST_F(ComposeSendTest, QuickReplyRecipientsAndLimits) {
  fx_.set_offline(true);
  const std::string inbox = store_message("demo", "inbox", "erika@example.org", "Frage");
  // Blank lines and spaces around the text are cut: the row below holds just "Danke!".
  Result<std::string> queued = reply(inbox, "\n  Danke!\n\n");
  ASSERT_TRUE(queued.ok()) << queued.error().text();
  EXPECT_EQ(*queued, "queued:" + fx_.one("SELECT id FROM outbox"));
  // The columns are joined with bars because one() returns a single value.
  EXPECT_EQ(fx_.one("SELECT to_addrs || '|' || subject || '|' || text_body || '|' || in_reply_to FROM outbox"),
            "bob@example.net|Re: Frage|Danke!|<orig@example.net>");

  // A reply to a sent message goes on to the person it was written to, not to its sender. The list
  // starts with an empty entry, which is skipped, and only the first address is used.
  const std::string sent = store_message("demo", "sent", " ; carol@example.net, dan@example.net", "Info");
  ASSERT_TRUE(reply(sent, "x").ok());
  EXPECT_EQ(fx_.one("SELECT to_addrs FROM outbox WHERE subject = 'Re: Info'"), "carol@example.net");

  const std::string draft = store_message("demo", "drafts", "x@example.net", "Entwurf");
  EXPECT_EQ(reply(draft, "x").error().text(false), "Cannot send a quick reply to a draft.");
  EXPECT_EQ(reply("missing", "x").error().text(false), "Message not found.");
  EXPECT_EQ(reply(inbox, " \r\n\t").error().text(false), "Message body cannot be empty.");
  // 64 KB is 65536 characters here. This text has 65537 after trimming, one too many.
  EXPECT_EQ(reply(inbox, "  " + std::string(65537, 'a') + "  ").error().text(false),
            "Quick reply may be at most 64 KB.");
  // With its two line breaks this text has 65538 characters, but 65536 after trimming, so the
  // limit applies to the trimmed text.
  EXPECT_TRUE(reply(inbox, "\n" + std::string(65536, 'a') + "\n").ok());
  // The three accepted replies are the only rows; none of the four refused ones left anything.
  EXPECT_EQ(count("outbox"), "3");
}

}  // namespace
}  // namespace corvane::send
