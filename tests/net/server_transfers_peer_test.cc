// File transfers to and from the scripted stand-in of our server: the 25 MiB limit of
// in-memory downloads (announced and counted, plain and chunked), content types, the
// streamed download's temporary file, uploads that are sent whole again after a 401, and
// transfers cut off by the stall limit or cancelled.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "runtime/clock.h"
#include "support/fake_http_server.h"
#include "support/file_watch.h"
#include "support/planted_temporaries.h"
#include "support/temp_dir.h"
#include "net/http/session_pool.h"
#include "net/server_api/transfers.h"

namespace corvane::net::server_api {
namespace {

using nlohmann::json;

// Builds one entry of the fake server's script. Repeated requests to a route take its responses in
// list order, as the upload test shows with six of them. A list of one also serves more than one
// request: the trickle test sends two downloads to a route holding a single response.
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}
// Each token becomes one 200 answer whose body is the JSON object already dumped to text, because
// a scripted body is a string. Logins hand the tokens out in order, so a test that expects a 401
// to trigger a new login must supply at least two.
json login(std::vector<std::string> tokens) {
  json responses = json::array();
  for (const std::string& t : tokens) responses.push_back({{"status", 200}, {"body", json{{"token", t}}.dump()}});
  return route("POST", "/api/auth/login", responses);
}

// Yields 64 lower-case hex digits, to be compared with the body_sha256 the fake server records for
// a request. The buffer holds two digits and the terminating NUL; %02x keeps a leading zero, so
// the byte 0x0a gives "0a" and not "a".
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Drops the value and keeps the outcome, so transfers that return different Result types fit the
// same std::function<Status()>. The argument is taken by value because its error is moved out.
template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

// Reads byte for byte, without newline translation. A missing file yields an empty string just
// like an empty one, so callers compare with non-empty text to tell that the file is there.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Members are destroyed in reverse order of declaration, so pool_ goes before clock_ and server_,
// which its creation is given. The constructor also needs server_ to be ready first, for its CA
// file and its base address.
class TransfersTest : public ::testing::Test {
 protected:
  TransfersTest() {
    auto p = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{server_.ca_file(), {}});
    // An ASSERT macro returns from the function and therefore cannot be used in a constructor;
    // EXPECT only records the failure.
    EXPECT_TRUE(p.ok());
    pool_ = std::move(*p);
    account_ = {"acc-1", "corvane", "user@example.com", server_.https_base(), ""};
  }
  testing::FakeHttpServer server_;
  testing::TempDir dir_;
  runtime::ManualClock clock_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
  net::AccountRef account_;
};

// Each way of framing the body is tried at the limit and one byte past it where both matter:
// exactly the limit is accepted, and one more fails with the same text whether the excess was
// announced or had to be counted.
TEST_F(TransfersTest, InMemoryDownloadsStopPastTwentyFiveMebibytes) {
  struct Case {
    std::string name;
    json response;
    bool want_ok;
  };
  const std::uint64_t limit = kMaxDirectTransferBytes;
  // Describes the body as a text and a repeat count, so the script sent to the server stays tiny
  // although the body it stands for exceeds 26 million bytes.
  auto repeat = [](std::uint64_t n) { return json{{"text", "a"}, {"count", n}}; };
  const std::vector<Case> cases = {
      {"exact, announced", {{"status", 200}, {"body_repeat", repeat(limit)}}, true},
      {"one more, announced", {{"status", 200}, {"body_repeat", repeat(limit + 1)}}, false},
      {"exact, chunked", {{"status", 200}, {"chunked", true}, {"body_repeat", repeat(limit)}}, true},
      {"one more, chunked", {{"status", 200}, {"chunked", true}, {"body_repeat", repeat(limit + 1)}}, false},
      {"one more, no length", {{"status", 200}, {"no_content_length", true}, {"body_repeat", repeat(limit + 1)}}, false},
      // A length announced above the limit is refused before the body is read.
      {"announced only", {{"status", 200}, {"content_length", std::to_string(limit + 1)}, {"close", true}, {"body", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes(json::array({login({"t1"}), route("GET", "/api/files/download", {c.response})}));
    // The blanks around the path are deliberate: the check of the recorded request below expects
    // them to be gone when the path reaches the server.
    Result<DownloadedBytes> r = download_server_bytes(*pool_, account_, "pw", " /api/files/download?id=1 ");
    if (c.want_ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body.size(), limit);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), kTooLargeForPreviewText);
    }
  }
  auto sent = server_.requests_to("/api/files/download");
  // Must stop the test here on failure, since the lines below index the first element.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["path"], "/api/files/download?id=1");
  EXPECT_EQ(sent[0]["headers"].count("accept"), 0u);
}

// The "401 twice" case scripts a single 401, which also answers the retry, so the error reports
// the second refusal. In "401 then 200" the retry succeeds, and its missing Content-Type turns
// into application/octet-stream.
TEST_F(TransfersTest, DownloadStatusAndContentType) {
  struct Case {
    std::string name;
    json responses;
    std::string want;  // content type, or the error text
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"printable type", json::array({{{"status", 200}, {"headers", {{"Content-Type", "application/pdf; x=1"}}}, {"body", "%PDF"}}}),
       "application/pdf; x=1", true},
      {"no type", json::array({{{"status", 200}, {"body", "x"}}}), "application/octet-stream", true},
      {"404", json::array({{{"status", 404}, {"body", "gone"}}}), "Download fehlgeschlagen (HTTP 404)", false},
      {"401 twice", json::array({{{"status", 401}, {"body", ""}}}), "Download fehlgeschlagen (HTTP 401)", false},
      {"401 then 200", json::array({{{"status", 401}, {"body", ""}}, {{"status", 200}, {"body", "ok"}}}),
       "application/octet-stream", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the pool so that nothing an earlier case left in its sessions decides how this one
    // logs in; the token list starts again with t1.
    pool_->clear_http_sessions();
    server_.set_routes(json::array({login({"t1", "t2"}), route("GET", "/api/x", c.responses)}));
    Result<DownloadedBytes> r = download_server_bytes(*pool_, account_, "pw", "/api/x");
    if (c.want_ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->content_type, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want);
    }
    // A 401 is retried at most once: first attempt plus one repeat. The bound applies per case,
    // which relies on set_routes starting a new request record, as the five cases together send
    // more than two.
    EXPECT_LE(server_.requests_to("/api/x").size(), 2u);
  }
  // The expected text carries no HTTP status: the path is refused for its ".." segment, not
  // because of an answer from the server.
  Result<DownloadedBytes> refused = download_server_bytes(*pool_, account_, "pw", "/api/../x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Pfad-Traversal nicht zulässig.");
}

// Covers a failure before any file content (404), one in the middle of the body, and a success,
// all against the same existing target. The old content has to survive both failures and give way
// to the complete file.
TEST_F(TransfersTest, FileDownloadReplacesTheTargetOnlyWhenComplete) {
  const std::filesystem::path target = dir_.path() / "report.pdf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the old content is on disk before the first download.
  std::ofstream(target) << "old content";
  server_.set_routes(json::array(
      {login({"t1"}),
       route("GET", "/api/gone", {{{"status", 404}, {"body", "no"}}}),
       // The connection ends before the announced length: a broken transfer.
       route("GET", "/api/broken", {{{"status", 200}, {"content_length", "100"}, {"close", true}, {"body", "short"}}}),
       route("GET", "/api/big", {{{"status", 200}, {"chunked", true}, {"body_repeat", {{"text", "0123456789"}, {"count", 300000}}}}})}));

  for (const char* path : {"/api/gone", "/api/broken"}) {
    SCOPED_TRACE(path);
    Result<std::uint64_t> r = download_server_file(*pool_, account_, "pw", path, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(target), "old content");
    std::size_t entries = 0;
    // Adds 1 for each regular file. The target itself accounts for the single entry expected; a
    // leftover partial file would make it 2.
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
  }
  Result<std::uint64_t> big = download_server_file(*pool_, account_, "pw", "/api/big", target);
  ASSERT_TRUE(big.ok()) << big.error().text();
  // The result is the number of bytes written: 10 characters times 300,000 repeats.
  EXPECT_EQ(*big, 3'000'000u);
  EXPECT_EQ(std::filesystem::file_size(target), 3'000'000u);

  // The parent folder is not created on demand. The error names the target the caller asked for,
  // not the name of a temporary file.
  Result<std::uint64_t> no_dir =
      download_server_file(*pool_, account_, "pw", "/api/big", dir_.path() / "missing" / "f");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().text(),
            "Zieldatei konnte nicht erstellt werden: " + (dir_.path() / "missing" / "f").string());
}

// The download's temporary file is new and our own: links planted under the names it will
// try receive none of the file, and stay where they are.
TEST_F(TransfersTest, LinksPlantedUnderTheTemporaryNameReceiveNothing) {
  const std::filesystem::path target = dir_.path() / "plan.pdf";
  server_.set_routes(json::array(
      {login({"t1"}), route("GET", "/api/plan", {{{"status", 200}, {"body", "server bytes"}}})}));
  testing::TempDir victims;
  // The callback must produce the same names as the download does, here ".plan.pdf.<token>.part"
  // beside the target. If the two schemes drift apart, the links sit under names nobody tries and
  // the test passes without checking anything. The victims live in a folder of their own.
  testing::PlantedTemporaries planted(
      victims.path(), target, [](const std::filesystem::path& t, std::string_view token) {
        return t.parent_path() / ("." + t.filename().string() + "." + std::string(token) + ".part");
      });
  Result<std::uint64_t> r = download_server_file(*pool_, account_, "pw", "/api/plan", target);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_file(target), "server bytes");
  planted.expect_victims_untouched();
  planted.expect_links_in_place();
}

// A server that only trickles (two bytes a second here) is cut off by the stall limit in
// every one of the four transfers, and the streamed download leaves no partial file.
TEST_F(TransfersTest, EveryTransferStopsWhenTheServerOnlyTrickles) {
  pool_->set_transfer_limits({std::chrono::seconds(2), 1024});
  // Played to the end, 240 chunks at 500 ms would take 120 seconds, far beyond the 2-second limit
  // set above. Without a Content-Length the client cannot tell from the headers how much is still
  // to come.
  json drip = {{"status", 200}, {"no_content_length", true}, {"chunks", std::vector<std::string>(240, "x")},
               {"chunk_delay_ms", 500}};
  server_.set_routes(json::array({login({"t1"}), route("GET", "/api/files/download", {drip}),
                                  route("PUT", "/api/files/content", {drip})}));
  const std::filesystem::path local = dir_.path() / "up.bin";
  std::ofstream(local) << "local bytes";
  const std::filesystem::path target = dir_.path() / "down.bin";
  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"in-memory download",
       [&] { return status_of(download_server_bytes(*pool_, account_, "pw", "/api/files/download?id=1")); }},
      {"file download",
       [&] { return status_of(download_server_file(*pool_, account_, "pw", "/api/files/download?id=2", target)); }},
      {"in-memory upload",
       [&] { return status_of(upload_server_file(*pool_, account_, "pw", "s1", "/a.txt", "text/plain", "data")); }},
      {"file upload",
       [&] { return status_of(upload_local_file(*pool_, account_, "pw", "s1", "/b.bin", "", local)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status got = c.run();
    ASSERT_FALSE(got.ok());
    // The kind separates a stalled connection from a deliberate cancel, which the next test
    // expects as kCancelled.
    EXPECT_EQ(got.error().kind(), ErrorKind::kTransport) << got.error().text();
  }
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  // Compares the whole folder, so both a finished down.bin and a temporary file under whatever
  // name would fail the test. With one expected entry, the unspecified order of the directory
  // iterator does not matter.
  EXPECT_EQ(left, std::vector<std::string>{"up.bin"});
}

// Cancelling the transfers (as a quit does) ends a download in flight at once and
// removes its temporary file; later transfers do not start.
TEST_F(TransfersTest, CancelledTransfersEndAndLeaveNoPartialFile) {
  // 600 chunks at 100 ms last about a minute, so the download is still running when the cancel
  // arrives.
  json drip = {{"status", 200}, {"no_content_length", true}, {"chunks", std::vector<std::string>(600, "x")},
               {"chunk_delay_ms", 100}};
  server_.set_routes(json::array({login({"t1"}), route("GET", "/api/files/download", {drip})}));
  const std::filesystem::path target = dir_.path() / "slow.bin";
  auto part_files = [&] {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      // Matches names such as ".slow.bin.abc.part". rfind with position 0 tests the prefix without
      // searching further, and the size check keeps the subtraction in substr from wrapping
      // around.
      n += name.rfind(".slow.bin.", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".part";
    }
    return n;
  };
  // Written by the download thread and read after join(), which orders the two accesses, so no
  // lock is needed.
  Status result = ok_status();
  std::thread download([&] {
    result = status_of(download_server_file(*pool_, account_, "pw", "/api/files/download?id=3", target));
  });
  // The ".part" file appears when the first bytes arrive: woken by the folder's changes.
  EXPECT_TRUE(corvane::testing::wait_until({dir_.path()}, [&] { return part_files() == 1; }));
  // Cancelling once the partial file exists makes this a test of a transfer in flight. The wait
  // before it uses EXPECT so that a timeout still gets to the cancel and the join; leaving the
  // scope with a joinable thread would terminate the whole program.
  pool_->cancel_transfers();
  download.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::kCancelled) << result.error().text();
  EXPECT_EQ(part_files(), 0u);
  EXPECT_FALSE(std::filesystem::exists(target));
  // The cancel outlasts the transfer it interrupted: a new request, of the in-memory kind this
  // time, fails with the same error kind.
  Result<DownloadedBytes> later = download_server_bytes(*pool_, account_, "pw", "/api/files/download?id=4");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), ErrorKind::kCancelled);
}

// The six scripted answers are used up in order: 401 and 200 for the streamed upload, 401 and 200
// for the buffered one, then 413 and 500 for the two small uploads. Adding or removing an upload
// shifts every answer after it.
TEST_F(TransfersTest, UploadsAfterA401SendTheWholeBodyAgain) {
  std::string content;
  // Runs through the alphabet (i = 25 gives 'z', 26 gives 'a' again), so a resend that starts at
  // the wrong offset changes the hash and not just the length.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  const std::filesystem::path local = dir_.path() / "a.bin";
  std::ofstream(local, std::ios::binary) << content;
  const std::string upload = "/api/files/content";
  server_.set_routes(json::array(
      {login({"t1", "t2", "t3", "t4"}),
       route("PUT", upload, {{{"status", 401}, {"body", ""}}, {{"status", 200}, {"body", ""}},
                             {{"status", 401}, {"body", ""}}, {{"status", 200}, {"body", R"({"id":"f1"})"}},
                             {{"status", 413}, {"body", R"({"message":"zu groß"})"}},
                             {{"status", 500}, {"body", "kaputt"}}})}));

  // A content type of nothing but blanks falls back to application/octet-stream, and the empty
  // body of the 200 answer is reported as {"ok": true}. The buffered upload below gets a JSON
  // body, which is returned as it is.
  Result<json> streamed = upload_local_file(*pool_, account_, "pw", "personal", "/Ordner A/a.bin", "   ", local);
  ASSERT_TRUE(streamed.ok()) << streamed.error().text();
  EXPECT_EQ(*streamed, json({{"ok", true}}));
  Result<json> buffered = upload_server_file(*pool_, account_, "pw", "personal", "/b.txt", " text/plain", content);
  ASSERT_TRUE(buffered.ok()) << buffered.error().text();
  EXPECT_EQ(*buffered, json({{"id", "f1"}}));

  auto sent = server_.requests_to(upload);
  ASSERT_EQ(sent.size(), 4u);
  for (const json& r : sent) {
    // Checked for refused and accepted attempts alike: a streamed file that was not rewound after
    // the 401 would send a short or empty second body.
    EXPECT_EQ(r["body_size"], content.size());
    EXPECT_EQ(r["body_sha256"], sha256_hex(content));
  }
  // Slashes and blanks inside the path parameter are percent-encoded, so "/Ordner A/a.bin" stays a
  // single query value.
  EXPECT_EQ(sent[0]["path"], "/api/files/content?space=personal&path=%2FOrdner%20A%2Fa.bin&overwrite=1");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer t1");
  EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer t2");
  // Sent as given; the receiving side drops the blank before the value.
  EXPECT_EQ(sent[2]["headers"]["content-type"], "text/plain");

  // The 413 body is JSON with a message, and that message alone becomes the reason. The 500 after
  // it has a plain-text body, so the status and the raw text are shown instead.
  Result<json> refused = upload_server_file(*pool_, account_, "pw", "s", "/c", "", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Upload fehlgeschlagen: zu groß");
  Result<json> broken = upload_server_file(*pool_, account_, "pw", "s", "/c", "", "x");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "Upload fehlgeschlagen (HTTP 500): kaputt");

  Result<json> missing = upload_local_file(*pool_, account_, "pw", "s", "/c", "", dir_.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Datei konnte nicht geöffnet werden: " + (dir_.path() / "nope").string());
  // Four requests from the first two uploads and one each for the 413 and the 500. The unreadable
  // local file adds none, as it fails before anything is sent.
  EXPECT_EQ(server_.requests_to(upload).size(), 6u);
}

}  // namespace
}  // namespace corvane::net::server_api
