/*
 * Runs account discovery end to end against a local fake HTTPS server and checks which settings
 * come out and how many requests that took. Small builders turn hosts, paths and DNS answers into
 * route objects, and the fixture points an HTTP client at the fake, so host probes and
 * DNS-over-HTTPS lookups both land there. The table test loads one case's routes, runs discovery,
 * then compares the JSON result and the request log, with one client and one fake shared by the
 * whole table. A separate test without network covers the duplicate-free candidate list and the
 * domain shape check.
 */
#include "accounts/discovery.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace corvane::accounts {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

// Builds a GET route with a single response. A string body is sent as it stands, because dump()
// would put quotes around it and turn the empty body of a 401 into two characters; other JSON is
// serialised. Headers are an array of name and value pairs.
json route(const std::string& host, const std::string& path, int status, const json& body,
           json headers = json::array()) {
  return {{"method", "GET"}, {"host", host}, {"path", path},
          {"responses", json::array({{{"status", status}, {"headers", headers},
                                      {"body", body.is_string() ? body.get<std::string>() : body.dump()}}})}};
}

// Name and type go into the path unescaped and in this order, so callers pass names that need no
// escaping. A null answers leaves out Answer altogether, while a string such as "not json" still
// gives valid JSON, with an Answer that is no array.
json doh(const std::string& name, const std::string& type, const json& answers) {
  json body = {{"Status", 0}};
  if (!answers.is_null()) body["Answer"] = answers;
  return route("dns.example.test", "/dns-query?name=" + name + "&type=" + type, 200, body);
}

// Types are DNS numbers: 1 is A, 15 is MX and 33 is SRV. The data is the record's text form,
// preference and host for MX; priority, weight, port and target for SRV.
json record(int type, const std::string& data) { return {{"name", "x"}, {"type", type}, {"TTL", 60}, {"data", data}}; }

// The mixed case makes the cases depend on a product match that ignores case; case 5 shows that
// "corvane-x" does not count.
const json kCorvane = {{"product", "CorVane"}, {"version", "1"}};
const json kJmapSession = {{"apiUrl", "/api"}, {"capabilities", json::object()}};

class DiscoveryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::http::HttpClientOptions options = autodiscover_client_options();
    // Certificates are still verified, so the client has to know the CA behind the fake's
    // certificate.
    options.test_transport.extra_ca_file = fake_.ca_file();
    // Every host and port goes to the fake's HTTPS port; names and certificates stay.
    options.test_transport.connect_to = {"::127.0.0.1:" + std::to_string(fake_.https_port())};
    Result<std::shared_ptr<net::http::HttpClient>> client = net::http::HttpClient::create(options);
    // A fatal failure in SetUp makes the test framework skip the test body, so client_ is not used
    // while null.
    ASSERT_TRUE(client.ok()) << client.error().text();
    client_ = *client;
    config_ = builtin_discovery_config();
    // Has to equal the host used in doh(), or the lookups would find no route.
    config_.resolver_host = "dns.example.test";
  }

  // Declared before client_, so the fixture lets go of the client first and the server is
  // destroyed last.
  FakeHttpServer fake_;
  std::shared_ptr<net::http::HttpClient> client_;
  DiscoveryConfig config_;
};

TEST_F(DiscoveryPeerTest, EveryOutcome) {
  struct Case {
    const char* name;
    std::string input;
    json routes;
    // A nullptr here means that the key has to be JSON null, not that it is ignored.
    json want;  // expected values of some keys
    // Pins where the search stops. With no usable MX host it ends after 8 requests; a health match
    // on the MX host makes 9, and going on to that host's well-known path makes 10.
    std::size_t want_requests;
  };
  const std::string d = "example.test";
  // In case 6 the A record is ignored and localhost is passed over in spite of its priority 1, so
  // priority 5 beats 10: near.example.test wins, lower-cased, without its trailing dot and with
  // port 8443 kept in the URL. In case 7 the three numbers do not parse, yet the target is still
  // used, with no port in the URL. MX hosts are ranked alike: in case 8 preference 10 beats 20
  // although it is listed second.
  const std::vector<Case> cases = {
      {"1 empty input", "  ", json::array(),
       {{"detectedKind", "corvane"}, {"providerName", "corvane / JMAP"}, {"serverUrl", nullptr},
        {"imapHost", nullptr}, {"note", "Bitte E-Mail-Adresse oder Servernamen eingeben."}}, 0},
      {"1 nothing after at", "user@", json::array(), {{"detectedKind", "corvane"}}, 0},
      {"1 domain without dot", "user@intranet", json::array(), {{"detectedKind", "corvane"}}, 0},
      {"2 hosted jmap provider", "Someone@FastMail.com", json::array(),
       {{"detectedKind", "jmap"}, {"providerName", "Fastmail (JMAP RFC 8620/8621)"},
        {"serverUrl", "https://api.fastmail.com/jmap/session"}, {"smtpPort", 465}, {"smtpTls", "tls"},
        {"note", "Fastmail JMAP erkannt: Bitte ein Fastmail API-Token (fmu1-...) aus Einstellungen -> "
                 "Datenschutz & Sicherheit verwenden."}}, 0},
      {"3 provider table", "erika@GMX.de", json::array(),
       {{"detectedKind", "imap_smtp"}, {"providerName", "GMX Mail"}, {"serverUrl", nullptr},
        {"imapPort", 993}, {"imapTls", "tls"}, {"smtpPort", 587}, {"smtpTls", "starttls"},
        {"caldavUrl", "https://caldav.gmx.net/begenda/dav/"},
        {"note", "IMAP/POP3-Abruf in den GMX-Einstellungen einmalig aktivieren."}}, 0},
      {"4 health on first candidate", "me@" + d,
       json::array({route("mail." + d, "/health", 200, kCorvane)}),
       {{"detectedKind", "corvane"}, {"providerName", "corvane Server \u00b7 JMAP (mail.example.test)"},
        {"serverUrl", "https://mail.example.test"}, {"imapHost", "mail.example.test"},
        {"smtpHost", "mail.example.test"}, {"smtpPort", 587},
        {"caldavUrl", "https://mail.example.test/dav/calendars/"},
        {"carddavUrl", "https://mail.example.test/dav/addressbooks/"}}, 1},
      {"5 well-known 401 with challenge", "me@" + d,
       json::array({route("mail." + d, "/health", 200, json{{"product", "corvane-x"}}),
                    route("jmap." + d, "/.well-known/jmap", 401, "", json::array({json::array({"WWW-Authenticate", "Basic realm=\"j\""})}))}),
       {{"detectedKind", "jmap"}, {"providerName", "JMAP Server (jmap.example.test)"},
        {"serverUrl", "https://jmap.example.test"}, {"caldavUrl", nullptr},
        {"note", "JMAP Server (RFC 8620/8621) automatisch über /.well-known/jmap erkannt: Delta-Sync & "
                 "Echtzeit-Push aktiv."}}, 5},
      {"6 srv target is a product server", "me@" + d,
       json::array({route("example.test", "/.well-known/jmap", 401, ""),  // no challenge: no
                    doh("_jmap._tcp." + d, "SRV",
                        json::array({record(33, "10 0 443 far.example.test."), record(1, "1.2.3.4"),
                                     record(33, "1 0 443 localhost."),
                                     record(33, "5 0 8443 Near.Example.Test.")})),
                    route("near.example.test", "/health", 200, kCorvane)}),
       {{"detectedKind", "corvane"}, {"providerName", "corvane Server \u00b7 JMAP (near.example.test)"},
        {"serverUrl", "https://near.example.test:8443"},
        {"caldavUrl", "https://near.example.test:8443/dav/calendars/"},
        {"note", "corvane Server automatisch über DNS SRV (_jmap._tcp) erkannt."}}, 8},
      {"7 srv target only", "me@" + d,
       json::array({doh("_jmap._tcp." + d, "SRV", json::array({record(33, "x y z srv.example.test")}))}),
       {{"detectedKind", "jmap"}, {"serverUrl", "https://srv.example.test"}, {"imapHost", "srv.example.test"},
        {"note", "JMAP Server automatisch über DNS SRV (_jmap._tcp, RFC 8620) erkannt."}}, 8},
      {"8 mx host is a product server", "me@" + d,
       json::array({doh(d, "MX", json::array({record(15, "20 mx2.example.test."), record(15, "10 MX.example.test.")})),
                    route("mx.example.test", "/health", 200, kCorvane)}),
       {{"detectedKind", "corvane"}, {"serverUrl", "https://mx.example.test"},
        {"note", "corvane Server über DNS-MX automatisch erkannt (JMAP + Push + Suite)."}}, 9},
      {"9 mx host serves jmap", "me@" + d,
       json::array({doh(d, "MX", json::array({record(15, "10 mx.example.test")})),
                    route("mx.example.test", "/.well-known/jmap", 200, kJmapSession)}),
       {{"detectedKind", "jmap"}, {"providerName", "JMAP Server (mx.example.test)"},
        {"note", "JMAP Server über DNS-MX & /.well-known/jmap automatisch erkannt."}}, 10},
      {"10 mx host only", "me@" + d,
       json::array({doh(d, "MX", json::array({record(15, "10 mx.example.test")}))}),
       {{"detectedKind", "imap_smtp"}, {"providerName", "IMAP / SMTP Fallback (example.test)"},
        {"serverUrl", nullptr}, {"imapHost", "mx.example.test"}, {"smtpHost", "mx.example.test"},
        {"note", "Kein JMAP gefunden - klassischer IMAP/SMTP-Server über DNS-MX vorgeschlagen."}}, 10},
      {"11 nothing answers", "me@" + d, json::array({doh(d, "MX", "not json")}),
       {{"detectedKind", "jmap"}, {"providerName", "JMAP / corvane (example.test)"},
        {"serverUrl", "https://mail.example.test"}, {"imapHost", "mail.example.test"},
        {"note", "JMAP als Standard vorgeschlagen (bei Bedarf auf corvane Server oder IMAP/SMTP umschalten)."}}, 8},
      {"11 bare host probed only as given", "LocalHost", json::array(),
       {{"detectedKind", "jmap"}, {"serverUrl", "https://mail.localhost"}}, 2},
      {"4 explicit url loses path and http", "http://box.example.test:8080/x?y",
       json::array({route("box.example.test", "/health", 200, kCorvane)}),
       {{"serverUrl", "https://box.example.test:8080"}, {"providerName", "corvane Server \u00b7 JMAP (box.example.test)"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected counts are per case and fall from 10 to 8, so this call must start the request
    // log afresh as well as replace the routes.
    fake_.set_routes(c.routes);
    const json got = json::parse(discovery_result_to_json(
        discover_account_settings(c.input, config_, client_.get())).dump());
    // The size is the same for each outcome because unknown values appear as null instead of being
    // left out.
    ASSERT_EQ(got.size(), 12u);
    // got is const, so operator[] needs the key to exist; want may only name keys that the result
    // has.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << key;
    // Each case has to yield 993: the only one that names imapPort, the provider table case, names
    // 993 as well.
    EXPECT_EQ(got["imapPort"], got["detectedKind"] == "imap_smtp" && c.want.contains("imapPort") ? c.want["imapPort"] : json(993));
    EXPECT_EQ(fake_.requests().size(), c.want_requests);
  }
}

TEST(Discovery, CandidateListAndDomainShape) {
  std::set<std::string> set;
  std::vector<std::string> list;
  for (const char* url : {"https://a", "https://b", "https://a", "https://A"}) add_candidate_url(set, list, url);
  EXPECT_EQ(list, (std::vector<std::string>{"https://a", "https://b", "https://A"}));
  struct Case {
    std::string text;
    bool want;
  };
  // The long name has 256 characters, all of them permitted, so it is refused for its length
  // alone. The other refusals are a missing dot, a dot at either end, an underscore, a non-ASCII
  // letter and empty text.
  for (const Case& c : std::vector<Case>{{"a.b", true}, {"mail.example.org", true}, {"nodot", false},
                                         {".a.b", false}, {"a.b.", false}, {"a_b.c", false},
                                         {"b\u00fccher.de", false}, {std::string(254, 'a') + ".b", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_domain(c.text), c.want);
  }
}

}  // namespace
}  // namespace corvane::accounts
