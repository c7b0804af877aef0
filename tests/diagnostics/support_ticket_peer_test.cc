// Support tickets against a scripted stand-in of the support server and of our server's
// REST API (no real peer of either exists).
#include "diagnostics/support_ticket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "accounts/account_store.h"
#include "diagnostics/crash_reports.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHost = "support.example.test";

json answer(int status, const std::string& body, json headers = json::array()) {
  return {{"status", status}, {"body", body}, {"headers", std::move(headers)}};
}

class SupportTicket : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    services_.db = *opened;
    Result<std::shared_ptr<storage::CredentialVault>> vault =
        storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "test"});
    ASSERT_TRUE(vault.ok());
    services_.vault = *vault;
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{server_.ca_file(), {}});
    ASSERT_TRUE(pool.ok());
    services_.sessions = std::shared_ptr<net::http::HttpSessionPool>(std::move(*pool));
    auto diag = std::make_shared<DiagnosticsState>();
    diag->data_dir = dir_.path();
    diag->crash_dir = dir_.path() / "crash-reports";
    diag->error_log = std::make_shared<ErrorLogRing>();
    services_.diagnostics = diag;
    services_.server.host = kHost;
    services_.server.test_transport.extra_ca_file = server_.ca_file();
    services_.server.test_transport.connect_to = {std::string(kHost) + ":443:127.0.0.1:" +
                                                  std::to_string(server_.https_port())};
  }

  void add_server_account(bool enabled = true) {
    accounts::Account a;
    a.id = "acc-s";
    a.kind = accounts::AccountKind::kCorvane;
    a.display_name = "Server";
    a.email = "user@example.test";
    a.server_url = server_.https_base();
    a.color = "#2563EB";
    a.enabled = enabled;
    ASSERT_TRUE(accounts::insert_account(*services_.db, a).ok());
    ASSERT_TRUE(storage::vault_set_secret(*services_.vault, "acc-s", "pw").ok());
  }

  void add_crash(const std::string& id) {
    CrashReportEntry e{id, "2026-12-16T09:00:00+00:00", "1.2.17", "linux", "x86_64", "main",
                       "unknown", "boom", "#0 f"};
    ASSERT_TRUE(write_crash_report(services_.diagnostics->crash_dir, e));
  }

  void script_support(json responses) {
    server_.set_routes(json::array(
        {{{"method", "POST"}, {"host", kHost}, {"path", "/api/support/tickets"}, {"responses", responses}},
         {{"method", "POST"}, {"path", "/api/auth/login"}, {"responses", {answer(200, R"({"token":"t"})")}}},
         {{"method", "POST"}, {"path", "/api/support/tickets"},
          {"responses", {answer(200, R"({"ticketNumber":"SRV-7","reference":"r2"})")}}}}));
  }

  std::vector<json> support_bodies() {
    std::vector<json> out;
    for (const json& r : server_.requests_to("/api/support/tickets")) {
      if (r.value("host", "").starts_with(kHost)) out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  testing::FakeHttpServer server_;
  testing::TempDir dir_;
  runtime::ManualClock clock_;
  SupportTicketServices services_;
};

SupportReportRequest request() {
  SupportReportRequest r;
  r.category = " Feedback ";
  r.subject = "  Sync hängt\t";
  r.description = "  Seit gestern synchronisiert nichts mehr.  ";
  r.reporter_email = "Anna.Muster@Example.ORG";
  r.reporter_name = "Anna";
  r.include_diagnostics = false;
  r.include_crash = false;
  return r;
}

TEST_F(SupportTicket, SupportServerGetsTheSortedCompactBody) {
  script_support({answer(201, R"({"reference":"ref-1"})")});
  Result<SupportTicketResult> result = submit_support_ticket(services_, request());
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(std::regex_match(result->ticket_number,
                               std::regex("CV-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}")));
  EXPECT_EQ(result->reference, "ref-1");
  EXPECT_EQ(result->routed_via, kHost);

  std::vector<json> bodies = support_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  json raw_request = server_.requests_to("/api/support/tickets")[0];
  std::string raw = raw_request["body"].get<std::string>();
  json body = bodies[0];
  EXPECT_EQ(body["ticketNumber"], result->ticket_number);
  std::string id = body["serverId"];
  EXPECT_TRUE(is_uuid_text(id));
  std::string created = body["createdAt"];
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  std::string want =
      R"({"app":"desktop","browser":"linux / x86_64 · corvane-shell 2","category":"feedback",)"
      R"("createdAt":")" + created + R"(","description":"Seit gestern synchronisiert nichts mehr.",)"
      R"("hostname":"desktop-client","language":"de","mailboxes":0,)"
      R"("reporterEmail":"anna.muster@example.org","reporterName":"Anna","serverId":")" + id +
      R"(","subject":"Sync hängt","ticketNumber":")" + result->ticket_number +
      R"(","tier":"desktop","version":"1.2.17","view":"desktop"})";
  EXPECT_EQ(raw, want);
  EXPECT_EQ(raw_request["headers"]["content-type"], "application/json");
  EXPECT_EQ(raw_request["headers"]["user-agent"], "corvane-desktop/1.2.17");

  // The installation id stays the same and sits in its private file.
  std::ifstream in(dir_.path() / "support-client-id");
  std::string stored;
  in >> stored;
  EXPECT_EQ(stored, id);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "support-client-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SupportTicket, StatusesMapToTheirTexts) {
  struct Row {
    const char* name;
    json response;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"rate limit", answer(429, R"({"error":"slow down"})"),
       "Zu viele Meldungen in kurzer Zeit (Rate-Limit). Bitte versuchen Sie es später erneut."},
      {"error text", answer(500, R"({"error":"db down"})"),
       "Support-Server antwortete mit HTTP 500 (db down)."},
      {"html body", answer(503, "<html>busy</html>"),
       "Support-Server antwortete mit HTTP 503 (unknown)."},
      {"redirect to another site is not followed",
       answer(302, "", json::array({json::array({"Location", "https://evil.other.test/x"})})),
       "Support-Server antwortete mit HTTP 302 (unknown)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_support({row.response});
    Result<SupportTicketResult> result = submit_support_ticket(services_, request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), row.want);
  }
  EXPECT_TRUE(server_.requests_to("/x").empty());

  // A success without a body: no reference, the local number.
  script_support({answer(201, "")});
  Result<SupportTicketResult> empty = submit_support_ticket(services_, request());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->reference, "");
}

TEST_F(SupportTicket, ServerAccountCarriesWhatTheSupportServerRefused) {
  add_server_account();
  script_support({answer(500, "{}")});
  SupportReportRequest r = request();
  r.subject = " ab\t";  // too short for the support server
  Result<SupportTicketResult> result = submit_support_ticket(services_, r);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->ticket_number, "SRV-7");
  EXPECT_EQ(result->reference, "r2");
  EXPECT_EQ(result->routed_via, server_.https_base());
  EXPECT_TRUE(support_bodies().empty());  // refused before sending
  std::vector<json> requests = server_.requests_to("/api/support/tickets");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"].get<std::string>(),
            R"({"category":"bug","description":"Seit gestern synchronisiert nichts mehr.",)"
            R"("language":"","subject":"[Desktop v1.2.17] ab","view":"desktop:"})");

  // A disabled server account is no route; the support server's text comes through.
  ASSERT_TRUE(accounts::purge_account_data(*services_.db, "acc-s").ok());
  add_server_account(false);
  result = submit_support_ticket(services_, r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Bitte geben Sie einen Betreff mit mindestens 3 Zeichen ein.");
}

// What the user typed is cleaned as the report is, on both routes.
TEST_F(SupportTicket, TypedSecretsAreCleanedOnBothRoutes) {
  SupportReportRequest r = request();
  r.subject = "Login mit password=hunter5 geht nicht";
  r.description = "Mein Zugang: imaps://anna:geheim@mail.example.org und Token: abc123\nDanke";
  script_support({answer(201, "{}")});
  ASSERT_TRUE(submit_support_ticket(services_, r).ok());
  json body = support_bodies().back();
  EXPECT_EQ(body["subject"], "Login mit password=[REDACTED] geht nicht");
  EXPECT_EQ(body["description"], "Mein Zugang: imaps://anna:[REDACTED]@mail.example.org und Token: [REDACTED]\nDanke");

  add_server_account();
  script_support({answer(500, "{}")});
  ASSERT_TRUE(submit_support_ticket(services_, r).ok());
  std::vector<json> requests = server_.requests_to("/api/support/tickets");
  json routed = json::parse(requests.back()["body"].get<std::string>());
  EXPECT_EQ(routed["subject"], "[Desktop v1.2.17] Login mit password=[REDACTED] geht nicht");
  EXPECT_EQ(routed["description"], body["description"]);
}

TEST_F(SupportTicket, CrashReportsGoWithTheTicketAndAreDeletedAfterSuccess) {
  for (const char* id : {"crash-20261216-090001", "crash-20261216-090002", "crash-20261216-090003"}) {
    add_crash(id);
  }
  script_support({answer(201, "{}")});
  SupportReportRequest r = request();
  ASSERT_TRUE(submit_support_ticket(services_, r).ok());
  EXPECT_EQ(read_pending_crash_reports(services_.diagnostics->crash_dir).size(), 3u);

  r.include_crash = true;
  ASSERT_TRUE(submit_support_ticket(services_, r).ok());
  std::string description = support_bodies().back()["description"];
  EXPECT_NE(description.find("\n\n\n--- Absturzbericht ---\n[2026-12-16T09:00:00+00:00] Ort=unknown Meldung=boom\n#0 f\n"),
            std::string::npos)
      << description;
  EXPECT_TRUE(read_pending_crash_reports(services_.diagnostics->crash_dir).empty());

  // A failed ticket leaves them pending.
  add_crash("crash-20261216-090009");
  script_support({answer(500, "{}")});
  ASSERT_FALSE(submit_support_ticket(services_, r).ok());
  EXPECT_EQ(read_pending_crash_reports(services_.diagnostics->crash_dir).size(), 1u);
}

TEST(SupportClientId, KeepsAValidIdAndReplacesAnythingElse) {
  testing::TempDir dir;
  fs::path file = dir.path() / "support-client-id";
  std::ofstream(file) << "0F8FAD5B-D9CB-469F-A165-70867728950E\n";
  EXPECT_EQ(load_or_create_support_client_id(dir.path()), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  std::ofstream(file) << "kein-uuid";
  std::string made = load_or_create_support_client_id(dir.path());
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), made);  // no line break
  for (const char* good : {"0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_TRUE(is_uuid_text(good)) << good;
  }
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950"));
}

TEST(SupportRequest, ReadsStrictly) {
  json ok = {{"category", "bug"}, {"subject", "s"}, {"description", "d"}};
  Result<SupportReportRequest> r = support_request_from_json(ok);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->include_diagnostics);
  EXPECT_TRUE(r->include_crash);
  EXPECT_EQ(support_request_from_json(json::array()).error().text(),
            "invalid type: expected struct SupportReportRequest");
  json missing = ok;
  missing.erase("subject");
  EXPECT_EQ(support_request_from_json(missing).error().text(), "missing field `subject`");
  json null_email = ok;
  null_email["reporterEmail"] = nullptr;
  EXPECT_FALSE(support_request_from_json(null_email).ok());
}

}  // namespace
}  // namespace corvane::diagnostics
