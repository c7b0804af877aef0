#include "net/dav/multistatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::net::dav {
namespace {

std::string response(const std::string& href, const std::string& data) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><C:calendar-data>" + data +
         "</C:calendar-data></D:prop></D:propstat></D:response>";
}

std::string multistatus(const std::string& inner) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\" "
         "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" + inner + "</D:multistatus>";
}

TEST(DavMultistatus, PrefixesCaseAndTextForms) {
  const std::vector<DavResponseItem> want = {{"/cal/a.ics", "BEGIN:VCALENDAR\n"}};
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"D and C", multistatus(response("/cal/a.ics", "BEGIN:VCALENDAR\n"))},
      {"d and cal",
       "<d:multistatus xmlns:d=\"DAV:\" xmlns:cal=\"urn:ietf:params:xml:ns:caldav\"><d:response>"
       "<d:href>/cal/a.ics</d:href><cal:calendar-data>BEGIN:VCALENDAR\n</cal:calendar-data>"
       "</d:response></d:multistatus>"},
      {"no prefixes",
       "<multistatus xmlns=\"DAV:\"><response><href>/cal/a.ics</href><calendar-data "
       "xmlns=\"urn:ietf:params:xml:ns:caldav\">BEGIN:VCALENDAR\n</calendar-data></response>"
       "</multistatus>"},
      {"upper case", "<D:MULTISTATUS xmlns:D=\"DAV:\"><D:RESPONSE><D:HREF>/cal/a.ics</D:HREF>"
                     "<C:CALENDAR-DATA xmlns:C=\"x\">BEGIN:VCALENDAR\n</C:CALENDAR-DATA>"
                     "</D:RESPONSE></D:MULTISTATUS>"},
      {"href padded, CDATA", multistatus(response("\n  /cal/a.ics \t", "<![CDATA[BEGIN:VCALENDAR\n]]>"))},
      {"no multistatus around", "<D:response xmlns:D=\"DAV:\"><D:href>/cal/a.ics</D:href>"
                                "<C:calendar-data xmlns:C=\"x\">BEGIN:VCALENDAR\n"
                                "</C:calendar-data></D:response>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dav_multistatus(c.body, "calendar-data"), want);
  }
  // References resolved, white space of the data kept.
  auto refs = parse_dav_multistatus(multistatus(response("/x", "  A&#13;\nB &amp; C&lt;\n")),
                                    "calendar-data");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].data, "  A\r\nB & C<\n");
  // An upper-case element name asked for never matches.
  EXPECT_TRUE(parse_dav_multistatus(multistatus(response("/x", "A")), "Calendar-Data").empty());
  EXPECT_EQ(xml_local_name("D:HREF"), "href");
  EXPECT_EQ(xml_local_name("a:b:Calendar-Data"), "calendar-data");
  EXPECT_EQ(xml_local_name("plain"), "plain");
}

TEST(DavMultistatus, ResponsesWithoutItems) {
  const std::string body = multistatus(
      response("/empty", "") + response("/blank", " \n\t ") + response("", "DATA") +
      "<D:response><D:href>/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>"
      "<D:response><D:href>/self-closing</D:href><C:calendar-data/></D:response>" +
      response("/ok", "DATA"));
  auto items = parse_dav_multistatus(body, "calendar-data");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].href, "/ok");
  EXPECT_TRUE(parse_dav_multistatus("", "calendar-data").empty());
  EXPECT_TRUE(parse_dav_multistatus("not xml at all", "calendar-data").empty());
}

TEST(DavMultistatus, BodyCutOffKeepsTheCompletedItems) {
  const std::string full =
      multistatus(response("/1", "one") + response("/2", "two") + response("/3", "three"));
  const std::string cut = full.substr(0, full.find("three") + 2);
  auto items = parse_dav_multistatus(cut, "calendar-data");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].href, "/2");
}

// Whether the whole answer was read decides whether a refresh may treat it as the whole
// collection; ETags come with their items; an item over its own cap is left out, counted.
TEST(DavMultistatus, CompletenessEtagsAndOversizedItems) {
  const std::string tagged =
      "<D:response><D:href>/e</D:href><D:propstat><D:prop><D:getetag> \"v1\" </D:getetag>"
      "<C:calendar-data>DATA</C:calendar-data></D:prop></D:propstat></D:response>";
  const std::string full = multistatus(tagged + response("/plain", "DATA"));
  std::string huge = "<D:response><D:href>/huge</D:href><D:propstat><D:prop><C:calendar-data>";
  huge.append(kMaxDavItemBytes + 1, 'x');
  huge += "</C:calendar-data></D:prop></D:propstat></D:response>";
  struct Case {
    const char* name;
    std::string body;
    bool complete;
    std::size_t items, oversized;
  };
  const std::vector<Case> cases = {
      {"whole", full, true, 2, 0},
      {"cut off", full.substr(0, full.size() - 10), false, 2, 0},
      {"not xml", "not xml at all", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"one item too large", multistatus(tagged + huge + response("/after", "DATA")), true, 2, 1},
      {"document type", "<!DOCTYPE x>" + full, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DavMultistatusRead read = read_dav_multistatus(c.body, "calendar-data");
    EXPECT_EQ(read.complete, c.complete);
    EXPECT_EQ(read.items.size(), c.items);
    EXPECT_EQ(read.oversized, c.oversized);
    if (!read.items.empty()) {
      EXPECT_EQ(read.items[0].href, "/e");
      EXPECT_EQ(read.items[0].etag, "\"v1\"");
    }
    if (read.items.size() > 1) EXPECT_FALSE(read.items[1].etag.has_value());
  }
}

// Hostile bodies end within bounded work: the size cap refuses at once, the depth and
// element caps cut the reading, entities are never expanded and nothing outside is read.
TEST(DavMultistatus, HostileBodiesAreRefusedOrCut) {
  const std::uint64_t loads_before = dav_external_entity_requests();
  const std::string ok_item = response("/first", "kept");

  std::string big = multistatus(ok_item + "<D:response><D:href>/pad</D:href><C:calendar-data>");
  big.append(kMaxMultistatusBytes + 1 - big.size() - 40, 'x');
  big.append("</C:calendar-data></D:response></D:multistatus>");
  ASSERT_GT(big.size(), kMaxMultistatusBytes);
  EXPECT_TRUE(parse_dav_multistatus(big, "calendar-data").empty());

  std::string deep = "<D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"x\">" + ok_item;
  for (int i = 0; i < kMaxMultistatusDepth; ++i) deep += "<D:prop>";  // reaches depth 65
  deep += response("/too-deep", "nested");
  for (int i = 0; i < kMaxMultistatusDepth; ++i) deep += "</D:prop>";
  deep += "</D:multistatus>";
  auto deep_items = parse_dav_multistatus(deep, "calendar-data");
  ASSERT_EQ(deep_items.size(), 1u);
  EXPECT_EQ(deep_items[0].href, "/first");

  std::string many = "<D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"x\">" + ok_item;
  for (std::size_t i = 0; i < kMaxMultistatusElements + 50'000; ++i) many += "<a/>";
  many += response("/after-the-cap", "late") + "</D:multistatus>";
  auto many_items = parse_dav_multistatus(many, "calendar-data");
  ASSERT_EQ(many_items.size(), 1u);
  EXPECT_EQ(many_items[0].href, "/first");

  const std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">"
      "<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>"
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"x\">" + response("/x", "&x;") + "</D:multistatus>";
  for (const DavResponseItem& item : parse_dav_multistatus(xxe, "calendar-data")) {
    EXPECT_EQ(item.data.find("root:"), std::string::npos);
  }

  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><D:multistatus xmlns:D=\"DAV:\" xmlns:C=\"x\">" + response("/x", "&l9;") +
            "</D:multistatus>";
  for (const DavResponseItem& item : parse_dav_multistatus(laughs, "calendar-data")) {
    EXPECT_LT(item.data.size(), 1000u);
  }
  // No file and no URL was ever asked for.
  EXPECT_EQ(dav_external_entity_requests(), loads_before);
}

// What discovery reads of a PROPFIND answer: each response's href, the kinds inside its
// resourcetype, the principal and the home sets, whatever the prefixes; hrefs elsewhere
// (inside other properties) and responses without an href do not count.
TEST(DavPropfind, ResponsesWithTypesPrincipalAndHomeSets) {
  const std::string body = multistatus(
      "<D:response><D:href> / </D:href><D:propstat><D:prop>"
      "<D:resourcetype><D:collection/></D:resourcetype>"
      "<D:current-user-principal><D:href>/alice/</D:href></D:current-user-principal>"
      "</D:prop></D:propstat></D:response>"
      "<response xmlns=\"DAV:\"><href>/alice/</href><propstat><prop>"
      "<resourcetype><collection/><principal/></resourcetype>"
      "<C:calendar-home-set><href>/alice/</href><href>/shared/</href></C:calendar-home-set>"
      "<CR:addressbook-home-set xmlns:CR=\"urn:ietf:params:xml:ns:carddav\"><href>/books/</href>"
      "</CR:addressbook-home-set><D:owner><D:href>/not-a-home/</D:href></D:owner>"
      "</prop></propstat></response>"
      "<D:response><D:href>/alice/cal/</D:href><D:propstat><D:prop><D:resourcetype>"
      "<D:collection/><C:CALENDAR/></D:resourcetype><D:current-user-principal/></D:prop>"
      "</D:propstat></D:response>"
      "<D:response><D:propstat><D:prop><D:resourcetype><C:calendar/></D:resourcetype>"
      "</D:prop></D:propstat></D:response>");
  const std::vector<DavPropResponse> read = read_dav_propfind(body);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].href, "/");
  EXPECT_EQ(read[0].resource_types, std::vector<std::string>({"collection"}));
  EXPECT_EQ(read[0].principal, "/alice/");
  EXPECT_TRUE(read[0].home_sets.empty());
  EXPECT_EQ(read[1].resource_types, std::vector<std::string>({"collection", "principal"}));
  EXPECT_FALSE(read[1].principal.has_value());
  EXPECT_EQ(read[1].home_sets, std::vector<std::string>({"/alice/", "/shared/", "/books/"}));
  EXPECT_EQ(read[2].href, "/alice/cal/");
  EXPECT_EQ(read[2].resource_types, std::vector<std::string>({"collection", "calendar"}));
  EXPECT_FALSE(read[2].principal.has_value());
  // Not XML, or a document type: nothing (or what came before it).
  EXPECT_TRUE(read_dav_propfind("not xml").empty());
  EXPECT_TRUE(read_dav_propfind("<!DOCTYPE x [<!ENTITY a \"b\">]>" + body).empty());
}

}  // namespace
}  // namespace corvane::net::dav
