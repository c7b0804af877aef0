// The endpoint lists of the restricted windows: which (method, path) a compose or reader
// window may send to our server, and which downloads a reader window may make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/server_api/proxy_policy.h"

namespace corvane::net::server_api {
namespace {

// The method is trimmed and compared without regard to case. The path is trimmed, cut at its
// question mark and must then equal a listed one exactly, so a trailing slash or upper-case
// letters lead to a refusal. Both are judged as a pair: the link path passes with POST and fails
// with GET.
TEST(ProxyPolicy, ComposeWindowList) {
  struct Case {
    std::string method, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {" post ", "/api/files/link?x=1", true},
      {"POST", "  /api/files/link  ", true},
      {"POST", "/api/files/link/", false},
      {"POST", "/API/files/link", false},
      {"GET", "/api/files/link", false},
      {"GET", "/api/mail/modules", true},
      {"GET", "/api/mail/directory?q=a", true},
      {"GET", "/api/mail/ai-assistant/status", true},
      {"POST", "/api/mail/ai-assistant/translate", true},
      {"PUT", "/api/mail/settings", false},
      {"DELETE", "/api/files/list", false},
      {"PATCH", "/api/mail/dlp/check", false},
      {"GET", "/api/mail/messages/1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(is_allowed_compose_api_call(c.method, c.path), c.want);
  }
}

// A message action passes if the segment after messages/ is the encoded id of the message this
// window shows and the rest is a listed action. With id 42, the same action on 43 is refused. The
// assistant and module paths name no message, so for them only method and path count.
TEST(ProxyPolicy, ReaderWindowList) {
  struct Case {
    // The id is given raw, while the path carries it percent-encoded.
    std::string method, path, remote_id;
    bool want;
  };
  // Holds a blank, a slash and a two-byte letter, so all three need encoding. The hex digits must
  // be upper case: the same path written with %2f%c3%a4 is refused.
  const std::string id = "m 1/ä";  // percent-encoded: m%201%2F%C3%A4
  // Two rows carry a control character, byte 01 and U+0085, and are refused although path and id
  // hold the same bytes. Their literals are split before the 2 because a \x escape takes in every
  // hex digit that follows; unsplit, the 2 would become part of the escape.
  const std::vector<Case> cases = {
      {"POST", "/api/mail/messages/42/report-spam", "42", true},
      {"post", "/api/mail/messages/42/report-ham?x", "42", true},
      {"POST", "/api/mail/messages/42/block-sender", "42", true},
      {"POST", "/api/mail/messages/42/phishing-check", "42", true},
      {"POST", "/api/mail/messages/42/calendar-response", "42", true},
      {"POST", "/api/mail/messages/42/report-spam/", "42", false},
      {"POST", "/api/mail/messages/43/report-spam", "42", false},
      {"POST", "/api/mail/messages/42/delete", "42", false},
      {"POST", "/api/mail/messages/42", "42", false},
      {"POST", "/api/mail/messages/", "42", false},
      {"POST", "/api/mail/messages/m%201%2F%C3%A4/report-spam", id, true},
      {"POST", "/api/mail/messages/m%201%2f%c3%a4/report-spam", id, false},
      {"POST", "/api/mail/messages/..%2F42/report-spam", "..%2F42", false},
      {"POST", "/api/mail/messages/4\x01" "2/report-spam", "4\x01" "2", false},
      {"POST", "/api/mail/messages/4\xC2\x85" "2/report-spam", "4\xC2\x85" "2", false},
      {"POST", "/api/mail/messages/42/report-spam", "", false},
      {"POST", "/api/mail/ai-assistant/summarize", "42", true},
      {"GET", "/api/mail/ai-assistant/summarize", "42", false},
      {"GET", "/api/mail/modules", "42", true},
      {"GET", "/api/mail/ai-assistant/status", "42", true},
      {"GET", "/api/mail/settings", "42", false},
      {"GET", "/api/mail/modules\\x", "42", false},
      {"PUT", "/api/mail/modules", "42", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(is_allowed_reader_api_call(c.method, c.path, c.remote_id), c.want);
  }
}

// Downloads are judged by path and id alone, without a method. What follows the id must match a
// listed ending in full, case included, so conversation/pdf passes while conversation by itself
// does not. The id a/b has to appear as a%2Fb, as in the API calls.
TEST(ProxyPolicy, ReaderDownloads) {
  struct Case {
    std::string path, remote_id;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/api/mail/messages/42/pdf", "42", true},
      {"/api/mail/messages/42/pdf?lang=de", "42", true},
      {" /api/mail/messages/42/court-pdf ", "42", true},
      {"/api/mail/messages/42/conversation/pdf", "42", true},
      {"/api/mail/messages/42/pdf/", "42", false},
      {"/api/mail/messages/42/PDF", "42", false},
      {"/api/mail/messages/43/pdf", "42", false},
      {"/api/mail/messages/42/conversation", "42", false},
      {"/api/mail/messages/42/attachments/1", "42", false},
      {"/api/files/download?id=1", "42", false},
      {"/api/mail/messages/a%2Fb/pdf", "a/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_allowed_reader_download(c.path, c.remote_id), c.want);
  }
}

// Takes the segment as it stands in the path and then the raw id.
TEST(ProxyPolicy, SegmentNamesTheWindowMessage) {
  EXPECT_TRUE(path_targets_window_message("abc", "abc"));
  EXPECT_TRUE(path_targets_window_message("a%3Cb", "a<b"));
  EXPECT_FALSE(path_targets_window_message("a%3cb", "a<b"));
  // An empty id matches nothing, not even an empty segment, so a window without a message id gets
  // no message path.
  EXPECT_FALSE(path_targets_window_message("", ""));
  EXPECT_FALSE(path_targets_window_message("a/b", "a/b"));
  // Two dots in a row are refused even though segment and id are equal and a dot needs no
  // encoding.
  EXPECT_FALSE(path_targets_window_message("a..b", "a..b"));
  EXPECT_FALSE(path_targets_window_message("a\\b", "a\\b"));
}

}  // namespace
}  // namespace corvane::net::server_api
