// The page server over the fixture asset set (tests/data/assets): the fallback chain, the
// content security policy with fresh nonces and the pages' hashes, and content types.
#include "app/shell/web_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace corvane::config {
// Declared by hand instead of through a header, so a change to the function's name or parameters
// shows up as a link error here.
AssetSource fixture_assets();
}

namespace corvane::app::shell {
namespace {

// There is no trailing slash: the tests append paths that begin with one, and the bare origin is a
// case of its own.
constexpr std::string_view kOrigin = "http://127.0.0.1:4321";
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "object-src 'none'";

// The path must be relative, because an absolute right-hand side of the path operator would
// replace the data folder. A file that cannot be opened reads as an empty string, so a misspelt
// name shows up as a body mismatch.
std::string fixture_file(const std::string& relative) {
  std::ifstream in(std::filesystem::path(CORVANE_TEST_DATA_DIR) / "assets" / relative,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directives of a policy as a set of "name source source ..." texts.
std::set<std::string> directives(const std::string& policy) {
  // A set makes the comparison independent of directive order, but it also hides a directive that
  // is repeated word for word.
  std::set<std::string> out;
  std::size_t start = 0;
  // For "a; b" the first pass stores "a" and moves to 3, the second finds no separator and stores
  // "b". Because of the <=, an empty policy or a trailing "; " yields an empty entry, which then
  // fails the comparison instead of vanishing.
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    out.insert(policy.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST(WebPages, PathsAndTheirFallbacks) {
  config::AssetSource assets = config::fixture_assets();
  const std::string index = "/index.html";
  struct Case {
    const char* name;
    std::string url;
    std::string want_file;  // fixture file served
  } cases[] = {
      {"the origin", std::string(kOrigin), index},
      {"the origin with a slash", std::string(kOrigin) + "/", index},
      {"the page itself", std::string(kOrigin) + "/index.html", index},
      {"a query and a fragment", std::string(kOrigin) + "/index.html?x=1#token=ab", index},
      {"the .html fallback", std::string(kOrigin) + "/compose", "/compose.html"},
      {"the .html fallback with a query", std::string(kOrigin) + "/compose?mode=new",
       "/compose.html"},
      {"the folder's index", std::string(kOrigin) + "/sub", "/sub/index.html"},
      {"the folder's index with a slash", std::string(kOrigin) + "/sub/", "/sub/index.html"},
      {"an unknown bundle", std::string(kOrigin) + "/assets/main-XXXX.js", index},
      {"letter case differs", std::string(kOrigin) + "/APP.js", index},
      {"percent-encoded", std::string(kOrigin) + "/%61pp.js", "/app.js"},
      {"an invalid escape stays as it is", std::string(kOrigin) + "/%zzapp.js", index},
      {"another origin", "http://127.0.0.1:9999/app.js", index},
      {"a file", std::string(kOrigin) + "/data.json", "/data.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageReply r = get_asset(assets, c.url, kOrigin, kPolicy);
    // Unknown paths, foreign origins and bad escapes also expect 200, since the chain ends at the
    // index page and not at a 404.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.allow_origin, kOrigin);
    std::string want = fixture_file(c.want_file.substr(1));
    // The expected file decides here, not the URL: a missing .js bundle is answered with the index
    // page and therefore needs a policy.
    if (c.want_file.ends_with(".html")) {
      EXPECT_FALSE(r.csp.empty());
      // Placeholders are filled, everything else is as stored.
      std::string got = std::regex_replace(r.body, std::regex("nonce=\"[0-9]+\""),
                                           "nonce=\"__CV_SCRIPT_NONCE__\"");
      // The first replacement gave every numeric nonce the script placeholder, so those on style
      // tags are turned back into the style one before comparing with the stored page.
      got = std::regex_replace(got, std::regex("<style nonce=\"__CV_SCRIPT_NONCE__\""),
                               "<style nonce=\"__CV_STYLE_NONCE__\"");
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(r.csp.empty());
      EXPECT_EQ(r.body, want);
    }
  }
}

// One trailing slash is dropped, so "//" leaves "/", while a bare origin or a single slash maps to
// the index. Escapes are decoded, and a decoded byte that is not UTF-8, such as %ff, becomes
// U+FFFD.
TEST(WebPages, AsKeys) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {std::string(kOrigin), "/index.html"},
      {std::string(kOrigin) + "/", "/index.html"},
      {std::string(kOrigin) + "//", "/"},
      {std::string(kOrigin) + "/a/b/", "/a/b"},
      {std::string(kOrigin) + "/a%20b", "/a b"},
      {std::string(kOrigin) + "/%ff", "/\xef\xbf\xbd"},
      {std::string(kOrigin) + "/x?y#z", "/x"},
      {"https://elsewhere.test/app.js", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(asset_key_of(c.url, kOrigin), c.want);
  }
}

TEST(WebPages, ThePolicyCarriesFreshNoncesAndThePagesHashes) {
  config::AssetSource assets = config::fixture_assets();
  PageReply first = get_asset(assets, std::string(kOrigin) + "/", kOrigin, kPolicy);
  PageReply second = get_asset(assets, std::string(kOrigin) + "/", kOrigin, kPolicy);

  std::smatch m;
  std::vector<std::string> nonces;
  // The search loop consumes this copy; first.body has to stay whole for the style search and the
  // placeholder check below.
  std::string body = first.body;
  static const std::regex kNonce("<script nonce=\"([0-9]+)\"");
  while (std::regex_search(body, m, kNonce)) {
    nonces.push_back(m[1].str());
    // The assignment invalidates the iterators held in m, so the nonce has to be copied out before
    // it; the next search fills m again.
    body = m.suffix();
  }
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  std::regex style_nonce("<style nonce=\"([0-9]+)\"");
  ASSERT_TRUE(std::regex_search(first.body, m, style_nonce));
  const std::string style = m[1].str();

  std::vector<std::string> hashes;
  for (const config::CspHash& h : assets.page_hashes("/index.html")) {
    hashes.emplace_back(h.source);
  }
  ASSERT_EQ(hashes.size(), 2u);
  // Within a directive the order matters: the existing sources, then the nonces in page order,
  // then the hashes. 'self' is already present and is not repeated. Both hashes belong to
  // script-src, so style-src gains only its nonce.
  std::set<std::string> want = {
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline' 'nonce-" + style + "'",
      "script-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "' " + hashes[0] +
          " " + hashes[1],
      "object-src 'none'",
  };
  EXPECT_EQ(directives(first.csp), want);
  // The same page requested twice must differ in its policy, which shows that nonces are made per
  // request and not per page.
  EXPECT_NE(first.csp, second.csp);
  EXPECT_EQ(first.body.find("__CV_"), std::string::npos);

  // A page without placeholders still gets its hashes; "'self'" is added once when missing.
  PageReply compose = get_asset(assets, std::string(kOrigin) + "/compose.html", kOrigin,
                                "script-src https://cdn.test; img-src *");
  std::vector<std::string> compose_hashes;
  for (const config::CspHash& h : assets.page_hashes("/compose.html")) {
    compose_hashes.emplace_back(h.source);
  }
  // 'self' goes after the source already there and before the hashes. No style-src is created, and
  // img-src passes through untouched.
  EXPECT_EQ(directives(compose.csp),
            (std::set<std::string>{"script-src https://cdn.test 'self' " + compose_hashes[0] +
                                       " " + compose_hashes[1],
                                   "img-src *"}));
}

TEST(WebPages, PolicyWithoutNoncesOrHashesIsOnlyReformatted) {
  // Runs of spaces collapse and empty directives disappear. With nothing to add, 'self' is not
  // added either, so 'none' stays the only script source.
  EXPECT_EQ(page_policy(" script-src  'none' ;style-src x;;", {}, {}), "script-src 'none'; style-src x");
  EXPECT_EQ(page_policy("script-src 'self'", {"7"}, {}), "script-src 'self' 'nonce-7'");
  // A script nonce has no directive to go into here, and none is created for it.
  EXPECT_EQ(page_policy("style-src 'self'", {"7"}, {}), "style-src 'self'");
  // Style nonces are the separate fourth argument. A style hash goes to style-src, behind the
  // nonce.
  EXPECT_EQ(page_policy("style-src a", {}, {{config::CspHashKind::kStyle, "'sha256-s'"}}, {"9"}),
            "style-src a 'self' 'nonce-9' 'sha256-s'");
}

TEST(WebPages, ContentTypes) {
  config::AssetSource assets = config::fixture_assets();
  struct Case {
    const char* path;
    const char* want;
  } served[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/data.json", "application/json"},
      {"/img/dot.png", "image/png"},
      // Its bytes begin like a PNG, but an SVG is never sniffed.
      {"/img/mark.svg", "image/svg+xml"},
      {"/readme.txt", "text/plain"},
      {"/notes.weird", "text/html"},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.path);
    // These go through the whole lookup, so the type belongs to the file actually served. The
    // unfamiliar extension .weird falls back to text/html.
    EXPECT_EQ(get_asset(assets, std::string(kOrigin) + c.path, kOrigin, kPolicy).content_type,
              c.want);
  }
  // Here the type is derived from name and bytes alone. A known signature wins over the extension,
  // so "/a.js" starting with GIF89a is an image; otherwise the extension decides, and a name
  // without one counts as text/html.
  struct ByName {
    const char* key;
    const char* bytes;
    const char* want;
  } by_name[] = {
      {"/a.mjs", "export {}", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/a.less", "", "text/css"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.ico", "", "image/vnd.microsoft.icon"},
      {"/a.csv", "a,b", "text/csv"},
      {"/a.rtf", "{\\rtf1}", "application/rtf"},
      {"/a.bin", "", "application/octet-stream"},
      {"/a.mp4", "", "video/mp4"},
      {"/noextension", "", "text/html"},
      {"/a.js", "GIF89a...", "image/gif"},
      {"/font.woff2", "wOF2....", "font/woff2"},
      {"/x.pdf", "%PDF-1.7", "application/pdf"},
  };
  for (const ByName& c : by_name) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(content_type_of(c.key, c.bytes), c.want);
  }
}

TEST(WebPages, WithoutAnIndexTheAnswerIs500) {
  // A default-constructed source holds no pages, so even the last fallback, the index, is missing.
  config::AssetSource none;
  PageReply r = get_asset(none, std::string(kOrigin) + "/compose", kOrigin, kPolicy);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  // The message names the requested path without its leading slash, not the index page that was
  // tried last.
  EXPECT_EQ(r.body, "asset not found: compose");
  // The origin header is set on the error as well; without it a cross-origin caller could not read
  // the reply.
  EXPECT_EQ(r.allow_origin, kOrigin);
  EXPECT_TRUE(r.csp.empty());
}

}  // namespace
}  // namespace corvane::app::shell
