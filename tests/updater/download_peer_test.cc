// Downloading a package from a local HTTPS server: progress, the digest check, reuse of a
// verified file, and the busy lock.
#include "updater/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/encoding.h"
#include "runtime/sync.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/fake_http_server.h"
#include "support/planted_temporaries.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"
#include "update_keys.h"
#include "updater/update_flow.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TestKeyPair;

constexpr const char* kHost = "updates.example.test";
constexpr const char* kPackagePath = "/downloads/desktop/corvane-1.2.18.tar";

// Takes the expected digest through hash_file, so the data first goes into a scratch file. The
// stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the next line reads them.
std::string sha256_hex(const std::string& data) {
  testing::TempDir d;
  std::ofstream(d / "f", std::ios::binary) << data;
  return hex_encode(hash_file(d / "f")->sha256);
}

// Ties a local server, a data directory and two key pairs to one updater config. Tests either hand
// info_for straight to download_verified_package or let download_and_install_update read the
// signed feed that serve sets up.
class Download : public ::testing::Test {
 protected:
  Download() {
    config_ = testing::test_config(feed_, publisher_, std::string(kHost) + ":" + std::to_string(server_.https_port()));
    config_.test_transport.extra_ca_file = server_.ca_file();
    config_.test_transport.resolve = server_.resolve_entries({kHost});
    Result<std::shared_ptr<storage::DbState>> db = storage::open_database_state(dir_ / "data");
    // The ASSERT macros of gtest return from the function with a value, which a constructor does
    // not permit, so a database that fails to open ends the process.
    if (!db.ok()) std::abort();
    db_ = *db;
  }

  // digest_of is the content whose digest is promised, not the digest itself; naming something
  // other than the served body provokes a mismatch. With size left at 0, a total has to be learned
  // from the transfer or the file.
  UpdateInfo info_for(const std::string& digest_of, std::uint64_t size = 0) const {
    UpdateInfo info;
    info.current_version = "1.2.17";
    info.latest_version = "1.2.18";
    info.update_available = true;
    info.download_url = download_prefix(config_) + "corvane-1.2.18.tar";
    info.sha256 = sha256_hex(digest_of);
    info.size_bytes = size;
    return info;
  }

  // The feed offers 1.2.18 with the digest of `digest_of`; the package route answers `package`.
  void serve(const std::string& digest_of, json package) {
    // The signature covers these exact bytes, so one string is both served and signed below.
    std::string body = R"({"version":"1.2.18","platforms":{"linux-x86_64":{"url":")" + download_prefix(config_) +
                       R"(corvane-1.2.18.tar","sha256":")" + sha256_hex(digest_of) + R"("}}})";
    server_.set_routes(json::array(
        {{{"path", "/downloads/desktop/latest.json"}, {"responses", {{{"status", 200}, {"body", body}}}}},
         {{"path", "/downloads/desktop/latest.json.sig"},
          {"responses", {{{"status", 200}, {"body", feed_.sign_hex(body)}}}}},
         {{"path", kPackagePath}, {"responses", {std::move(package)}}}}));
  }

  DownloadContext ctx() { return DownloadContext{config_, dir_ / "data", desktop_, runtime::system_clock()}; }
  fs::path version_dir() const { return dir_ / "data" / "updates" / "1.2.18"; }

  // Events pile up for the whole test, so a caller interested in one run must remember the count
  // before it. ordered_json keeps the keys in insertion order, which lets tests compare dump()
  // with literal text.
  std::vector<nlohmann::ordered_json> progress() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : desktop_.events()) {
      if (e.name == "update:progress") out.push_back(e.payload);
    }
    return out;
  }

  testing::FakeHttpServer server_;
  testing::TempDir dir_;
  TestKeyPair feed_;
  TestKeyPair publisher_;
  UpdaterConfig config_;
  std::shared_ptr<storage::DbState> db_;
  testing::RecordingDesktop desktop_;
};

TEST_F(Download, ProgressRisesAndTheFileIsRenamedAfterTheCheck) {
  // 30 chunks of 2000 bytes make 60000 bytes, and 15 ms per chunk spreads them over roughly 450
  // ms, so progress can be seen between start and end.
  std::vector<std::string> chunks(30, std::string(2000, 'p'));
  std::string whole;
  for (const auto& c : chunks) whole += c;
  serve(whole, {{"status", 200}, {"chunks", chunks}, {"chunk_delay_ms", 15}});
  Result<fs::path> got = download_verified_package(ctx(), info_for(whole));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, version_dir() / "corvane-1.2.18.tar");
  EXPECT_FALSE(fs::exists(version_dir() / "corvane-1.2.18.tar.part"));
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(version_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<nlohmann::ordered_json> events = progress();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().dump(),
            R"({"phase":"downloading","downloadedBytes":0,"totalBytes":0,"percent":0,"message":"Lade corvane Desktop v1.2.18 herunter ..."})");
  int last = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    EXPECT_EQ(events[i]["phase"], "downloading");
    int p = events[i]["percent"].get<int>();
    // Strictly greater, so no percentage is reported twice and 0 is left to the opening event; 100
    // is kept for the verification. With 2000 of 60000 bytes received, for instance, the whole
    // percentage is 3.
    EXPECT_GT(p, last);
    EXPECT_LE(p, 99);
    EXPECT_EQ(events[i]["totalBytes"], whole.size());
    EXPECT_EQ(events[i]["message"], "Lade v1.2.18 herunter (" + std::to_string(p) + "%) ...");
    last = p;
  }
  EXPECT_EQ(events.back().dump(),
            R"({"phase":"verifying","downloadedBytes":60000,"totalBytes":60000,"percent":100,"message":"Prüfe kryptografische SHA-256-Prüfsumme ..."})");

  // A second run finds the verified file and downloads nothing.
  std::size_t requests = server_.requests_to(kPackagePath).size();
  // The info still says size 0, so the 60000 bytes reported below come from the file found on
  // disk.
  Result<fs::path> again = download_verified_package(ctx(), info_for(whole));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(server_.requests_to(kPackagePath).size(), requests);
  EXPECT_EQ(progress().back().dump(),
            R"({"phase":"verifying","downloadedBytes":60000,"totalBytes":60000,"percent":100,"message":"SHA-256 & Ed25519 verifiziert."})");
}

TEST_F(Download, DigestMismatchRemovesThePartFile) {
  // The info promises the digest of "other" while the route sends 13 different bytes, so the
  // transfer itself succeeds and the check is what fails.
  serve("other", {{"status", 200}, {"body", "package bytes"}});
  // A leftover .part is truncated, never continued; a wrong final file is replaced.
  fs::create_directories(version_dir());
  std::ofstream(version_dir() / "corvane-1.2.18.tar", std::ios::binary) << "stale";
  Result<fs::path> got = download_verified_package(ctx(), info_for("other"));
  ASSERT_FALSE(got.ok());
  const std::string text =
      "SHA-256-Prüfsumme des heruntergeladenen Updates stimmt NICHT mit dem signierten Manifest überein! "
      "Datei wurde gelöscht.";
  EXPECT_EQ(got.error().text(), text);
  EXPECT_FALSE(fs::exists(version_dir() / "corvane-1.2.18.tar.part"));
  // The stale file goes too: after a failed check nothing is left under the final name that a
  // later step could take for a package.
  EXPECT_FALSE(fs::exists(version_dir() / "corvane-1.2.18.tar"));
  std::vector<nlohmann::ordered_json> events = progress();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2]["phase"], "verifying");
  // The error event follows the verification and keeps the byte counts, 13 of 13, while the
  // percentage falls back to 0.
  EXPECT_EQ(events.back().dump(), nlohmann::ordered_json({{"phase", "error"}, {"downloadedBytes", 13}, {"totalBytes", 13},
                                        {"percent", 0}, {"message", text}})
                                      .dump());
}

// The ".part" file is created new under a fresh name: a hard link or symbolic link found
// under the old fixed name or planted under the next names never receives the package,
// and the leftovers of earlier attempts go (only their names; what they point to stays).
TEST_F(Download, LinksAtThePartFileNamesReceiveNothing) {
  serve("package bytes", {{"status", 200}, {"body", "package bytes"}});
  const fs::path final_path = version_dir() / "corvane-1.2.18.tar";
  testing::TempDir victims;
  // The callback tells the helper how temporary names are formed: token abc gives
  // corvane-1.2.18.tar.abc.part. Here += extends the file name, where / would start a new path
  // component. If the downloader's naming changes, this must follow, or the planted links lie
  // beside the names it uses.
  testing::PlantedTemporaries planted(victims.path(), final_path,
                                      [](const fs::path& target, std::string_view token) {
                                        fs::path part = target;
                                        part += "." + std::string(token) + ".part";
                                        return part;
                                      });
  std::ofstream(victims / "leftover-victim", std::ios::binary) << "kept";
  // A hard link shares its content with the victim, so writing in place through this name would
  // overwrite "kept". The call throws if version_dir() does not exist, so it must stay after the
  // construction of planted.
  fs::create_hard_link(victims / "leftover-victim", version_dir() / "corvane-1.2.18.tar.part");

  Result<fs::path> got = download_verified_package(ctx(), info_for("package bytes"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, final_path);
  std::ifstream in(final_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package bytes");
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // A newly created file has one name; a package written into a planted hard link would count at
  // least 2.
  EXPECT_EQ(st.st_nlink, 1u) << "the package is a link to another file";
  planted.expect_victims_untouched();
  std::ifstream leftover(victims / "leftover-victim", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(leftover), {}), "kept");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(version_dir())) names.push_back(e.path().filename());
  // With a single expected entry the unspecified directory order does not matter.
  EXPECT_EQ(names, std::vector<std::string>{"corvane-1.2.18.tar"});
}

// In every case the promised digest matches the body "x", so the refusal must come from the
// status, the announced size or the file name, not from the digest check.
TEST_F(Download, RefusalsBeforeAndDuringTheTransfer) {
  struct Case {
    std::string name;
    json package;
    std::string url_name;
    std::string error;
    bool error_event;
  };
  // 150 MB is 150 * 1024 * 1024 = 157286400 bytes, so the announced length is one byte over. The
  // body given is a single byte, so the announcement alone must be enough to refuse.
  const std::vector<Case> cases = {
      {"server error", {{"status", 500}, {"body", "x"}}, "corvane-1.2.18.tar",
       "Update-Download fehlgeschlagen (HTTP 500)", false},
      {"announced size over the limit", {{"status", 200}, {"body", "x"}, {"content_length", "157286401"}},
       "corvane-1.2.18.tar", "Update-Paket überschreitet das zulässige Limit von 150 MB.", false},
      {"hidden file name", {{"status", 200}, {"body", "x"}}, ".corvane.tar", "Ungültiger Update-Dateiname", false},
      {"dot", {{"status", 200}, {"body", "x"}}, ".", "Ungültiger Update-Dateiname", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve("x", c.package);
    UpdateInfo info = info_for("x");
    info.download_url = download_prefix(config_) + c.url_name;
    // Earlier cases leave their events in the recorder; those from this index on belong to the
    // current case.
    std::size_t before = progress().size();
    Result<fs::path> got = download_verified_package(ctx(), info);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    std::vector<nlohmann::ordered_json> events = progress();
    for (std::size_t i = before; i < events.size(); ++i) EXPECT_NE(events[i]["phase"], "error");
    EXPECT_FALSE(fs::exists(version_dir() / "corvane-1.2.18.tar.part"));
  }
}

TEST_F(Download, SecondRequestDuringTheFirstIsBusy) {
  serve("slow", {{"status", 200}, {"body", "slow"}, {"hold_until", "go"}});
  runtime::OnePermitLock lock;
  auto request = [&] {
    return UpdateRequestContext{config_, *db_, dir_ / "data", lock, desktop_, runtime::system_clock(), {}};
  };
  // A future from std::async waits for its task in its destructor. Declared after lock and
  // request, it is destroyed first, so the task cannot outlive what it refers to.
  auto first = std::async(std::launch::async, [&] { return download_and_install_update(request()); });
  // Without this wait the second call could take the permit first and become the download itself.
  ASSERT_TRUE(server_.wait_for_requests(kPackagePath, 1));
  Result<UpdateInstallResult> second = download_and_install_update(request());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(true), "Ein Update-Download läuft bereits.");
  EXPECT_EQ(second.error().text(false), "An update download is already in progress.");
  server_.release("go");
  Result<UpdateInstallResult> done = first.get();
  // "slow" is no package: the first request ends in the refusal of the installation.
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text(), "Signatur- oder Herausgeberprüfung (Veldra GmbH) des Update-Pakets fehlgeschlagen!");
  EXPECT_FALSE(lock.is_held());
  // The digest matched, so the file stays although the installation was refused. The offline part
  // below depends on it.
  EXPECT_TRUE(fs::exists(version_dir() / "corvane-1.2.18.tar"));

  // Offline mode refuses even with a verified package on disk.
  storage::AppSettings s = storage::default_app_settings();
  s.offline_mode = true;
  ASSERT_TRUE(storage::store_app_settings(*db_, s).ok());
  // Counted before the call: offline mode must refuse before the feed is asked, so the number may
  // not grow.
  std::size_t feed = server_.requests_to("/downloads/desktop/latest.json").size();
  Result<UpdateInstallResult> offline = download_and_install_update(request());
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().text(true), "Offline-Modus aktiv. Update-Download erfordert eine Internetverbindung.");
  EXPECT_EQ(server_.requests_to("/downloads/desktop/latest.json").size(), feed);
}

TEST_F(Download, CurrentVersionIsNotDownloaded) {
  // The manifest offers the version already running. Its digest has the 64 hex digits of a
  // SHA-256, so the version is what decides the outcome.
  std::string body = R"({"version":"1.2.17","platforms":{"linux-x86_64":{"url":")" + download_prefix(config_) +
                     R"(a.tar","sha256":")" + std::string(64, 'c') + R"("}}})";
  server_.set_routes(json::array(
      {{{"path", "/downloads/desktop/latest.json"}, {"responses", {{{"status", 200}, {"body", body}}}}},
       {{"path", "/downloads/desktop/latest.json.sig"},
        {"responses", {{{"status", 200}, {"body", feed_.sign_base64(body)}}}}}}));
  runtime::OnePermitLock lock;
  Result<UpdateInstallResult> got = download_and_install_update(
      UpdateRequestContext{config_, *db_, dir_ / "data", lock, desktop_, runtime::system_clock(), {}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "corvane Desktop v1.2.17 ist bereits aktuell.");
  // No progress event at all: the version comparison ends the request before a download announces
  // itself.
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace corvane::updater
