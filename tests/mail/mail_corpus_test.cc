// The benchmark store generator: same seed, same store; the mailbox shape it promises.
#include "../../bench/mail_corpus.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail_fixture.h"

namespace corvane::mail {
namespace {

class MailCorpusTest : public testing::MailStoreFixture {
 protected:
  // `where` is pasted into the SQL and may use the alias m, as the umlaut case does in its
  // subquery. The cast to REAL matters: dividing two integers in SQLite would cut every share
  // below 1 down to 0.
  double share(const std::string& where) {
    return std::stod(one("SELECT CAST(count(*) AS REAL) / (SELECT count(*) FROM messages) FROM "
                         "messages m WHERE " + where));
  }
};

TEST_F(MailCorpusTest, ShapeOfTheMailbox) {
  bench::CorpusSpec spec;
  spec.messages = 1500;
  spec.batch = 250;
  auto info = bench::generate_mail_corpus(db(), spec);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "1500");
  struct Case {
    std::string name, where;
    double low, high;
  };
  // The bounds are shares of all messages. With 1500 messages, 0.55 to 0.65 for the archive means
  // 825 to 975 rows.
  std::vector<Case> cases = {
      {"archive", "folder_id = 'f-a1-archive'", 0.55, 0.65},
      {"inbox", "folder_id = 'f-a1-inbox'", 0.16, 0.24},
      {"unread", "is_read = 0", 0.22, 0.32},
      {"flagged", "is_flagged = 1", 0.03, 0.07},
      {"with attachments", "has_attachments = 1", 0.16, 0.24},
      {"german umlauts in the body",
       "EXISTS (SELECT 1 FROM message_bodies b WHERE b.message_id = m.id AND "
       "(b.text_body LIKE '%ü%' OR b.text_body LIKE '%ß%'))", 0.5, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double s = share(c.where);
    EXPECT_GE(s, c.low);
    EXPECT_LE(s, c.high);
  }
  // length() counts characters for text but bytes for a blob. The cast makes these averages byte
  // sizes, in which an "ü" counts as two.
  double text = std::stod(one("SELECT avg(length(CAST(text_body AS BLOB))) FROM message_bodies"));
  double html = std::stod(one("SELECT avg(length(CAST(html_body AS BLOB))) FROM message_bodies"));
  // Both tolerances are 12 percent of the target: 4400 to 5600 bytes for text and 22000 to 28000
  // for HTML.
  EXPECT_NEAR(text, 5000, 600);
  EXPECT_NEAR(html, 25000, 3000);
  // The address is placed between single quotes without escaping, so it must not contain one.
  // Exactly one message may come from this sender.
  EXPECT_EQ(one("SELECT count(*) FROM messages WHERE from_addr = '" + info->first_contact_sender +
                "'"),
            "1");
}

TEST(MailCorpusSeedTest, SameSeedSameStore) {
  // Each call builds its own store in its own folder, so equal digests can only come from the
  // seed. `dir` is declared first and thus destroyed last, after the database has let go of its
  // files.
  auto digest = [](uint64_t seed) {
    corvane::testing::TempDir dir;
    storage::DbPaths paths = storage::DbPaths::in(dir.path());
    auto conn = storage::open_plain_database(paths.plain_db_path);
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(storage::migrate_schema(*conn).ok());
    auto db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
    bench::CorpusSpec spec;
    spec.seed = seed;
    spec.messages = 120;
    EXPECT_TRUE(bench::generate_mail_corpus(*db, spec).ok());
    auto rows = db->with_connection([](storage::Connection& c) -> Result<std::string> {
      // Ordering by rowid fixes the sequence of the rows, so the joined text depends on the data
      // alone. In SQL a NULL in any of these columns would turn the whole joined value into NULL.
      CV_ASSIGN_OR_RETURN(storage::Statement st,
                          c.prepare("SELECT m.remote_uid || m.folder_id || m.subject || "
                                    "m.received_at_utc || m.is_read || b.text_body FROM messages m "
                                    "JOIN message_bodies b ON b.message_id = m.id ORDER BY m.rowid"));
      std::string all;
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) return all;
        all += st.column_text(0);
      }
    });
    EXPECT_TRUE(rows.ok());
    // A failed read gives an empty string. The check for a non-empty digest below is needed for
    // that reason, as two failed runs would otherwise compare equal.
    return rows.ok() ? *rows : std::string();
  };
  std::string a = digest(7);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, digest(7));
  EXPECT_NE(a, digest(8));
}

}  // namespace
}  // namespace corvane::mail
