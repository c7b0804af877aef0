// Files attached from the compose window's dialog: the content-type table, the 25 MiB
// limit, and that one failing file discards the whole pick.
#include "mail/attachment_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given on platforms that translate line ends. The stream is a
// temporary, so the file is flushed and closed when the statement ends.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes without writing them (a hole).
void sized(const fs::path& path, std::uintmax_t size) {
  // resize_file needs an existing file, so an empty one is created first.
  write(path, "");
  fs::resize_file(path, size);
}

TEST(ContentTypeForExtension, Table) {
  struct Case {
    std::string path, want;
  };
  // The last extension of the last path component decides: "archive.tar.gz" counts as gz, a dot in
  // a directory name is ignored, and ".vcf" is a name without an extension. Unknown types fall
  // back to application/octet-stream.
  const std::vector<Case> cases = {
      {"/tmp/REPORT.PDF", "application/pdf"},
      {"/tmp/photo.JPEG", "image/jpeg"},
      {"notes.md", "text/plain; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.log", "text/plain; charset=utf-8"},
      {"a.csv", "text/csv; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.xml", "application/xml"},
      {"a.json", "application/json"},
      {"a.zip", "application/zip"},
      {"mail.eml", "message/rfc822"},
      {"a.ics", "text/calendar"},
      {"card.vcf", "text/vcard"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"archive.tar.gz", "application/octet-stream"},
      {"page.htm", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".vcf", "application/octet-stream"},
      {"/dir.pdf/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"bad.\xff" "pdf", "application/octet-stream"},
      // Only A-Z are lower-cased: a dotted capital I does not become "i".
      {"x.\xc4\xb0" "cs", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for_extension(c.path), c.want);
  }
}

class AttachmentPick : public ::testing::Test {
 protected:
  Result<std::vector<ComposeAttachment>> pick(std::vector<std::string> paths, bool german = false) {
    // The answer must be queued before the call below, which opens the dialog and reads the chosen
    // files in one go.
    desktop_.answer_next_dialog(std::move(paths));
    return read_attachment_files(desktop_, german);
  }
  corvane::testing::TempDir dir_;
  corvane::testing::RecordingDesktop desktop_;
};

TEST_F(AttachmentPick, ReadsEveryFileInDialogOrder) {
  write(dir_ / "b.txt", "hello");
  write(dir_ / "empty.pdf", "");
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The two bytes 00 FF encode to "AP8=".
  write(dir_ / "a.bin", std::string("\x00\xff", 2));
  // "relative.txt" is not created anywhere, yet the pick succeeds with three entries: a path that
  // is not absolute is skipped, whereas a missing absolute path fails the whole pick.
  auto picked = pick({(dir_ / "b.txt").string(), "relative.txt", (dir_ / "empty.pdf").string(),
                      (dir_ / "a.bin").string()});
  ASSERT_TRUE(picked.ok()) << picked.error().text();
  const std::vector<ComposeAttachment> want = {
      {"b.txt", "text/plain; charset=utf-8", "aGVsbG8="},
      {"empty.pdf", "application/pdf", ""},
      {"a.bin", "application/octet-stream", "AP8="},
  };
  EXPECT_EQ(*picked, want);
  ASSERT_EQ(desktop_.dialogs().size(), 1u);
  const runtime::DialogRequest d = desktop_.dialogs()[0];
  EXPECT_EQ(d.kind, runtime::DialogKind::kOpen);
  EXPECT_EQ(d.title, "Attach Files");
  EXPECT_TRUE(d.multiple);
  // No filters are set, so the dialog does not narrow the choice by file type.
  EXPECT_TRUE(d.filters.empty());
}

TEST_F(AttachmentPick, CancelledDialogIsAnEmptyList) {
  // No answer was queued, which stands for a cancelled dialog. That is a success with nothing
  // picked, so the caller has no error to show.
  auto picked = read_attachment_files(desktop_, true);
  ASSERT_TRUE(picked.ok());
  EXPECT_TRUE(picked->empty());
  EXPECT_EQ(desktop_.dialogs()[0].title, "Dateien anhängen");
}

TEST_F(AttachmentPick, LimitIsTwentyFiveMebibytesInclusive) {
  sized(dir_ / "exact.bin", kMaxAttachmentFileBytes);
  sized(dir_ / "over.bin", kMaxAttachmentFileBytes + 1);
  auto exact = pick({(dir_ / "exact.bin").string()});
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  ASSERT_EQ(exact->size(), 1u);
  // Base64 turns each started group of three bytes into four characters. For 26214400 bytes that
  // is 8738134 groups, or 34952536 characters.
  EXPECT_EQ((*exact)[0].content_base64.size(), (kMaxAttachmentFileBytes + 2) / 3 * 4);

  auto over = pick({(dir_ / "over.bin").string()}, true);
  ASSERT_FALSE(over.ok());
  // The error holds both languages and the choice falls when text() is called, so one result can
  // be checked in German and English.
  EXPECT_EQ(over.error().text(true), "Datei over.bin überschreitet das Anhang-Limit von 25 MB.");
  EXPECT_EQ(over.error().text(false), "File over.bin exceeds the 25 MB attachment limit.");
}

TEST_F(AttachmentPick, OneFailingFileDiscardsThePick) {
  write(dir_ / "first.txt", "1");
  write(dir_ / "third.txt", "3");
  // The folder is named like a text file, so the failure has to come from reading it and not from
  // its extension.
  fs::create_directory(dir_ / "folder.txt");
  struct Case {
    std::string name, second, want;
  };
  const std::vector<Case> cases = {
      {"missing", (dir_ / "gone.txt").string(), "No such file or directory (os error 2)"},
      {"folder", (dir_ / "folder.txt").string(), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad path stands between two good ones, so the failure comes after a file has been read
    // and with another still to come. The result is then an error and not a partial list.
    auto picked = pick({(dir_ / "first.txt").string(), c.second, (dir_ / "third.txt").string()});
    ASSERT_FALSE(picked.ok());
    EXPECT_EQ(picked.error().text(), c.want);
  }
}

TEST_F(AttachmentPick, NamesThatAreNotUtf8) {
  // A lone E9 byte is not valid UTF-8. The test needs a file system that accepts such names, as
  // Linux ones commonly do.
  const fs::path odd = dir_ / "caf\xe9.txt";
  write(odd, "x");
  auto picked = pick({odd.string()}, true);
  ASSERT_TRUE(picked.ok());
  // The whole name is replaced, in the language passed to the pick, because it could not be
  // carried as UTF-8 text. The content type still comes from the real path, so .txt is recognised
  // although the new name ends in .bin.
  EXPECT_EQ((*picked)[0].file_name, "anhang.bin");
  EXPECT_EQ((*picked)[0].content_type, "text/plain; charset=utf-8");
  auto english = pick({odd.string()});
  EXPECT_EQ((*english)[0].file_name, "attachment.bin");

  sized(dir_ / "big\xe9.bin", kMaxAttachmentFileBytes + 1);
  auto over = pick({(dir_ / "big\xe9.bin").string()});
  ASSERT_FALSE(over.ok());
  // The error uses a different substitute from the file name above, and it follows the language
  // given to text(): this pick itself ran in English.
  EXPECT_EQ(over.error().text(true), "Datei Anhang überschreitet das Anhang-Limit von 25 MB.");
  EXPECT_EQ(over.error().text(false), "File Attachment exceeds the 25 MB attachment limit.");
}

}  // namespace
}  // namespace corvane::mail
