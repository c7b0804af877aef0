/*
 * Seeds the offline demo account into an empty database and reads the rows back with plain SQL, so
 * the checks see what was stored and not what the mail code makes of it. The first test seeds
 * twice with a fixed time an hour apart to separate values that move from values that stay. The
 * second checks the folders, flags, headers and attachment of a single seeding. The last needs no
 * database: it pins the invoice XML and runs it through the invoice reader.
 */
#include "demo/demo_account.h"

#include <gtest/gtest.h>

#include "accounts/account_store.h"
#include "mail/message_detail.h"
#include "mail/message_security.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::demo {
using accounts::Account;
using accounts::AccountKind;
using accounts::kDemoAccountId;
namespace {

class DemoAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
  }
  // Gives the first column of the first row. No row and a failed query both give -1, which no
  // COUNT can return, so neither passes for a real result.
  std::int64_t count(const std::string& sql) {
    Result<std::int64_t> n = db_->with_connection([&](storage::Connection& c) -> Result<std::int64_t> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      return row ? st.column_int64(0) : -1;
    });
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }
  std::string text(const std::string& sql) {
    Result<std::string> v = db_->with_connection([&](storage::Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      return row ? std::string(st.column_text(0)) : std::string("<none>");
    });
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : "<error>";
  }

  // Declared before db_, so it is destroyed last and the fixture's database handle is released
  // before the directory.
  testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
};

TEST_F(DemoAccountTest, SeedingTwiceRefreshesTheSameRecords) {
  // A fixed 10:00 UTC, so the expected timestamps below can be written out in full.
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{10};
  Result<Account> first = seed_demo_data(*db_, now);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->id, kDemoAccountId);
  EXPECT_EQ(first->kind, AccountKind::kDemo);
  EXPECT_TRUE(first->display_name.ends_with(" (Offline-Demo)"));
  EXPECT_EQ(first->imap_port, 993);
  EXPECT_EQ(first->smtp_tls, "starttls");
  EXPECT_EQ(first->last_sync_utc, "2026-12-16T10:00:00+00:00");

  Result<Account> second = seed_demo_data(*db_, now + std::chrono::hours{1});
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The account upsert keeps the first synchronisation time.
  EXPECT_EQ(second->last_sync_utc, "2026-12-16T10:00:00+00:00");

  // These are the totals of one seeding. The second run must hit the same ids; if it inserted
  // instead, the six folders would become twelve.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 3);
  // Relative dates of the groupware records moved to the second seeding's now; a stored
  // message keeps the time it was first received (the store's update leaves it).
  EXPECT_EQ(text("SELECT start_utc FROM calendar_events WHERE id = 'demo-ev-1'"),
            "2026-12-16T13:00:00+00:00");
  // 09:42 is 18 minutes before the first now; had the second seeding rewritten it, this would read
  // 10:42. The event above did move: 13:00 is two hours after the second now, 11:00.
  EXPECT_EQ(text("SELECT received_at_utc FROM messages WHERE remote_uid = 'demo-1'"),
            "2026-12-16T09:42:00+00:00");
  // Both seedings fall on 16 December, so the date is the same for either one.
  EXPECT_EQ(text("SELECT due_date FROM tasks WHERE id = 'demo-t-3'"), "2026-12-16");
  EXPECT_EQ(count("SELECT completed FROM tasks WHERE id = 'demo-t-3'"), 1);
  EXPECT_EQ(text("SELECT rrule FROM calendar_events WHERE id = 'demo-ev-1'"),
            "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR");
  EXPECT_EQ(text("SELECT categories_json FROM contacts WHERE id = 'demo-c-1'"), R"(["VIP","Intern"])");
}

TEST_F(DemoAccountTest, FoldersAndMessagesShowWhatTheyAreMeantTo) {
  // The real clock will do here, since none of the checks below looks at a date.
  ASSERT_TRUE(seed_demo_data(*db_, std::chrono::system_clock::now()).ok());
  // The inner query sorts first, so the names are joined in display order.
  EXPECT_EQ(text("SELECT group_concat(name, '|') FROM (SELECT name FROM folders ORDER BY sort_order)"),
            "Posteingang|Entwürfe|Gesendet|Archiv|Spam|Papierkorb");
  const std::string inbox = "(SELECT id FROM folders WHERE special_use = 'inbox')";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id = " + inbox), 4);
  EXPECT_EQ(text("SELECT group_concat(remote_uid) FROM messages WHERE is_read = 0 AND is_flagged = 1"),
            "demo-1,demo-2");
  // The junk and trash folders exist, as the list above shows, but hold no message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
                  "WHERE f.special_use IN ('junk', 'trash')"),
            0);
  EXPECT_EQ(text("SELECT b.raw_headers FROM message_bodies b JOIN messages m ON m.id = b.message_id "
                 "WHERE m.remote_uid = 'demo-4'"),
            "Authentication-Results: mail.wimmer-logistik.example; dkim=fail; spf=fail; dmarc=fail");
  EXPECT_EQ(text("SELECT b.raw_headers FROM message_bodies b JOIN messages m ON m.id = b.message_id "
                 "WHERE m.remote_uid = 'demo-sent-1'"), "");
  EXPECT_EQ(text("SELECT file_name || ' ' || content_type FROM attachments"),
            "factur-x.xml application/xml");
  // The e-invoice of "demo-1" is stored with it, and no other message carries one.
  EXPECT_EQ(text("SELECT group_concat(remote_uid) FROM messages WHERE has_zugferd = 1"), "demo-1");
  EXPECT_NE(text("SELECT b.zugferd_json FROM message_bodies b JOIN messages m ON m.id = b.message_id "
                 "WHERE m.remote_uid = 'demo-1'").find("\"invoiceNumber\":\"RE-2026-4819\""),
            std::string::npos);
  EXPECT_NE(text("SELECT b.html_body FROM message_bodies b JOIN messages m ON m.id = b.message_id "
                 "WHERE m.remote_uid = 'demo-3'").find("/pixel.gif"),
            std::string::npos);
}

TEST(DemoInvoice, IsTheFixedCrossIndustryInvoice) {
  std::string_view xml = demo_invoice_xml();
  // Pins the exact length in bytes: any edit to the XML, even of white space, has to change this
  // number too.
  EXPECT_EQ(xml.size(), 2901u);
  EXPECT_NE(xml.find("\n<rsm:CrossIndustryInvoice xmlns:rsm="), std::string_view::npos);
  // The element that would name the invoice profile is absent, yet the reader still reports the
  // format checked below.
  EXPECT_EQ(xml.find("ExchangedDocumentContext"), std::string_view::npos);
  // The amounts agree with each other: 1480.00 net plus 19 percent, 281.20, is 1761.20. The dates
  // stand here as 20261205, and the reader turns them into 2026-12-05.
  for (const char* part : {"RE-2026-4819", "20261205", "20261219", "<ram:GrandTotalAmount>1761.20<",
                           "<ram:TaxTotalAmount currencyID=\"EUR\">281.20<",
                           "<ram:TaxBasisTotalAmount>1480.00<", "EUR"}) {
    EXPECT_NE(xml.find(part), std::string_view::npos) << part;
  }
  // The invoice reader gives the record the demo message stores.
  std::optional<mail::ZugferdInvoice> invoice = mail::security::parse_invoice_xml(xml);
  ASSERT_TRUE(invoice);
  EXPECT_EQ(invoice->format, "ZUGFeRD 2.2 / Factur-X");
  EXPECT_EQ(invoice->invoice_number, "RE-2026-4819");
  EXPECT_EQ(invoice->issue_date, "2026-12-05");
  EXPECT_EQ(invoice->due_date, "2026-12-19");
  EXPECT_EQ(invoice->seller_name, "Rechenzentrum Sued GmbH");
  EXPECT_EQ(invoice->buyer_name, "Wimmer Logistik GmbH");
  EXPECT_EQ(invoice->currency, "EUR");
  EXPECT_EQ(invoice->net_total, "1480.00");
  EXPECT_EQ(invoice->tax_total, "281.20");
  EXPECT_EQ(invoice->gross_total, "1761.20");
  EXPECT_EQ(invoice->iban, "DE02120300000000202051");
  // Stops before the indexing below if a line is missing. The two amounts, 1190.00 and 290.00, add
  // up to the net total of 1480.00.
  ASSERT_EQ(invoice->lines.size(), 2u);
  EXPECT_EQ(invoice->lines[0], (mail::ZugferdLineItem{"Colocation Rack 42HE 12/26", "1", "1190.00"}));
  EXPECT_EQ(invoice->lines[1], (mail::ZugferdLineItem{"Managed Backup 2 TB", "1", "290.00"}));
}

}  // namespace
}  // namespace corvane::demo
