// The small rules of the cloud file commands and the bidi filter of server file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/server_api/cloud_files.h"
#include "net/server_api/transfers.h"

namespace corvane::net::server_api {
namespace {

using nlohmann::json;

TEST(CloudFiles, SanitizedNames) {
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"a/b\\c.txt", "a_b_c.txt"},
      {"  x\ty\nz.pdf  ", "xyz.pdf"},
      {"..", "anhang.bin"},
      {".", "anhang.bin"},
      {"   ", "anhang.bin"},
      {"rechnung\xE2\x80\xAE" "fdp.exe", "rechnungfdp.exe"},
      {"a\xE2\x81\xA6" "b\xE2\x80\x8F" "c\xC2\x85" "d", "abcd"},
      {"Grüße.txt", "Grüße.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_cloud_file_name(c.name, true), c.want);
  }
  EXPECT_EQ(sanitize_cloud_file_name("..", false), "attachment.bin");
}

TEST(CloudFiles, ChosenSpace) {
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"s","kind":"shared"},{"id":"p","kind":"personal"}])", "p"},
      {R"({"spaces":[{"id":"s","kind":"shared"}]})", "s"},
      {R"([{"id":"s","kind":"Personal"},{"id":"t"}])", "s"},
      {R"([])", std::nullopt},
      {R"([{"id":5}])", std::nullopt},
      {R"(["x",{"id":"p","kind":"personal"}])", "p"},
      {R"(["x"])", std::nullopt},
      {R"({"items":[{"id":"s"}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(choose_files_space(json::parse(c.answer)), c.want);
  }
}

TEST(CloudFiles, ContentTypesAndRemotePaths) {
  EXPECT_EQ(cloud_content_type_for_extension("a.PDF"), "application/pdf");
  EXPECT_EQ(cloud_content_type_for_extension("notes.md"), "text/plain; charset=utf-8");
  EXPECT_EQ(cloud_content_type_for_extension("x.tar.gz"), "application/octet-stream");
  EXPECT_EQ(cloud_content_type_for_extension(".svg"), "application/octet-stream");
  EXPECT_EQ(cloud_content_type_for_extension("Makefile"), "application/octet-stream");
  EXPECT_EQ(cloud_content_type_for_extension("a.docx"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(cloud_remote_path(" /Eins/Zwei/ ", "a.PDF"), "/Eins/Zwei/a.PDF");
  EXPECT_EQ(cloud_remote_path("/", "a"), "/a");
  EXPECT_EQ(cloud_remote_path("", "a"), "/a");
  EXPECT_EQ(upload_path("my space", "/Ordner A/b.txt"),
            "/api/files/content?space=my%20space&path=%2FOrdner%20A%2Fb.txt&overwrite=1");
}

}  // namespace
}  // namespace corvane::net::server_api
