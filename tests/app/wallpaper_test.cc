// The custom wallpaper commands: the content and size checks with their texts, the copy in
// the data directory that a failed pick leaves as it was, the data URL, and the guards.
#include "app/wallpaper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "app_fixture.h"
#include "core/encoding.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// None of these three is a whole image, only the leading bytes of one. The command accepts them,
// so it looks at the signature and does not decode the picture.
const Bytes kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const Bytes kJpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'};
// The type is split over two places, "RIFF" at offset 0 and "WEBP" at offset 8. The size field
// between them says 24, which does not fit these 16 bytes, and the image is accepted all the same.
const Bytes kWebp{'R', 'I', 'F', 'F', 24, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};

// Plays the user in front of the file dialog: it records each request and gives the answer set
// beforehand. A list of paths is a choice, nullopt a cancelled dialog.
class Dialogs final : public shell::DialogProvider {
 public:
  shell::DialogAnswer answer(const shell::DialogRequest& request) override {
    std::lock_guard lock(mu_);
    asked.push_back(request);
    return next;
  }
  std::mutex mu_;
  std::vector<shell::DialogRequest> asked;
  shell::DialogAnswer next;
};

class WallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected titles and errors are the English ones, so the language is fixed here rather
    // than left to the settings' default.
    storage::cache_ui_language("en");
    fx_.shell().set_dialog_provider(&dialogs_);
  }
  void TearDown() override { storage::reset_ui_language_cache_for_testing(); }

  // The stream closes when the function returns, so the bytes are on disk before the command opens
  // the path. A file of the same name is overwritten.
  fs::path file(const std::string& name, const Bytes& bytes) {
    fs::path p = picks_.path() / name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // The command takes no path as an argument; it learns the file only from the dialog, so the
  // answer has to be set before the call.
  CommandAnswer pick(const fs::path& chosen) {
    dialogs_.next = std::vector<std::string>{chosen.string()};
    return fx_.call("main", "pick_custom_wallpaper", nlohmann::json::object());
  }
  CommandAnswer get() { return fx_.call("main", "get_custom_wallpaper", nlohmann::json::object()); }
  // Reads the copy in the data directory directly, past the commands. A missing file gives an
  // empty string.
  std::string stored(const char* name) {
    std::ifstream f(fx_.data_dir() / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static std::string url(const std::string& type, const Bytes& bytes) {
    return "data:" + type + ";base64," + base64_encode(bytes);
  }

  testing::AppFixture fx_{false};
  testing::TempDir picks_;
  Dialogs dialogs_;
};

TEST_F(WallpaperTest, AcceptsImagesByContentAndAsksWithTheTitleAndFilter) {
  // The largest size allowed, with a PNG signature in front. Together with the case one byte over
  // in the next test it pins the limit as inclusive.
  Bytes exact(kWallpaperMaxBytes, 0x42);
  std::copy(kPng.begin(), kPng.end(), exact.begin());
  struct Case {
    const char* name;
    std::string file_name;
    Bytes bytes;
    std::string want_type;
  } cases[] = {
      {"PNG", "a.png", kPng, "image/png"},
      {"PNG named .jpg", "b.jpg", kPng, "image/png"},
      {"JPEG", "c.jpeg", kJpeg, "image/jpeg"},
      {"WebP", "d.webp", kWebp, "image/webp"},
      {"exactly 4 MiB", "e.png", exact, "image/png"},
  };
  // All cases share one fixture, so each pick also has to replace the image and type left by the
  // one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer a = pick(file(c.file_name, c.bytes));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, url(c.want_type, c.bytes));
    // The type comes from the content, not the name: the PNG bytes in b.jpg are stored as
    // image/png. The file holds the bare type without a line break.
    EXPECT_EQ(stored(kWallpaperMimeFile), c.want_type);
    EXPECT_EQ(stored(kWallpaperFile), std::string(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(get().value, url(c.want_type, c.bytes));
  }
  ASSERT_FALSE(dialogs_.asked.empty());
  const shell::DialogRequest& asked = dialogs_.asked.back();
  EXPECT_EQ(asked.kind, shell::DialogKind::kOpen);
  EXPECT_FALSE(asked.multiple);
  EXPECT_EQ(asked.title, "Choose Custom Wallpaper (max. 4 MB)");
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "Images");
  EXPECT_EQ(asked.filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
}

TEST_F(WallpaperTest, RefusedPicksKeepTheOldWallpaper) {
  ASSERT_TRUE(pick(file("old.png", kPng)).ok);
  const std::string old_url = url("image/png", kPng);
  // Starts with a valid PNG signature, so only its size can be the reason for the refusal.
  Bytes too_big(kWallpaperMaxBytes + 1, 0);
  std::copy(kPng.begin(), kPng.end(), too_big.begin());
  const Bytes gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  const std::string text = "just some text, not an image\n";
  // An empty file gets the size text, not the type text. Two JPEG bytes are too few, since the
  // third belongs to the signature, and "RIFF" alone is not enough when offset 8 says "WAVE".
  struct Case {
    const char* name;
    std::string file_name;
    Bytes bytes;
    std::string want_error;
  } cases[] = {
      {"one byte over", "big.png", too_big, "Image must be at most 4 MB."},
      {"empty", "empty.png", {}, "Image must be at most 4 MB."},
      {"two bytes", "two.png", {0xFF, 0xD8}, "Only PNG, JPEG, or WebP images are supported."},
      {"GIF", "x.gif", gif, "Only PNG, JPEG, or WebP images are supported."},
      {"text named .png", "notes.png", Bytes(text.begin(), text.end()),
       "Only PNG, JPEG, or WebP images are supported."},
      {"RIFF without WEBP", "w.webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "Only PNG, JPEG, or WebP images are supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer a = pick(file(c.file_name, c.bytes));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.want_error);
    EXPECT_EQ(get().value, old_url);
  }
  // A file that vanished: the system's text, the old wallpaper stays.
  CommandAnswer gone = pick(picks_.path() / "missing.png");
  EXPECT_FALSE(gone.ok);
  // Only this part is compared, because the rest of the text comes from the system.
  EXPECT_NE(gone.error.find("os error"), std::string::npos) << gone.error;
  EXPECT_EQ(get().value, old_url);
  // Cancelled: null, nothing changes.
  dialogs_.next = std::nullopt;
  // Called directly, because pick() would overwrite the cancelled answer with a path. Cancelling
  // is a success with null, not an error.
  CommandAnswer cancelled = fx_.call("main", "pick_custom_wallpaper", nlohmann::json::object());
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(get().value, old_url);
}

// Image and type are two files. If only the image were replaced, JPEG bytes would be handed out as
// image/png, so a failure on the type must bring the old image back.
TEST_F(WallpaperTest, AFailedTypeWriteUndoesTheImageWrite) {
  ASSERT_TRUE(pick(file("old.png", kPng)).ok);
  // The type file cannot be replaced: a directory stands in its place.
  fs::remove(fx_.data_dir() / kWallpaperMimeFile);
  fs::create_directory(fx_.data_dir() / kWallpaperMimeFile);
  CommandAnswer a = pick(file("new.jpg", kJpeg));
  EXPECT_FALSE(a.ok);
  // Read from disk rather than through get(), which cannot find a type while a directory stands in
  // place of the type file.
  EXPECT_EQ(stored(kWallpaperFile), std::string(kPng.begin(), kPng.end()));
}

TEST_F(WallpaperTest, GetReadsTheTypeFileTolerantlyAndClearRemovesBoth) {
  EXPECT_TRUE(get().value.is_null());  // nothing stored
  ASSERT_TRUE(pick(file("a.webp", kWebp)).ok);
  // The type file alone decides the type in the URL: the stored WebP bytes come back as image/png
  // if it says so. Blanks around the type are ignored, while an unknown or empty type means no
  // wallpaper, answered as null and not as an error.
  struct Case {
    const char* name;
    std::string mime;
    nlohmann::ordered_json want;
  } cases[] = {
      {"type with a line break", "image/png\n", url("image/png", kWebp)},
      {"padded type", "  image/jpeg ", url("image/jpeg", kWebp)},
      {"unknown type", "image/gif", nullptr},
      {"empty type", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of the statement, so get() sees the new text.
    std::ofstream(fx_.data_dir() / kWallpaperMimeFile, std::ios::trunc) << c.mime;
    CommandAnswer a = get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, c.want);
  }
  // An empty image file is no wallpaper.
  std::ofstream(fx_.data_dir() / kWallpaperMimeFile, std::ios::trunc) << "image/webp";
  // Opening with trunc and writing nothing leaves an empty file. The type was made valid again
  // just before, so only the empty image can cause the null.
  std::ofstream(fx_.data_dir() / kWallpaperFile, std::ios::trunc);
  EXPECT_TRUE(get().value.is_null());

  ASSERT_TRUE(fx_.call("main", "clear_custom_wallpaper", nlohmann::json::object()).ok);
  EXPECT_FALSE(fs::exists(fx_.data_dir() / kWallpaperFile));
  EXPECT_FALSE(fs::exists(fx_.data_dir() / kWallpaperMimeFile));
  // Clearing when both files are already gone succeeds, so the command can be repeated.
  CommandAnswer again = fx_.call("main", "clear_custom_wallpaper", nlohmann::json::object());
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.value.is_null());
}

// An image that cannot be removed still shows: the clear must fail, not answer success.
TEST_F(WallpaperTest, AClearThatLeavesTheImageIsAnError) {
  ASSERT_TRUE(pick(file("a.png", kPng)).ok);
  // Something that is no file cannot be unlinked, even by root.
  fs::remove(fx_.data_dir() / kWallpaperFile);
  // The folder inside keeps the directory from being empty; an empty one could be removed like a
  // file by std::filesystem::remove.
  fs::create_directories(fx_.data_dir() / kWallpaperFile / "inside");
  CommandAnswer refused = fx_.call("main", "clear_custom_wallpaper", nlohmann::json::object());
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error == "The wallpaper could not be removed." ||
              refused.error == "Das Hintergrundbild konnte nicht entfernt werden.")
      << refused.error;
  // The type file must survive a failed clear, since without it the image that is still there
  // would have no type.
  EXPECT_TRUE(fs::exists(fx_.data_dir() / kWallpaperMimeFile));
}

TEST_F(WallpaperTest, OtherWindowsAreRefused) {
  for (const char* cmd : {"pick_custom_wallpaper", "get_custom_wallpaper", "clear_custom_wallpaper"}) {
    SCOPED_TRACE(cmd);
    CommandAnswer a = fx_.call("compose-0123456789abcdef0123456789abcdef", cmd, nlohmann::json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Disallowed call from a restricted window.");
  }
}

TEST(WallpaperLocked, GetIsNullAndPickAndClearAreRefused) {
  storage::cache_ui_language("en");
  testing::AppFixture fx(true);
  // Written by hand, as a pick is refused while locked. With both files in place, the null below
  // can come only from the lock.
  std::ofstream(fx.data_dir() / kWallpaperFile) << "\x89PNG\r\n\x1a\n";
  std::ofstream(fx.data_dir() / kWallpaperMimeFile) << "image/png";
  CommandAnswer got = fx.call("main", "get_custom_wallpaper", nlohmann::json::object());
  // Reading while locked succeeds with null, whereas the two commands that change the wallpaper
  // fail with an error.
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_TRUE(got.value.is_null());
  for (const char* cmd : {"pick_custom_wallpaper", "clear_custom_wallpaper"}) {
    SCOPED_TRACE(cmd);
    CommandAnswer a = fx.call("main", cmd, nlohmann::json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Vault is locked. Please unlock first.");
  }
  EXPECT_TRUE(fs::exists(fx.data_dir() / kWallpaperFile));
  storage::reset_ui_language_cache_for_testing();
}

}  // namespace
}  // namespace corvane::app
