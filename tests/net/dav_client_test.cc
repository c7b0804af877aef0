#include "net/dav/dav_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::net::dav {
namespace {

struct Case {
  std::string name, input, want;  // want: the result, or "!" + the failure text
};

std::string outcome(const Result<std::string>& r) { return r.ok() ? *r : "!" + r.error().text(); }

TEST(DavUrls, CollectionUrlPolicy) {
  const std::vector<Case> cases = {
      {"spaces only", "   ", "!DAV-URL ist leer."},
      {"trimmed https", "  https://dav.example.org/cal/ ", "https"},
      {"http on localhost", "http://localhost:5232/a/", "http"},
      {"http on 127.0.0.1", "http://127.0.0.1:1/a/", "http"},
      {"http on ::1", "http://[::1]:8080/a/", "http"},
      {"http elsewhere", "http://dav.example.org/cal/",
       "!DAV-Verbindung erfordert HTTPS (erhalten: 'http')."},
      {"ftp", "ftp://localhost/cal/", "!DAV-Verbindung erfordert HTTPS (erhalten: 'ftp')."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<net::http::ParsedUrl> r = validate_dav_url(c.input);
    EXPECT_EQ(r.ok() ? r->scheme : "!" + r.error().text(), c.want);
  }
  Result<net::http::ParsedUrl> bad = validate_dav_url("not a url");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("Ungültige DAV-URL: ")) << bad.error().text();
}

TEST(DavUrls, HrefsStayOnTheCollectionsOrigin) {
  const std::string base = "https://dav.example.org/cal/home/";
  const std::string other = "!DAV-Href verweist auf einen anderen Host und wurde abgelehnt.";
  const std::vector<Case> cases = {
      {"path-absolute", "/cal/home/a.ics", "https://dav.example.org/cal/home/a.ics"},
      {"relative", " a.ics ", "https://dav.example.org/cal/home/a.ics"},
      {"default port written", "https://dav.example.org:443/x.ics",
       "https://dav.example.org:443/x.ics"},
      {"other host", "https://evil.example.net/x.ics", other},
      {"other port", "https://dav.example.org:8443/x.ics", other},
      {"other scheme", "http://dav.example.org/x.ics", other},
      {"empty", "  ", "!Leerer DAV-Href."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(resolve_dav_href(base, c.input)), c.want);
  }
  // Without a trailing "/" a bare name replaces the last segment.
  EXPECT_EQ(outcome(resolve_dav_href("https://h.example/cal", "a.ics")), "https://h.example/a.ics");
}

TEST(DavUrls, ItemHrefsFromIds) {
  const std::string base = "https://h.example/cal";
  const std::vector<Case> cases = {
      {"uuid", "0b7c1a5e-3f4d-4c2b-9a1e-2d3c4b5a6f70",
       "https://h.example/cal/0b7c1a5e-3f4d-4c2b-9a1e-2d3c4b5a6f70.ics"},
      {"spaces, slashes, umlauts", "a b/../c\xC3\xBC_d", "https://h.example/cal/ab..c_d.ics"},
      {"only dots", "...", "https://h.example/cal/item.ics"},
      {"only umlauts", "\xC3\xA4\xC3\xB6", "https://h.example/cal/item.ics"},
      {"long", std::string(120, 'x'), "https://h.example/cal/" + std::string(96, 'x') + ".ics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(dav_item_href(base, std::nullopt, c.input, "ics")), c.want);
  }
  EXPECT_EQ(outcome(dav_item_href(base, std::string("   "), "id", "vcf")),
            "https://h.example/cal/id.vcf");
  EXPECT_EQ(outcome(dav_item_href(base, std::string("/cal/kept.vcf"), "id", "vcf")),
            "https://h.example/cal/kept.vcf");
  EXPECT_EQ(outcome(dav_item_href(base, std::string("https://elsewhere.example/x"), "id", "vcf")),
            "!DAV-Href verweist auf einen anderen Host und wurde abgelehnt.");
}

TEST(DavUrls, StatusTexts) {
  EXPECT_EQ(http_status_text(412), "412 Precondition Failed");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace corvane::net::dav
