// Reading attachment bytes back, caching a download, the preview limits and saving through
// a temporary file that leaves the target alone on failure.
#include "mail/attachments.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mail_fixture.h"
#include "platform/file_replace.h"
#include "storage/blob_files.h"
#include "support/planted_temporaries.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

// Answers every dialog with the given path (or cancels with none).
class AnsweringDesktop final : public runtime::DesktopServices {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void notify(std::string_view, std::string_view) override {}
  void set_badge(std::int64_t) override {}
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest& request) override {
    // The request is recorded before the cancel check, so cancelled dialogs can be inspected too.
    asked.push_back(request);
    if (!path) return std::nullopt;
    return std::vector<std::string>{*path};
  }
  Status open_url(std::string_view) override { return ok_status(); }

  std::optional<std::string> path;
  std::vector<runtime::DialogRequest> asked;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Attachments : public testing::MailStoreFixture {
 public:
  void SetUp() override {
    // The base set-up has to run first, because the helpers below work on its store. The rows then
    // go from parent to child: account, folder, message, and later the attachments of message 'm'.
    MailStoreFixture::SetUp();
    add_account("a", "imap_smtp");
    add_folder("f", "a");
    exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) "
         "VALUES ('m', 'a', 'f', '7', '2026-01-01T00:00:00Z')");
    services_.db = db_;
    services_.desktop = &desktop_;
  }
  // The size is passed apart from the content so that a row can claim a size its bytes do not
  // have. The values are pasted into the SQL text, so they must not contain a single quote.
  void add_attachment(const std::string& id, const std::string& content, std::int64_t size,
                      const std::string& blob_path = "") {
    exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
         "blob_path) VALUES ('" + id + "', 'm', 'a.txt', 'text/plain', " + std::to_string(size) +
         ", CAST('" + content + "' AS BLOB), '" + blob_path + "')");
  }
  // Writes through the storage module, so the returned path has the form that reading expects in
  // blob_path.
  std::string plain_blob(const std::string& id, const std::string& bytes) {
    auto path = storage::store_attachment_blob(
        db_->blob_dir, id,
        storage::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        std::nullopt);
    EXPECT_TRUE(path.ok());
    return *path;
  }

  AnsweringDesktop desktop_;
  MailServices services_;
};

TEST_F(Attachments, ThePreviewChecksTheStoredSizeAndTheBytesRead) {
  add_attachment("small", "hello", 5);
  add_attachment("empty", "", 0);
  // One byte of content with a claimed size just over the limit: the stored size alone must be
  // enough to refuse it.
  add_attachment("claims-big", "x", kMaxAttachmentPreviewBytes + 1);
  const std::string big(static_cast<std::size_t>(kMaxAttachmentPreviewBytes) + 1, 'b');
  // The opposite case: the row claims 100 bytes while the file is one byte over the limit, so the
  // bytes read must be checked as well.
  add_attachment("is-big", "", 100, plain_blob("is-big", big));
  const std::string edge(static_cast<std::size_t>(kMaxAttachmentPreviewBytes), 'e');
  add_attachment("edge", "", 100, plain_blob("edge", edge));

  auto small = get_attachment_base64_command(services_, "small");
  ASSERT_TRUE(small.ok()) << small.error().text();
  EXPECT_EQ(small->dump(), R"({"base64":"aGVsbG8=","contentType":"text/plain","fileName":"a.txt"})");
  // An empty attachment is a valid preview with empty base64, not an error.
  EXPECT_EQ((*get_attachment_base64_command(services_, "empty"))["base64"], "");
  // The two refusals differ in wording, which shows which check fired: the one on the stored size
  // adds the advice to download.
  EXPECT_EQ(get_attachment_base64_command(services_, "claims-big").error().text(false),
            "Attachment is too large for preview (> 25 MB). Please download it.");
  EXPECT_EQ(get_attachment_base64_command(services_, "is-big").error().text(false),
            "Attachment is too large for preview (> 25 MB).");
  auto at_limit = get_attachment_base64_command(services_, "edge");
  ASSERT_TRUE(at_limit.ok());
  // The limit is inclusive. 25 MiB are 26214400 bytes, or 8738134 groups of three with the last
  // one padded, at four characters each.
  EXPECT_EQ((*at_limit)["base64"].get<std::string>().size(), 34952536u);
  EXPECT_EQ(get_attachment_base64_command(services_, "nope").error().text(false),
            "Attachment not found.");
  // The preview reads no more than one byte past the limit.
  auto limited = read_attachment_content(db(), "is-big", 10);
  ASSERT_TRUE(limited.ok());
  // With a limit of 10, eleven bytes come back. The extra byte tells the caller that the content
  // is too long without loading the rest.
  EXPECT_EQ((*limited)->bytes.size(), 11u);
}

TEST_F(Attachments, SavingWritesBesideTheTargetAndAFailureLeavesTheTargetAlone) {
  add_attachment("row", "from the row", 12);
  add_attachment("file", "", 9, plain_blob("file", "from file"));
  // This path leads out of the blob directory and must be refused before anything reaches the
  // target.
  add_attachment("broken", "", 3, "../outside.bin");
  const std::filesystem::path target = dir_.path() / "saved.txt";
  desktop_.path = target.string();

  auto saved = pick_and_save_attachment_command(services_, "row", std::nullopt, true);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, "a.txt gespeichert");
  EXPECT_EQ(read_file(target), "from the row");
  EXPECT_EQ(desktop_.asked.back().title, "Anhang speichern");
  // Without a suggested name the dialog gets a generic one in the chosen language, not the stored
  // "a.txt", which does appear in the success text.
  EXPECT_EQ(desktop_.asked.back().suggested_name, "anhang.bin");

  // The same target is saved again, so an existing file is replaced. The bytes go to the path the
  // dialog returned; the suggested name is merely offered.
  ASSERT_TRUE(pick_and_save_attachment_command(services_, "file", " x.txt ", false).ok());
  EXPECT_EQ(read_file(target), "from file");
  EXPECT_EQ(desktop_.asked.back().suggested_name, " x.txt ");
  // A name kept as sent by an earlier version is offered as its last component only.
  ASSERT_TRUE(pick_and_save_attachment_command(services_, "file", "../../etc/passwd", false).ok());
  EXPECT_EQ(desktop_.asked.back().suggested_name, "passwd");

  auto failed = pick_and_save_attachment_command(services_, "broken", std::nullopt, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), storage::kInvalidBlobPathText);
  // The target still holds the bytes of the last good save, since a failed attempt must not
  // truncate or remove it.
  EXPECT_EQ(read_file(target), "from file");
  // Nothing of the failed attempt is left beside the target.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    // Files starting with "corvane-desktop" are left out of the count, as are directories, so that
    // a leftover temporary file would stand out.
    if (e.is_regular_file() && name.rfind("corvane-desktop", 0) != 0) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{"saved.txt"});

  // A relative path would depend on the current directory, so it is refused even though it came
  // from the dialog.
  desktop_.path = "relative.txt";
  EXPECT_EQ(pick_and_save_attachment_command(services_, "row", std::nullopt, false).error().text(false),
            "Selected save path is invalid.");
  desktop_.path.reset();
  auto cancelled = pick_and_save_attachment_command(services_, "row", std::nullopt, false);
  ASSERT_TRUE(cancelled.ok());
  // Cancelling gives a null value inside a success, which keeps it apart from both a failure and a
  // saved file's message.
  EXPECT_EQ(*cancelled, nullptr);
  desktop_.path = target.string();
  // This text has no full stop, unlike the preview's "Attachment not found.", and both spellings
  // are pinned.
  EXPECT_EQ(pick_and_save_attachment_command(services_, "nope", std::nullopt, false).error().text(false),
            "Attachment not found");
}

// The temporary file beside the chosen target is new and our own: links planted under the
// names it will try receive none of the attachment and stay where they are.
TEST_F(Attachments, LinksPlantedUnderTheTemporaryNameReceiveNothing) {
  add_attachment("row", "from the row", 12);
  const std::filesystem::path target = dir_.path() / "planted.txt";
  desktop_.path = target.string();
  corvane::testing::TempDir victims;
  // The links must be in place before the save starts. They are built with hidden_part_name, and
  // their targets sit in a separate directory, so a write that followed a link would show up
  // there.
  corvane::testing::PlantedTemporaries planted(victims.path(), target, platform::hidden_part_name);
  auto saved = pick_and_save_attachment_command(services_, "row", std::nullopt, false);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(read_file(target), "from the row");
  planted.expect_victims_untouched();
  planted.expect_links_in_place();
}

TEST_F(Attachments, ACachedDownloadOfAVanishedRowTakesItsFileAway) {
  add_attachment("remote", "", 0);
  exec("UPDATE attachments SET remote_blob_id = 'b1' WHERE id = 'remote'");
  ASSERT_TRUE(cache_downloaded_attachment(db(), "remote", "downloaded").ok());
  // Caching fills in the path and replaces the size 0 with 10, the length of "downloaded". The
  // remote id stays. The query needs no WHERE because this is the sole attachment row.
  EXPECT_EQ(one("SELECT blob_path || ' ' || size_bytes || ' ' || remote_blob_id FROM attachments"),
            storage::blob_relative_path("remote", "bin") + " 10 b1");
  // The running total of blob bytes must grow with the cached file.
  EXPECT_EQ(db().encrypted_blob_bytes.load(), 10u);
  EXPECT_EQ(blob_files().size(), 1u);

  // No row has this id. The call still succeeds, but the file count stays at one, so no file
  // without a row is left behind.
  ASSERT_TRUE(cache_downloaded_attachment(db(), "gone", "bytes").ok());
  EXPECT_EQ(blob_files().size(), 1u);

}

}  // namespace
}  // namespace corvane::mail
