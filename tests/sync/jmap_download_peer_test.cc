// Whole e-mails through the session's download URL, against the scripted server: the
// size cap (announced and counted), the one retry after a 401, and a signed e-mail whose
// raw message fills what JMAP does not describe.
#include "net/jmap/jmap_download.h"

#include <gtest/gtest.h>

#include "mail/folders.h"
#include "support/fake_http_server.h"
#include "net/jmap/jmap_session.h"
#include "sync/jmap_emails.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// Drives the download against a local HTTPS server. The session is filled in by hand instead of
// being fetched, so any request to /.well-known/jmap that a test counts comes from a renewal.
class JmapDownloadTest : public ::testing::Test {
 protected:
  // The server's CA file goes into the fixture, whose sessions then accept its certificate. This
  // relies on server_ being declared before fx_, since members are built in declaration order.
  JmapDownloadTest() : fx_(server_.ca_file()) {
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "u@example.test";
    account_.username = "u";
    account_.server_url = server_.https_base();
    account_.color = "#000";
    fx_.add_account(account_, "pw", false);
    ref_ = {"acc", "jmap", "u@example.test", server_.https_base(), "u"};
    session_.api_url = server_.https_base() + "/jmap/";
    session_.download_url = server_.https_base() + "/dl/{accountId}/{blobId}/{name}?accept={type}";
    session_.mail_account_id = "A1";
    session_.auth = net::jmap::JmapBasic{"u", SecretString(std::string_view("pw"))};
  }
  // Scripts the session document and the answers for one blob. The document gives relative URLs
  // where session_ holds absolute ones, so a renewed session has to resolve them against the
  // server before the download can be repeated. The route path has no query, while the logged path
  // includes it.
  void routes(json download_responses) {
    const std::string doc = json{{"apiUrl", "/jmap/"},
                                 {"downloadUrl", "/dl/{accountId}/{blobId}/{name}?accept={type}"},
                                 {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A1"}}}}
                                .dump();
    server_.set_routes(json::array(
        {{{"method", "GET"}, {"path", "/.well-known/jmap"}, {"responses", json::array({{{"status", 200}, {"body", doc}}})}},
         {{"method", "GET"}, {"path", "/dl/A1/b%201/message.eml"}, {"responses", std::move(download_responses)}}}));
  }
  // The blob id "b 1" contains a space on purpose: it must reach the server as "b%201", or the
  // route would not match. Tests of the size limit pass a small cap, the others use the default.
  std::optional<std::string> fetch(std::size_t cap = net::jmap::kMaxRawEmailBytes) {
    return net::jmap::fetch_raw_email(fx_.sessions(), session_, ref_, "pw", "b 1", cap);
  }

  ::corvane::testing::FakeHttpServer server_;
  send::testing::OutboxFixture fx_;
  accounts::Account account_;
  net::AccountRef ref_;
  net::jmap::JmapSession session_;
};

TEST_F(JmapDownloadTest, TheCapHoldsForAnnouncedAndCountedSizes) {
  struct Case {
    std::string name;
    json response;
    std::optional<std::string> want;
  };
  // With a cap of 10, ten bytes pass and eleven do not. The chunked cases send 5 + 6 = 11 bytes,
  // once with a Content-Length of 11 and once without any, where the excess shows only while
  // counting. Too large and not found both give nullopt, not a shortened body.
  const std::vector<Case> cases = {
      {"exactly the cap", {{"status", 200}, {"body", "0123456789"}}, "0123456789"},
      {"one byte more", {{"status", 200}, {"body", "0123456789X"}}, std::nullopt},
      {"announced above, sent in pieces",
       {{"status", 200}, {"chunks", json::array({"01234", "56789X"})}, {"content_length", "11"}}, std::nullopt},
      {"counted above without a length",
       {{"status", 200}, {"chunks", json::array({"01234", "56789X"})}, {"no_content_length", true}}, std::nullopt},
      {"not found", {{"status", 404}, {"body", "no"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes(json::array({c.response}));
    EXPECT_EQ(fetch(10), c.want);
  }
  ASSERT_FALSE(server_.requests_to("/dl/A1/b%201/message.eml").empty());
  // The template's {type} is filled with message/rfc822, and its slash is escaped because it
  // stands in the query.
  EXPECT_EQ(server_.requests_to("/dl/A1/b%201/message.eml")[0]["path"],
            "/dl/A1/b%201/message.eml?accept=message%2Frfc822");
}

TEST_F(JmapDownloadTest, A401RenewsTheSessionOnce) {
  // The first answer is a 401, the second the message: the download succeeds after one fetch of
  // the session document.
  routes(json::array({{{"status", 401}, {"body", ""}}, {{"status", 200}, {"body", "raw"}}}));
  EXPECT_EQ(fetch(), "raw");
  EXPECT_EQ(server_.requests_to("/.well-known/jmap").size(), 1u);
  routes(json::array({{{"status", 401}, {"body", ""}}}));
  EXPECT_EQ(fetch(), std::nullopt);
  // The second script has a single 401, which answers the first try and the retry alike. Two
  // requests in all mean that the renewed session is tried once and then given up, so a wrong
  // password cannot cause an endless loop.
  EXPECT_EQ(server_.requests_to("/dl/A1/b%201/message.eml").size(), 2u);
}

// A signed e-mail: the raw message gives the headers and the attachments, the JMAP
// properties keep the rest; a second store finds it stored and downloads nothing.
TEST_F(JmapDownloadTest, SignedEmailsAreTakenFromTheRawMessage) {
  const std::string raw =
      "From: Ann <ann@x.test>\r\nTo: u@example.test\r\nSubject: Signiert\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n"
      "--b\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
      "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
      "-----BEGIN PGP SIGNATURE-----\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n--b--\r\n";
  // One scripted download is enough, since the second store at the end must not ask for the
  // message again.
  routes(json::array({{{"status", 200}, {"body", raw}}}));
  const std::string inbox = *mail::upsert_folder(fx_.db(), "acc", "mb-in", "Posteingang", "inbox", 1, std::nullopt);
  const MailboxFolderMap folders = {{"mb-in", {inbox, "inbox"}}};
  // The Content-Type header is what calls for the raw message. There are no bodyValues here, so
  // the text expected below can come only from the download, and the subject differs from the raw
  // one to show which source wins.
  const json list = json::array({{{"id", "e1"}, {"blobId", "b 1"}, {"mailboxIds", {{"mb-in", true}}},
                                  {"subject", "Signiert (JMAP)"},
                                  {"header:Content-Type", " multipart/signed; protocol=x"},
                                  {"attachments", json::array({{{"blobId", "s1"}, {"name", "signature.asc"}}})}}});
  JmapStoreContext ctx{fx_.sessions(), session_, fx_.db(), fx_.vault(), account_, folders, "pw"};
  auto n = store_jmap_emails(ctx, list);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1u);
  // The subject is the JMAP one, the body is the text of the signed part.
  EXPECT_EQ(fx_.one("SELECT m.subject || '|' || b.text_body FROM messages m JOIN message_bodies b ON "
                    "b.message_id = m.id"),
            "Signiert (JMAP)|signed text");
  EXPECT_NE(fx_.one("SELECT raw_headers FROM message_bodies").find("multipart/signed"), std::string::npos);
  // The signed part stands in for the message: its bodies and attachments (none), and the
  // verdict on the signature block, which does not read.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM attachments"), "0");
  EXPECT_NE(fx_.one("SELECT crypto_info_json FROM message_bodies")
                .find("\"detail\":\"OpenPGP-Signaturblock konnte nicht gelesen werden.\""),
            std::string::npos);
  // Storing the same list again must neither add a row nor fetch the blob a second time, so the
  // request count stays at 1.
  ASSERT_TRUE(store_jmap_emails(ctx, list).ok());
  EXPECT_EQ(server_.requests_to("/dl/A1/b%201/message.eml").size(), 1u);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "1");
}

}  // namespace
}  // namespace corvane::sync
