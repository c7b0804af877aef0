// The outbox sender without a network: failures that end an item before any connection,
// the demo account, the retry schedule and the cheap empty pass.
#include "send/outbox_sender.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using testing::OutboxFixture;
using testing::simple_request;

// The .invalid domain is reserved and never resolves, so an attempt to connect by mistake cannot
// reach a real server.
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

TEST(OutboxRetryDelay, GrowsThenStaysAtTenMinutes) {
  // The first number counts the failures before the current one: 0 gives the wait after the first
  // failure. From 3 on the delay stays at 600 seconds.
  const std::vector<std::pair<int, int>> cases = {{0, 30}, {1, 90}, {2, 240}, {3, 600}, {4, 600}};
  for (auto [attempts, seconds] : cases) {
    EXPECT_EQ(outbox_retry_delay(attempts).count(), seconds) << attempts;
  }
}

// An item's own failure does not fail the pass. The result is ok, the item counts as failed, and
// one attempt is used up even though no server was contacted.
TEST(OutboxSender, ItemFailuresBeforeAnyConnection) {
  struct Case {
    std::string name;
    // Changes the account or the request away from a valid starting point, so that each case has a
    // single cause.
    std::function<void(accounts::Account&, send::ComposeRequest&)> change;
    bool store_password;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no password", [](auto&, auto&) {}, false,
       "Zugangsdaten für erika@example.org nicht im Tresor gefunden."},
      {"no smtp host", [](accounts::Account& a, auto&) { a.smtp_host = "  "; }, true,
       "SMTP-Host fehlt für erika@example.org"},
      {"bad sender", [](accounts::Account& a, auto&) { a.email = "not an address"; }, true,
       "Ungültige SMTP Envelope-Absenderadresse"},
      {"bad to", [](auto&, send::ComposeRequest& r) { r.to = {"ok@example.net", "Bob <bad>"}; }, true,
       "Ungültige SMTP Empfängeradresse: Bob <bad>"},
      {"bad bcc", [](auto&, send::ComposeRequest& r) { r.bcc = {"x@"}; }, true,
       "Ungültige SMTP BCC-Empfängeradresse: x@"},
      {"protection asked", [](auto&, send::ComposeRequest& r) { r.crypto = send::MailCryptoSendOptions{true, false, {}}; },
       true,
       "Kein eigener OpenPGP- oder S/MIME-Schlüssel für erika@example.org gefunden. Bitte in den "
       "Einstellungen anlegen oder importieren."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the outbox at one row, which the queries below rely on as
    // they name no id.
    OutboxFixture fx;
    accounts::Account account = account_of("acc", accounts::AccountKind::kImapSmtp);
    send::ComposeRequest request = simple_request("acc");
    // Has to run before the account and the request are stored, otherwise the change would not
    // reach the pass.
    c.change(account, request);
    fx.add_account(account, c.store_password ? std::optional<std::string>("pw") : std::nullopt);
    fx.queue(request);
    Result<FlushCounts> counts = fx.flush();
    ASSERT_TRUE(counts.ok()) << counts.error().text();
    EXPECT_EQ(*counts, (FlushCounts{0, 1}));
    EXPECT_EQ(fx.one("SELECT last_error FROM outbox"), c.want);
    EXPECT_EQ(fx.one("SELECT attempts FROM outbox"), "1");
  }
}

TEST(OutboxSender, DemoItemCountsAsSentAndIsCopiedToSent) {
  OutboxFixture fx;
  // The account has an unreachable host and no password. Being counted as sent therefore shows
  // that a demo item takes no SMTP road.
  fx.add_account(account_of("demo-account", accounts::AccountKind::kDemo), std::nullopt);
  const mail::OutboxItem item = fx.queue(simple_request("demo-account"));
  ASSERT_EQ(*fx.flush(), (FlushCounts{1, 0}));
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM outbox"), "0");
  EXPECT_EQ(fx.one("SELECT subject FROM messages WHERE remote_uid = 'local-sent-" + item.id + "'"),
            "Hallo");
}

TEST(OutboxSender, WithoutSentFolderNoCopy) {
  OutboxFixture fx;
  // The last argument leaves out the Sent folder. A missing folder costs only the copy; the item
  // still counts as sent.
  fx.add_account(account_of("demo-account", accounts::AccountKind::kDemo), std::nullopt, false);
  fx.queue(simple_request("demo-account"));
  ASSERT_EQ(*fx.flush(), (FlushCounts{1, 0}));
  EXPECT_EQ(fx.one("SELECT COUNT(*) FROM messages"), "0");
}

TEST(OutboxSender, EmptyPassClearsTheHintAndLaterPassesCostNothing) {
  OutboxFixture fx;
  // The hint starts raised, since a fresh process cannot know whether rows are waiting. The first
  // pass looks, finds none and lowers it.
  ASSERT_TRUE(fx.db().outbox_pending.load());
  ASSERT_EQ(*fx.flush(), (FlushCounts{0, 0}));
  EXPECT_FALSE(fx.db().outbox_pending.load());
  // With the hint down a pass does not even need the store.
  fx.db().close_for_exit();
  // The store is closed by now, so an ok result shows that the pass returned on the hint before
  // any query.
  Result<FlushCounts> counts = fx.flush();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (FlushCounts{0, 0}));
}

TEST(OutboxSender, SnippetOfSentCopyCollapsesWhiteSpaceAndKeeps150Characters) {
  OutboxFixture fx;
  fx.add_account(account_of("demo-account", accounts::AccountKind::kDemo), std::nullopt);
  send::ComposeRequest r = simple_request("demo-account");
  r.text_body = "  Grüße\n\n aus\tKöln " + std::string(200, 'x');
  fx.queue(r);
  ASSERT_EQ(*fx.flush(), (FlushCounts{1, 0}));
  const std::string snippet = fx.one("SELECT snippet FROM messages");
  // Leading blanks are dropped and each run of white space becomes one blank. "Grüße aus Köln " is
  // 15 characters, which leaves 135 of the 200 x for a total of 150. In UTF-8 those 15 characters
  // take 18 bytes, so a limit in bytes would give fewer x.
  EXPECT_EQ(snippet, "Grüße aus Köln " + std::string(135, 'x'));
}

}  // namespace
}  // namespace corvane::send
