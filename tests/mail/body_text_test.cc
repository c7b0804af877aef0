#include "mail/body_text.h"

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace corvane::mail {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

TEST(BodyText, HtmlToText) {
  const std::vector<Case> cases = {
      {"whitespace runs", "<p>a \n\t b</p>", "a b\n"},
      {"br variants", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"head and style dropped", "<html><HEAD><title>T</title></head><style>x{}</style>ok",
       "ok"},
      {"comment", "a<!-- <p>hidden</p> -->b", "ab"},
      {"references", "&lt;&amp;&gt; &#65;&#x42; &unknown; &", "<&> AB &unknown; &"},
      {"unclosed tag", "text <b", "text"},
      {"no space after break", "<p>eins</p> zwei", "eins\nzwei"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.input), c.want);
  }
}

TEST(BodyText, TextToHtmlBody) {
  EXPECT_EQ(text_to_html_body("a < b & c > d\r\nzwei"),
            "<html><body>a &lt; b & c > d<br/>zwei</body></html>");
}

TEST(BodyText, Snippet) {
  std::string long_text(500, 'x');
  const std::vector<Case> cases = {
      {"whitespace joined", "  eins\n\tzwei\u00a0 drei  ", "eins zwei drei"},
      {"cut at 160 characters", long_text, std::string(160, 'x')},
      {"characters not bytes", std::string(200, 'x').replace(0, 0, "\u00e4"),
       "\u00e4" + std::string(159, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_snippet(c.input, ""), c.want);
  }
  EXPECT_EQ(make_snippet("", "<p>Hallo</p><p>Welt &amp; mehr</p> a>b"),
            "Hallo Welt &amp; mehr ab");
}

TEST(BodyText, DecodeToUtf8) {
  // Decoding works on its own, before anything parsed a message: GMime's charset tables
  // must not be read uninitialised (GLib reports that as a critical warning).
  int criticals = 0;
  const guint handler = g_log_set_handler(
      "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); },
      &criticals);
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"latin1", "K\xf6ln", "K\u00f6ln"}, "iso-8859-1"},
      {{"valid utf-8 under unknown charset", "K\u00f6ln", "K\u00f6ln"}, "x-nothing"},
      {{"invalid utf-8 falls back", "\x80 K\xf6ln", "\u20ac K\u00f6ln"}, "utf-8"},
      {{"no charset", "\x93ok\x94", "\u201cok\u201d"}, ""},
      {{"unassigned windows-1252 byte kept", "a\x81", "a\u0081"}, ""},
  };
  for (const auto& [c, charset] : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_to_utf8(c.input, charset), c.want);
  }
  g_log_remove_handler("GLib", handler);
  EXPECT_EQ(criticals, 0);
}

}  // namespace
}  // namespace corvane::mail
