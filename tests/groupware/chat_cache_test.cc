// The chat cache over a fresh store: channel replacement in one transaction, the columns
// taken from the payloads, message upserts keyed by (account, message id) and the pruning
// to the newest messages of a channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "groupware/chat_cache.h"
#include "groupware_fixture.h"
#include "mail/unread_badge.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// The time handed to each replacement; it becomes the sort time of a channel whose payload gives
// no usable one.
constexpr const char* kNow = "2026-05-01T10:00:00+00:00";

class ChatCacheTest : public testing::GroupwareStoreTest {
 protected:
  std::string row(const std::string& channel) {
    return value("SELECT unread_count || '|' || sort_ts || '|' || payload_json FROM chat_channels "
                 "WHERE account_id = 'a1' AND channel_id = '" + channel + "'");
  }
};

TEST_F(ChatCacheTest, ChannelColumnsFromThePayload) {
  struct Case {
    std::string name;
    json channel;
    std::string want;  // unread|sort_ts|payload, or "<none>" when skipped
  };
  // The sort time is lastMessageAtUtc, then updatedAtUtc if that key is absent, then kNow. A null
  // lastMessageAtUtc counts as present, so the case with updatedAtUtc "u" still ends at kNow.
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned but not a signed 64-bit integer, and
  // so counts as 0. The payload keeps the odd values as they came, with its keys in alphabetical
  // order.
  const std::vector<Case> cases = {
      {"plain", {{"id", "c"}, {"unreadCount", 3}, {"lastMessageAtUtc", "2026-01-02T00:00:00Z"}},
       R"(3|2026-01-02T00:00:00Z|{"id":"c","lastMessageAtUtc":"2026-01-02T00:00:00Z","unreadCount":3})"},
      {"fraction counts nothing", {{"id", "c"}, {"unreadCount", 3.5}, {"updatedAtUtc", "u"}},
       R"(0|u|{"id":"c","unreadCount":3.5,"updatedAtUtc":"u"})"},
      // A negative count would lower the badge below the other accounts' unread mail.
      {"negative counts nothing", {{"id", "c"}, {"unreadCount", -2}, {"updatedAtUtc", "u"}},
       R"(0|u|{"id":"c","unreadCount":-2,"updatedAtUtc":"u"})"},
      {"above 64 bits counts nothing", {{"id", "c"}, {"unreadCount", 18446744073709551615ull}},
       std::string("0|") + kNow + R"(|{"id":"c","unreadCount":18446744073709551615})"},
      {"null lastMessageAtUtc does not fall back",
       {{"id", "c"}, {"lastMessageAtUtc", nullptr}, {"updatedAtUtc", "u"}},
       std::string("0|") + kNow + R"(|{"id":"c","lastMessageAtUtc":null,"updatedAtUtc":"u"})"},
      {"empty id skipped", {{"id", ""}}, "<none>"},
      {"numeric id skipped", {{"id", 5}}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call replaces all channels of a1, so the row "c" read below comes from this case and
    // not from the one before.
    ASSERT_TRUE(replace_chat_channels(*db_, "a1", json::array({c.channel}), kNow).ok());
    // A numeric id cannot be read as a string; looking up "5" instead shows that it was not stored
    // as text either.
    const std::string id = c.channel["id"].is_string() ? c.channel["id"].get<std::string>() : "5";
    EXPECT_EQ(row(id), c.want);
  }
}

TEST_F(ChatCacheTest, ReplacementIsWholeAndCountsForTheBadge) {
  // The counter is compared with this starting value because its absolute value depends on what
  // the fixture did before.
  const std::uint64_t before = db_->change_counter.load();
  // Four elements make two rows: the string is skipped, and the second x overwrites the first, so
  // its unread count is 5 and not 2 or 7.
  ASSERT_TRUE(replace_chat_channels(*db_, "a1",
                                    json::array({{{"id", "x"}, {"unreadCount", 2}},
                                                 "not an object",
                                                 {{"id", "y"}, {"unreadCount", 1}},
                                                 {{"id", "x"}, {"unreadCount", 5}}}),
                                    kNow)
                  .ok());
  ASSERT_TRUE(replace_chat_channels(*db_, "a2", json::array({{{"id", "z"}, {"unreadCount", 4}}}), kNow).ok());
  // One step per successful replacement, however many channels it holds.
  EXPECT_EQ(db_->change_counter.load(), before + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channels WHERE account_id = 'a1'"), 2);
  EXPECT_EQ(*mail::count_unread_chat(*db_), 10);  // the later x (5) + y (1) + z (4)

  // A failing replacement (an account without row) leaves everything as it was.
  Status failed = replace_chat_channels(*db_, "nobody", json::array({{{"id", "q"}}}), kNow);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "FOREIGN KEY constraint failed");
  // The failed call did not move the counter, so whoever watches it sees no change.
  EXPECT_EQ(db_->change_counter.load(), before + 2);

  // An empty list clears only that account.
  ASSERT_TRUE(replace_chat_channels(*db_, "a1", json::array(), kNow).ok());
  EXPECT_EQ(*mail::count_unread_chat(*db_), 4);
  // An account without channels, even an unknown one, lists as an empty array and not as an error.
  Result<json> listed = list_cached_chat_channels(*db_, "nobody");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, json::array());
}

TEST_F(ChatCacheTest, ChannelsListNewestFirstAndSkipBrokenPayloads) {
  ASSERT_TRUE(replace_chat_channels(*db_, "a1",
                                    json::array({{{"id", "old"}, {"updatedAtUtc", "2026-01-01"}},
                                                 {{"id", "new"}, {"updatedAtUtc", "2026-03-01"}},
                                                 {{"id", "mid"}, {"updatedAtUtc", "2026-02-01"}}}),
                                    kNow)
                  .ok());
  // Written past the cache functions, which store serialised JSON and could not produce this text.
  // The listing leaves out the one unreadable channel and still succeeds.
  exec("UPDATE chat_channels SET payload_json = '{broken' WHERE channel_id = 'mid'");
  Result<json> listed = list_cached_chat_channels(*db_, "a1");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, json::parse(R"([{"id":"new","updatedAtUtc":"2026-03-01"},{"id":"old","updatedAtUtc":"2026-01-01"}])"));
}

TEST_F(ChatCacheTest, MessagesKeepTheNewest150PerChannel) {
  json batch = json::array();
  for (int i = 0; i < 200; ++i) {
    char ts[32];
    // Zero-padded, so that text order equals time order: m0 is 00:00:00, m75 is 00:01:15 and m199
    // is 00:03:19.
    std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    batch.push_back({{"id", "m" + std::to_string(i)}, {"createdAtUtc", ts}});
  }
  // Without a date it ranks below every dated message, so it is among the first to be pruned.
  batch.push_back({{"id", "undated"}});
  // Its date "1" sorts before any "2026…", so pruning across the whole account instead of per
  // channel would drop it.
  ASSERT_TRUE(cache_chat_messages(*db_, "a1", "c1", json::array({{{"id", "other"}, {"createdAtUtc", "1"}}})).ok());
  ASSERT_TRUE(cache_chat_messages(*db_, "a1", "c2", batch).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE channel_id = 'c2'"), 150);
  // 201 messages went in and 150 stay, m50 to m199. m49 is the newest dated one to go, which pins
  // the boundary together with m50 below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE message_id IN ('m49', 'undated')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE message_id = 'm50'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages WHERE channel_id = 'c1'"), 1);

  Result<json> listed = list_cached_chat_messages(*db_, "a1", "c2");
  ASSERT_TRUE(listed.ok());
  // Stops the test on a wrong size, since front() and back() are undefined on an empty array.
  ASSERT_EQ(listed->size(), 150u);
  // The limit picks the newest messages, but the list runs from oldest to newest.
  EXPECT_EQ(listed->front()["id"], "m50");
  EXPECT_EQ(listed->back()["id"], "m199");
}

// The channel is not part of a message's key. The second call names c2 and a later date, yet the
// row stays in c1 with its first date, and only the payload column changes. Column and payload may
// therefore disagree about createdAtUtc.
TEST_F(ChatCacheTest, AKnownMessageIdOnlyGetsItsPayloadReplaced) {
  ASSERT_TRUE(cache_chat_messages(*db_, "a1", "c1",
                                  json::array({{{"id", "m"}, {"createdAtUtc", "2026-01-01"}, {"text", "a"}}}))
                  .ok());
  ASSERT_TRUE(cache_chat_messages(*db_, "a1", "c2",
                                  json::array({{{"id", "m"}, {"createdAtUtc", "2027-01-01"}, {"text", "b"}}}))
                  .ok());
  EXPECT_EQ(value("SELECT channel_id || '|' || created_at_utc || '|' || payload_json FROM chat_messages"),
            R"(c1|2026-01-01|{"createdAtUtc":"2027-01-01","id":"m","text":"b"})");

  // One bad element rolls the whole batch back.
  Status failed = cache_chat_messages(*db_, "nobody", "c1", json::array({{{"id", "n"}}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "FOREIGN KEY constraint failed");
  // The one row left is "m" from above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 1);
}

}  // namespace
}  // namespace corvane::groupware
