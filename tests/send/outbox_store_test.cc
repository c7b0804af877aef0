// The outbox table: the insert path, the pending query and its hint, the list, and the
// frontend form of a row.
#include "send/outbox_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "mail/mail_fixture.h"

namespace corvane::send {
namespace {

class OutboxStoreTest : public mail::testing::MailStoreFixture {
 protected:
  void SetUp() override {
    // The base class has to set up the store first, because add_account writes into it.
    MailStoreFixture::SetUp();
    // Outbox rows refer to an account through a foreign key, so without this row the inserts below
    // would be refused.
    add_account("acc", "imap_smtp");
  }
  ComposeRequest request() {
    ComposeRequest r;
    r.account_id = "acc";
    // The second name contains a comma. Its quotes must survive storage, because the column joins
    // the addresses with ", " and the name would otherwise read as two entries.
    r.to = {"bob@example.net", "\"Doe, Jane\" <jane@example.net>"};
    r.cc = {"carol@example.net"};
    r.subject = "Betreff";
    r.html_body = "<p>x</p>";
    r.text_body = "x";
    r.in_reply_to = "<orig@example.net>";
    r.attachments = {{"a.txt", "text/plain", "QQ=="}};
    return r;
  }
};

TEST_F(OutboxStoreTest, QueuedRowHoldsTheRequestAsStored) {
  runtime::ManualClock clock;
  // The manual clock starts at 2024-01-01T00:00:00, so 90 seconds later is 00:01:30. Only the
  // first 19 characters are compared, which stops at whole seconds.
  clock.advance(std::chrono::seconds(90));
  Result<mail::OutboxItem> item = queue_outbox_item(db(), request(), clock);
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ(item->id.size(), 36u);
  const std::string where = " FROM outbox WHERE id = '" + item->id + "'";
  // Created at the clock's wall time.
  EXPECT_EQ(one("SELECT substr(created_at_utc, 1, 19)" + where), "2024-01-01T00:01:30");
  EXPECT_EQ(one("SELECT to_addrs" + where), "bob@example.net, \"Doe, Jane\" <jane@example.net>");
  EXPECT_EQ(one("SELECT bcc_addrs" + where), "");
  EXPECT_EQ(one("SELECT attachments_json" + where),
            R"([{"fileName":"a.txt","contentType":"text/plain","contentBase64":"QQ=="}])");
  EXPECT_EQ(one("SELECT crypto_json IS NULL" + where), "1");
  // Joins both columns into one value: status "queued" and attempts 0 give "queued0".
  EXPECT_EQ(one("SELECT status || attempts" + where), "queued0");

  Result<std::vector<mail::OutboxItem>> pending = load_pending_outbox_items(db());
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  // Compares whole items, so a field that the insert writes and the query forgets to read back is
  // noticed.
  EXPECT_EQ((*pending)[0], *item);
}

TEST_F(OutboxStoreTest, CryptoIsStoredOnlyWhenItAsksForSomething) {
  ComposeRequest r = request();
  // A method alone asks for nothing. Without sign or encrypt the column stays NULL.
  r.crypto = MailCryptoSendOptions{false, false, "smime"};
  EXPECT_FALSE(queue_outbox_item(db(), r, runtime::system_clock())->crypto_json.has_value());
  r.crypto = MailCryptoSendOptions{true, false, std::nullopt};
  // An absent method is written as null and not left out, and the key order is part of the
  // expectation.
  EXPECT_EQ(queue_outbox_item(db(), r, runtime::system_clock())->crypto_json, R"({"sign":true,"encrypt":false,"method":null})");
}

TEST_F(OutboxStoreTest, PendingSkipsExhaustedRowsAndSetsTheHint) {
  // The hint follows this query's result: an empty result lowers it, and the insert further down
  // raises it again.
  Result<std::vector<mail::OutboxItem>> none = load_pending_outbox_items(db());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(db().outbox_pending.load());

  Result<mail::OutboxItem> item = queue_outbox_item(db(), request(), runtime::system_clock());
  EXPECT_TRUE(db().outbox_pending.load());
  // Five recorded failures reach the attempt limit. The row stays in the table but no longer
  // counts as pending, so the hint goes down although the table is not empty.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(record_outbox_failure(db(), item->id, "kaputt").ok());
  EXPECT_TRUE(load_pending_outbox_items(db())->empty());
  EXPECT_FALSE(db().outbox_pending.load());

  Result<std::vector<mail::OutboxItem>> listed = query_outbox_items(db());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const mail::OutboxItem& row = (*listed)[0];
  EXPECT_EQ(row.attempts, 5);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.last_error, "kaputt");
  // The list leaves out what it does not show.
  EXPECT_EQ(row.cc_addrs, "");
  EXPECT_EQ(row.attachments_json, "[]");
  EXPECT_FALSE(row.in_reply_to.has_value());
  // An exact text comparison, so it fixes the key names, their order and the form of omitted
  // values: empty text, null or "[]".
  EXPECT_EQ(json::write_compact(outbox_item_to_json(row)),
            R"({"id":")" + item->id +
                R"(","accountId":"acc","toAddrs":"bob@example.net, \"Doe, Jane\" <jane@example.net>",)"
                R"("ccAddrs":"","bccAddrs":"","subject":"Betreff","htmlBody":"","textBody":"",)"
                R"("inReplyTo":null,"attachmentsJson":"[]","cryptoJson":null,"createdAtUtc":")" +
                item->created_at_utc + R"(","attempts":5,"lastError":"kaputt","status":"failed"})");
}

TEST_F(OutboxStoreTest, ExistsAndDelete) {
  Result<mail::OutboxItem> item = queue_outbox_item(db(), request(), runtime::system_clock());
  EXPECT_TRUE(*outbox_item_exists(db(), item->id));
  ASSERT_TRUE(delete_outbox_row(db(), item->id).ok());
  EXPECT_FALSE(*outbox_item_exists(db(), item->id));
  // Deleting an unknown id succeeds, so a caller need not check first whether the row still
  // exists.
  EXPECT_TRUE(delete_outbox_row(db(), "not-there").ok());
}

TEST_F(OutboxStoreTest, FailedInsertWritesNothingAndLeavesTheHint) {
  // Lowers the hint, which starts raised in a new store. Otherwise the check after the failed
  // insert could not tell whether the insert had raised it.
  ASSERT_TRUE(load_pending_outbox_items(db()).ok());
  ComposeRequest r = request();
  r.account_id = "no-such-account";  // the foreign key refuses it
  EXPECT_FALSE(queue_outbox_item(db(), r, runtime::system_clock()).ok());
  EXPECT_FALSE(db().outbox_pending.load());
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "0");
}

}  // namespace
}  // namespace corvane::send
