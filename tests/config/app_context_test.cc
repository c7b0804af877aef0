// The built-in configuration the shell starts from: the values the shell, the data folder
// and the pages rely on, checked as one table.
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::config {
namespace {

// An empty asset source is enough, because the values checked here are built in and do not come
// from the page files.
TEST(AppContext, BuiltInValues) {
  Result<std::shared_ptr<const AppContext>> built = build_app_context(AssetSource{});
  ASSERT_TRUE(built.ok()) << built.error().text();
  // The first star unwraps the result, the second the shared pointer. The references below point
  // into that object, so the result has to stay alive until the end of the test.
  const AppContext& ctx = **built;
  const BuiltinConfig& c = ctx.config;

  // Exactly one window: the one the shell opens at start.
  ASSERT_EQ(c.windows.size(), 1u);
  const MainWindowDefinition& w = c.windows.front();
  struct Text {
    const char* name;
    std::string got, want;
  } texts[] = {
      {"product name", c.product_name, "corvane Desktop"},
      {"version text", c.version, "1.2.17"},
      {"window label", w.label, "main"},
      {"window page", w.page, "index.html"},
      {"window title", w.title, "corvane Desktop"},
      {"package name", ctx.package.name, "corvane Desktop"},
      {"package file name", ctx.package.package_name, "corvane-desktop"},
      {"description", ctx.package.description,
       "corvane Desktop - Offline-First Sovereign Mail & Groupware Client"},
      {"front-end folder", c.frontend_dist, "../dist"},
      {"development URL", c.dev_url.scheme + "://" + c.dev_url.host + ":" +
                              std::to_string(c.dev_url.port.value_or(0)) + c.dev_url.path,
       "http://127.0.0.1:1420/"},
      {"content security policy", c.content_security_policy,
       "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob: https:; "
       "style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self' data:; "
       "frame-src 'self' blob:; connect-src 'self' ipc: http://ipc.localhost; "
       "object-src 'none'; base-uri 'none'; form-action 'none'"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.got, t.want);
  }

  // Lengths reveal a lost or doubled character; for the identifier and the authors the text itself
  // is not repeated here. The icon holds 32 x 32 pixels of 4 bytes, which makes 4096.
  struct Size {
    const char* name;
    std::size_t got, want;
  } sizes[] = {
      {"policy length", c.content_security_policy.size(), 281},
      {"identifier length", c.identifier.size(), 26},
      {"authors length", ctx.package.authors.size(), 11},
      {"description length", ctx.package.description.size(), 65},
      {"icon bytes", ctx.default_window_icon.rgba.size(), 4096},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.got, s.want);
  }

  // Exact comparison of floating-point values works here because whole numbers of this size are
  // represented exactly.
  EXPECT_EQ(w.width, 1340.0);
  EXPECT_EQ(w.height, 860.0);
  EXPECT_EQ(w.min_width, 880.0);
  EXPECT_EQ(w.min_height, 580.0);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.create);

  // The parsed version agrees with the text and has neither pre-release nor build part.
  EXPECT_EQ(ctx.package.version, (SemVer{1, 2, 17, "", ""}));

  // A reverse-DNS name: dot-separated labels, none empty.
  EXPECT_EQ(c.identifier.find(".."), std::string::npos);
  EXPECT_NE(c.identifier.find('.'), std::string::npos);

  const Icon& icon = ctx.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  std::size_t opaque = 0, tile = 0;
  // Each pixel takes four bytes: red, green, blue, alpha. Testing i + 3 keeps the alpha index
  // inside the buffer even if its length were not a multiple of four.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    opaque += icon.rgba[i + 3] == 255 ? 1 : 0;
    tile += (icon.rgba[i] == 37 && icon.rgba[i + 1] == 99 && icon.rgba[i + 2] == 176) ? 1 : 0;
  }
  // 32 x 32 = 1024, so every pixel has to be fully opaque.
  EXPECT_EQ(opaque, 1024u);
  // Most pixels are the blue tile.
  EXPECT_GT(tile, 512u);
}

// Three numbers without leading zeros are required, and a hyphen must be followed by a pre-release
// part. In "0.0.0-rc.1+b7" the hyphen starts "rc.1" and the plus starts "b7".
TEST(ParseSemver, FormsAndFaults) {
  struct Case {
    const char* text;
    bool ok;
    SemVer want;
  } cases[] = {
      {"1.2.17", true, {1, 2, 17, "", ""}},
      {"0.0.0-rc.1+b7", true, {0, 0, 0, "rc.1", "b7"}},
      {"1.2", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.x", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<SemVer> v = parse_semver(c.text);
    ASSERT_EQ(v.ok(), c.ok);
    // For a refused text there is no value to read, and the empty version in the table is only a
    // filler.
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::config
