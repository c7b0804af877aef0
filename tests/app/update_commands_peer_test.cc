// The update commands through the dispatcher, against a local HTTPS feed.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "event_log.h"
#include "storage/settings.h"
#include "support/fake_http_server.h"
#include "updater/checks.h"
#include "../updater/update_keys.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;

// A made-up name that the transport resolves to the local server. It appears both in the updater's
// configuration and in the package URL, so the two agree on the host.
constexpr const char* kHost = "updates.example.test";

class UpdateCommands : public ::testing::Test {
 protected:
  // Static because it runs while fx_ is still being constructed. It uses only its arguments, which
  // are members declared before fx_ and therefore already built.
  static SetupServices services(const testing::FakeHttpServer& server, const testing::TestKeyPair& feed,
                                const testing::TestKeyPair& publisher) {
    auto config = std::make_shared<updater::UpdaterConfig>(
        testing::test_config(feed, publisher, std::string(kHost) + ":" + std::to_string(server.https_port())));
    // Lets the client accept the fake server's certificate, so the requests go over real HTTPS.
    config->test_transport.extra_ca_file = server.ca_file();
    config->test_transport.resolve = server.resolve_entries({kHost});
    SetupServices s;
    s.updater = config;
    return s;
  }

  // The observer is set once setup is over, so the log holds only events sent after that.
  UpdateCommands() : fx_(false, services(server_, feed_, publisher_)) { fx_.shell().set_observer(&log_); }

  // Publishes a manifest, its signature and the package. The digest in the manifest is fixed and
  // fits only the text "not a package"; a test that passes other bytes must stop at the check and
  // not download.
  void serve(const std::string& version, const std::string& package) {
    std::string prefix = "https://" + std::string(kHost) + ":" + std::to_string(server_.https_port()) +
                         "/downloads/desktop/";
    // Kept as one string, because the signature covers exactly these bytes: the same body is
    // served and signed.
    std::string body = R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + prefix +
                       R"(pkg.tar","sha256":")" + sha_of_package_ + R"("}}})";
    server_.set_routes(json::array(
        {{{"path", "/downloads/desktop/latest.json"}, {"responses", {{{"status", 200}, {"body", body}}}}},
         {{"path", "/downloads/desktop/latest.json.sig"},
          {"responses", {{{"status", 200}, {"body", feed_.sign_base64(body)}}}}},
         {{"path", "/downloads/desktop/pkg.tar"}, {"responses", {{{"status", 200}, {"body", package}}}}}}));
  }

  testing::FakeHttpServer server_;
  testing::TestKeyPair feed_;
  testing::TestKeyPair publisher_;
  testing::EventLog log_;  // outlives the fixture that reports to it
  // Declared last of the members its construction uses, so it is built after them and destroyed
  // before the server and the log go away.
  testing::AppFixture fx_;
  // SHA-256 of "not a package".
  std::string sha_of_package_ = "e948b2079b482fd6391d51c959f1ecfe54b266caf42ca42f70b726fc5e270043";
};

TEST_F(UpdateCommands, CheckFillsTheCacheAndAnnouncesANewerVersion) {
  CommandAnswer before = fx_.call("main", "get_cached_update_info", json::object());
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_TRUE(before.value.is_null());

  // The empty package does not matter here, as a check reads only the manifest and its signature.
  serve("1.2.18", "");
  CommandAnswer checked = fx_.call("main", "check_for_update", json::object());
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_EQ(checked.value["latestVersion"], "1.2.18");
  EXPECT_EQ(checked.value["updateAvailable"], true);
  EXPECT_EQ(log_.wait_for(1), std::vector<std::string>{"update:available"});
  CommandAnswer cached = fx_.call("main", "get_cached_update_info", json::object());
  EXPECT_EQ(cached.value, checked.value);

  // From a reader window both are refused.
  CommandAnswer reader = fx_.call("reader-0123456789abcdef0123456789abcdef", "check_for_update", json::object());
  EXPECT_FALSE(reader.ok);

  // Offline: no request, the cache keeps its result.
  storage::AppSettings s = storage::default_app_settings();
  s.offline_mode = true;
  // Written straight to the store, so the command has to read the setting when it is called.
  ASSERT_TRUE(storage::store_app_settings(*fx_.state().db, s).ok());
  // Counted just before the offline call; an unchanged number afterwards shows that the refusal
  // came before any request for the manifest.
  std::size_t requests = server_.requests_to("/downloads/desktop/latest.json").size();
  CommandAnswer offline = fx_.call("main", "check_for_update", json::object());
  EXPECT_EQ(offline.error, "Offline-Modus aktiv. Update-Prüfung erfordert eine Internetverbindung.");
  EXPECT_EQ(server_.requests_to("/downloads/desktop/latest.json").size(), requests);
  EXPECT_EQ(fx_.call("main", "get_cached_update_info", json::object()).value, checked.value);
}

TEST_F(UpdateCommands, RefusedPackageKeepsTheProgramUsable) {
  // The digest in the manifest matches, but the bytes are no signed package.
  serve("1.2.18", "not a package");
  // The manifest's signature and the package's digest both pass, so the refusal comes from the
  // last check, the one on the package's own signature.
  CommandAnswer got = fx_.call("main", "download_and_install_update", json::object());
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.error, "Signatur- oder Herausgeberprüfung (Veldra GmbH) des Update-Pakets fehlgeschlagen!");
  // Verification comes before any wind-down: the store is still open and the lock free.
  EXPECT_FALSE(fx_.state().db->locked.load());
  EXPECT_TRUE(fx_.call("main", "list_accounts", json::object()).ok);
  EXPECT_FALSE(fx_.state().update_download_lock->is_held());
  // The refused download stays on disk, in a folder named after its version.
  EXPECT_TRUE(std::filesystem::exists(fx_.data_dir() / "updates" / "1.2.18" / "pkg.tar"));
}

}  // namespace
}  // namespace corvane::app
