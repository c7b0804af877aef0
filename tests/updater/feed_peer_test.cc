// The signed feed against a local HTTPS server with the test CA: bounded downloads, the
// signature table end to end, and the checks that fill the cache and tell the windows.
#include "updater/feed.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/encoding.h"
#include "runtime/sync.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/fake_http_server.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"
#include "update_keys.h"
#include "updater/checks.h"

namespace corvane::updater {
namespace {

using json = nlohmann::json;
using testing::TestKeyPair;

constexpr const char* kHost = "updates.example.test";

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
// A raw signature may hold any byte value, while a JSON string must be valid UTF-8, so the body
// reaches the server's route table as base64.
json binary(const std::string& bytes) {
  return {{"status", 200}, {"body_b64", base64_encode(bytes)}};
}

class Feed : public ::testing::Test {
 protected:
  Feed() {
    config_ = testing::test_config(feed_, publisher_, std::string(kHost) + ":" + std::to_string(server_.https_port()));
    config_.test_transport.extra_ca_file = server_.ca_file();
    // The second domain leads to the same server, so the refusal of a redirect to it cannot be
    // blamed on a failed name lookup.
    config_.test_transport.resolve = server_.resolve_entries({kHost, "cdn.other.test"});
  }

  std::string prefix() const { return download_prefix(config_); }

  // Yields the same bytes for the same version within a test, so one call can be served and the
  // result of another signed.
  std::string manifest(const std::string& version) const {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + prefix() +
           R"(corvane.tar","sha256":")" + std::string(64, 'b') + R"(","size":10}}})";
  }

  // Takes the two answers separately, so a test can spoil the signature while the manifest stays
  // intact, or the other way round.
  void serve(const json& manifest_answer, const json& sig_answer) {
    server_.set_routes(json::array(
        {{{"path", "/downloads/desktop/latest.json"}, {"responses", {manifest_answer}}},
         {{"path", "/downloads/desktop/latest.json.sig"}, {"responses", {sig_answer}}}}));
  }
  void serve_signed(const std::string& version) {
    std::string body = manifest(version);
    serve(answer(200, body), answer(200, feed_.sign_base64(body)));
  }

  testing::FakeHttpServer server_;
  TestKeyPair feed_;
  TestKeyPair publisher_;
  UpdaterConfig config_;
};

TEST_F(Feed, BoundedBodiesWithAndWithoutLength) {
  const std::string url = prefix() + "latest.json";
  struct Case {
    std::string name;
    std::size_t size, limit;
    bool with_length, ok;
  };
  // The sizes lie on both sides of a limit: exactly at it is accepted, one byte more is refused.
  // Without a length header there is no early warning, so the limit has to hold on the bytes
  // counted as they arrive.
  const std::vector<Case> cases = {
      {"manifest at the limit", kManifestLimit, kManifestLimit, true, true},
      {"manifest at the limit, no length", kManifestLimit, kManifestLimit, false, true},
      {"manifest one over", kManifestLimit + 1, kManifestLimit, true, false},
      {"manifest one over, no length", kManifestLimit + 1, kManifestLimit, false, false},
      {"signature at the limit", kSignatureLimit, kSignatureLimit, false, true},
      {"signature one over", kSignatureLimit + 1, kSignatureLimit, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json a = answer(200, std::string(c.size, 'x'));
    if (!c.with_length) a["no_content_length"] = true;
    server_.set_routes(json::array({{{"path", "/downloads/desktop/latest.json"}, {"responses", {a}}}}));
    Result<std::string> got = fetch_bounded(config_, url, c.limit);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "Update-Antwort überschreitet Größenlimit.");
    }
  }
  auto requests = server_.requests_to("/downloads/desktop/latest.json");
  ASSERT_FALSE(requests.empty());
  // value() with a default turns a missing header into a failed comparison instead of an
  // exception.
  EXPECT_EQ(requests[0]["headers"].value("cache-control", ""), "no-cache");
  EXPECT_EQ(requests[0]["headers"].value("user-agent", ""), "corvane-desktop/1.2.17");
}

TEST_F(Feed, StatusRedirectsAndUnreachableServers) {
  const std::string sig_path = "/downloads/desktop/latest.json.sig";
  struct Case {
    std::string name;
    json sig_answer;
    std::string error;
  };
  // The manifest itself is answered with 200, so the errors stem from the signature route. A
  // redirect that is not followed shows up as its own status, 302 or 301.
  const std::vector<Case> cases = {
      {"missing signature", answer(404, "no"), "Update-Server antwortete mit HTTP 404"},
      {"redirect to another domain",
       {{"status", 302}, {"headers", {{"Location", "https://cdn.other.test:{https}/sig"}}}},
       "Update-Server antwortete mit HTTP 302"},
      {"redirect to http",
       {{"status", 301}, {"headers", {{"Location", std::string("http://") + kHost + ":{http}/sig"}}}},
       "Update-Server antwortete mit HTTP 301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = manifest("1.2.18");
    serve(answer(200, body), c.sig_answer);
    Result<UpdateInfo> got = fetch_signed_manifest(config_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A redirect within the same host is followed.
  server_.set_routes(json::array(
      {{{"path", "/downloads/desktop/latest.json"}, {"responses", {answer(200, manifest("1.2.18"))}}},
       {{"path", sig_path},
        {"responses", {{{"status", 302}, {"headers", {{"Location", "/moved.sig"}}}}}}},
       {{"path", "/moved.sig"}, {"responses", {answer(200, feed_.sign_hex(manifest("1.2.18")))}}}}));
  Result<UpdateInfo> followed = fetch_signed_manifest(config_);
  ASSERT_TRUE(followed.ok()) << followed.error().text();

  UpdaterConfig closed = config_;
  closed.host = "127.0.0.1:1";
  Result<std::string> refused = fetch_bounded(closed, "https://127.0.0.1:1/downloads/desktop/latest.json", 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "Update-Abfrage fehlgeschlagen (https://127.0.0.1:1/downloads/desktop/latest.json)");
  // Only https is ever requested.
  Result<std::string> plain = fetch_bounded(
      config_, "http://" + std::string(kHost) + ":" + std::to_string(server_.http_port()) + "/x", 10);
  // The plain HTTP port belongs to a running server, so the empty request list below shows that
  // the refusal comes before any request is sent.
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().text().starts_with("Update-Abfrage fehlgeschlagen (http://"));
  EXPECT_TRUE(server_.requests_to("/x").empty());
}

TEST_F(Feed, SignatureTableOverHttps) {
  const std::string body = manifest("1.2.18");
  const std::string invalid = "Ed25519-Signatur des Update-Manifests ungültig! Update abgebrochen.";
  // 64 signature bytes take 88 base64 characters, the last two being ==, so substr(0, 86) further
  // down removes exactly the padding.
  std::string b64 = feed_.sign_base64(body);
  struct Case {
    std::string name;
    std::string served_body;
    json sig;
    std::string error;
  };
  // 128 letters z have the length of a hex signature but are not hex; read as base64 they give 128
  // / 4 * 3 = 96 bytes, the number in the message. 64 letters k have the length of a raw
  // signature, so they get as far as the verification and fail there. The appended space leaves
  // the meaning of the JSON unchanged, yet the signature covers the bytes.
  const std::vector<Case> cases = {
      {"raw", body, binary(feed_.sign_bytes(body)), ""},
      {"hex and line break", body, answer(200, feed_.sign_hex(body) + "\n"), ""},
      {"base64", body, answer(200, b64), ""},
      {"base64 without padding", body, answer(200, b64.substr(0, 86)),
       "Ed25519-Signatur konnte nicht dekodiert werden"},
      {"128 non-hex characters", body, answer(200, std::string(128, 'z')),
       "Ed25519-Signatur hat ungültige Länge (96 Bytes)"},
      {"64 printable bytes", body, answer(200, std::string(64, 'k')), invalid},
      {"manifest changed after signing", body + " ", answer(200, b64), invalid},
      {"signed by another key", body, answer(200, TestKeyPair().sign_base64(body)), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(answer(200, c.served_body), c.sig);
    Result<UpdateInfo> got = fetch_signed_manifest(config_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_TRUE(got->update_available);
      EXPECT_EQ(got->download_url, prefix() + "corvane.tar");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Adds what a check reads and writes beyond the feed: the settings in the database, the cached
// result and the recorded events.
class Checks : public Feed {
 protected:
  Checks() {
    Result<std::shared_ptr<storage::DbState>> db = storage::open_database_state(dir_.path());
    if (!db.ok()) std::abort();
    db_ = *db;
  }
  // A failed ASSERT leaves just this helper, not the calling test, which goes on and is reported
  // as failed.
  void set_settings(bool offline, bool auto_check) {
    storage::AppSettings s = storage::default_app_settings();
    s.offline_mode = offline;
    s.auto_check_updates = auto_check;
    ASSERT_TRUE(storage::store_app_settings(*db_, s).ok());
  }
  // The default clock suits single checks; the loop test passes a ManualClock so that hours go by
  // without waiting.
  UpdateCheckContext ctx(runtime::Clock& clock = runtime::system_clock()) {
    return UpdateCheckContext{config_, *db_, cache_, desktop_, clock};
  }
  std::size_t feed_requests() const { return server_.requests_to("/downloads/desktop/latest.json").size(); }

  testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  UpdateCache cache_;
  testing::RecordingDesktop desktop_;
};

TEST_F(Checks, NewerVersionIsAnnouncedOlderOneOnlyCached) {
  serve_signed("1.2.18");
  Result<UpdateInfo> newer = check_for_update(ctx());
  ASSERT_TRUE(newer.ok()) << newer.error().text();
  ASSERT_EQ(desktop_.event_names(), std::vector<std::string>{"update:available"});
  EXPECT_EQ(desktop_.events()[0].payload, update_info_to_json(*newer));
  EXPECT_EQ(cache_.get()->latest_version, "1.2.18");

  // The running version is 1.2.17, so this offer is no update: the cache takes it, but the event
  // count stays at 1.
  serve_signed("1.2.17");
  Result<UpdateInfo> same = check_for_update(ctx());
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->update_available);
  EXPECT_EQ(desktop_.events().size(), 1u);
  EXPECT_EQ(cache_.get()->latest_version, "1.2.17");

  // A failing check leaves the earlier result.
  serve(answer(200, manifest("1.2.19")), answer(200, std::string(64, 'k')));
  // The 64 letters k fail the verification, so the offered 1.2.19 must not displace the cached
  // 1.2.17.
  EXPECT_FALSE(check_for_update(ctx()).ok());
  EXPECT_EQ(cache_.get()->latest_version, "1.2.17");
}

TEST_F(Checks, OfflineModeMakesNoRequest) {
  serve_signed("1.2.18");
  // Automatic checks stay on, so offline mode is the one setting that explains the refusal.
  set_settings(true, true);
  Result<UpdateInfo> got = check_for_update(ctx());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(true), "Offline-Modus aktiv. Update-Prüfung erfordert eine Internetverbindung.");
  EXPECT_EQ(got.error().text(false), "Offline mode is active. Checking for updates requires an internet connection.");
  EXPECT_EQ(feed_requests(), 0u);
  EXPECT_FALSE(cache_.get().has_value());
}

TEST_F(Checks, LoopWaitsForTheUnlockThenChecksEveryTwoHours) {
  serve_signed("1.2.18");
  runtime::ManualClock clock;
  runtime::Notifier unlock;
  // Set before the thread starts; otherwise the loop could find the database unlocked and go
  // straight to its timed sleep.
  db_->locked.store(true);
  UpdateCheckContext context = ctx(clock);
  // Declared last, so its destructor, which requests a stop and joins, runs before context, unlock
  // and clock are destroyed, even when an ASSERT returns early.
  std::jthread loop([&](std::stop_token stop) { run_update_check_loop(context, unlock, stop); });
  // Locked: the loop waits for the unlock, with no sleep on the clock and no request.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in real time, since the manual clock stands still, and gives up after 30 seconds,
  // leaving the assertion below to report it.
  while (unlock.waiting() == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(unlock.waiting(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(feed_requests(), 0u);
  // The flag is cleared before the notification, so the woken loop finds the database unlocked.
  db_->locked.store(false);
  unlock.notify_all();
  // The loop must be asleep before the clock moves, because its deadline counts from the clock's
  // current time; advancing earlier would shift it. The first delay is 18 seconds, so after 17 one
  // is left.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(17));
  // Short of its deadline the loop sleeps on: one second left, no request.
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(clock.next_deadline() - clock.now(), std::chrono::seconds(1));
  EXPECT_EQ(feed_requests(), 0u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_.wait_for_requests("/downloads/desktop/latest.json", 1));
  // The request shows that the first sleep is over, so the sleeper awaited here belongs to the
  // next round. By then the check is finished and its event recorded.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(desktop_.event_names(), std::vector<std::string>{"update:available"});
  EXPECT_EQ(clock.next_deadline() - clock.now(), std::chrono::seconds(7200));

  // Automatic checks off: the wake-up passes without a request.
  set_settings(false, false);
  // The running loop picks up the stored setting at this wake-up, without a restart, and goes back
  // to sleep.
  clock.advance(std::chrono::seconds(7200));
  clock.wait_for_sleepers(1);
  EXPECT_EQ(feed_requests(), 1u);
  set_settings(false, true);
  // A skipped pass does not end the loop: after another 7200 seconds the second request arrives.
  clock.advance(std::chrono::seconds(7200));
  ASSERT_TRUE(server_.wait_for_requests("/downloads/desktop/latest.json", 2));
  loop.request_stop();
}

}  // namespace
}  // namespace corvane::updater
