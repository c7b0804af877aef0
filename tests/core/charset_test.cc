/*
 * Runs decode_to_utf8 over a table of byte strings and charset labels while counting GLib critical
 * messages. Each row is checked for its exact UTF-8 result, and the count must still be zero after
 * the table. The handler goes in before the first decode, so a complaint raised by that first call
 * is counted too.
 */
#include "core/charset.h"

#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace corvane::charset {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

TEST(Charset, DecodeToUtf8) {
  // Decoding works on its own, before anything parsed a message: GMime's charset tables
  // must not be read uninitialised (GLib reports that as a critical warning).
  int criticals = 0;
  // The lambda captures nothing, so it converts to GLib's C callback type; the counter reaches it
  // through the user data pointer.
  const guint handler = g_log_set_handler(
      "GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); },
      &criticals);
  // Literals are split where a following letter, such as the e after \x9f, would be read as part
  // of the hex escape.
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"latin1", "K\xf6ln", "K\u00f6ln"}, "iso-8859-1"},
      {{"valid utf-8 under unknown charset", "K\u00f6ln", "K\u00f6ln"}, "x-nothing"},
      {{"invalid utf-8 falls back", "\x80 K\xf6ln", "\u20ac K\u00f6ln"}, "utf-8"},
      {{"no charset", "\x93ok\x94", "\u201cok\u201d"}, ""},
      {{"unassigned windows-1252 byte kept", "a\x81", "a\u0081"}, ""},
      {{"latin-1 label is windows-1252", "\x80 \x93x\x94", "\u20ac \u201cx\u201d"},
       "ISO-8859-1"},
      {{"us-ascii label is windows-1252", "5 \x80", "5 \u20ac"}, "us-ascii"},
      {{"one invalid byte in UTF-8", "Gr\xc3\xbc\xc3\x9f" "e \xa7 1", "Gr\u00fc\u00dfe \u00a7 1"},
       "utf-8"},
      {{"quoted label", "K\xf6ln", "K\u00f6ln"}, "\"latin1\""},
      {{"other charset", "\xb3\xf3" "d\xbc", "\u0142\u00f3d\u017a"}, "iso-8859-2"},
      {{"invalid byte in another charset", "\x82\xa0\xff\x82\xa0", "\u3042\u00ff\u3042"},
       "shift_jis"},
  };
  for (const auto& [c, charset] : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_to_utf8(c.input, charset), c.want);
  }
  // Removed before criticals goes out of scope, since the handler holds its address.
  g_log_remove_handler("GLib", handler);
  EXPECT_EQ(criticals, 0);
}

}  // namespace
}  // namespace corvane::charset
