// What a paste into the composer reads from the clipboard, over a scripted source: the
// list forms the reader may print, the entries skipped, the 25 entries, the per-file and
// per-paste limits, and the PNG checks of a pasted image.
#include "mail/pasteboard_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;

// Answers both reads from members the test fills in beforehand. A set start_failure wins over them
// and comes back as an error, which is a different case from a reader that ran and reported false
// in its PasteboardOutput.
class ScriptedPasteboard final : public platform::PasteboardSource {
 public:
  Result<platform::PasteboardOutput> file_list() override {
    ++reads;
    if (start_failure) return Error::message(*start_failure);
    return files;
  }
  Result<platform::PasteboardOutput> png_base64() override {
    ++reads;
    if (start_failure) return Error::message(*start_failure);
    return image;
  }
  platform::PasteboardOutput files, image;
  std::optional<std::string> start_failure;
  int reads = 0;
};

// The temporary stream is closed at the end of the statement, so the bytes can be read back as
// soon as this returns. Binary mode keeps line ends as given.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// resize_file needs an existing file, hence the empty write first. Growing the file this way gives
// it the wanted size, filled with zero bytes, without building megabytes of content in memory.
void sized(const fs::path& path, std::uintmax_t size) {
  write(path, "");
  fs::resize_file(path, size);
}

// Keeps the order of the list, so comparing the result also checks the order in which files were
// attached.
std::vector<std::string> names(const std::vector<ComposeAttachment>& list) {
  std::vector<std::string> out;
  for (const ComposeAttachment& a : list) out.push_back(a.file_name);
  return out;
}

class PasteFiles : public ::testing::Test {
 protected:
  // Replaces the scripted output before each read, so one test can paste several times in a row.
  Result<std::vector<ComposeAttachment>> paste(const std::string& printed, bool success = true,
                                               bool german = false) {
    source_.files = {success, printed};
    return read_pasteboard_files(source_, german);
  }
  // Goes through the JSON library so that quotes or backslashes in a path are escaped and the text
  // stays a valid array.
  std::string list(const std::vector<fs::path>& paths) {
    nlohmann::json array = nlohmann::json::array();
    for (const fs::path& p : paths) array.push_back(p.string());
    return array.dump();
  }
  corvane::testing::TempDir dir_;
  ScriptedPasteboard source_;
};

TEST_F(PasteFiles, PrintedForms) {
  write(dir_ / "a.txt", "A");
  write(dir_ / "b.pdf", "B");
  const std::string a = (dir_ / "a.txt").string();
  struct Case {
    std::string name, printed;
    bool success;
    std::vector<std::string> want;
  };
  // Output that is neither a text nor an array of texts gives an empty list, not an error. A
  // number in an array discards the whole array, even though the entry before it names a readable
  // file, while a blank entry is dropped alone.
  const std::vector<Case> cases = {
      {"array", list({dir_ / "a.txt", dir_ / "b.pdf"}), true, {"a.txt", "b.pdf"}},
      {"padded output", "\n  " + list({dir_ / "a.txt"}) + "  \n", true, {"a.txt"}},
      {"single text", nlohmann::json(a).dump(), true, {"a.txt"}},
      {"blank entries dropped", nlohmann::json::array({"  ", "", a}).dump(), true, {"a.txt"}},
      {"empty output", "", true, {}},
      {"white space only", " \n\t", true, {}},
      {"not JSON", "/some/path", true, {}},
      {"array with a number", nlohmann::json::array({a, 3}).dump(), true, {}},
      {"object", "{\"a\":1}", true, {}},
      {"blank single text", "\"  \"", true, {}},
      {"unsuccessful reader", list({dir_ / "a.txt"}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pasted = paste(c.printed, c.success);
    ASSERT_TRUE(pasted.ok()) << pasted.error().text();
    EXPECT_EQ(names(*pasted), c.want);
  }
}

TEST_F(PasteFiles, RecordsCarryNameTypeAndContent) {
  write(dir_ / "Report.PDF", "%PDF");
  auto pasted = paste(list({dir_ / "Report.PDF"}));
  ASSERT_TRUE(pasted.ok());
  ASSERT_EQ(pasted->size(), 1u);
  // JVBERg== is the Base64 form of the four bytes %PDF. The name keeps its spelling, and the
  // upper-case extension does not prevent the PDF type.
  EXPECT_EQ((*pasted)[0], (ComposeAttachment{"Report.PDF", "application/pdf", "JVBERg=="}));
}

TEST_F(PasteFiles, SkipsNetworkPathsFoldersAndMissingFiles) {
  write(dir_ / "file.txt", "x");
  fs::create_directory(dir_ / "folder");
  // Both spellings of a network path, a folder, a missing file and a device come before the one
  // regular file. That file must still be attached, so a skipped entry neither fails the paste nor
  // ends the loop.
  nlohmann::json entries = nlohmann::json::array(
      {"//server/share/a.txt", "\\\\server\\share\\b.txt", (dir_ / "folder").string(),
       (dir_ / "missing.txt").string(), "/dev/null", (dir_ / "file.txt").string()});
  auto pasted = paste(entries.dump());
  ASSERT_TRUE(pasted.ok()) << pasted.error().text();
  EXPECT_EQ(names(*pasted), std::vector<std::string>{"file.txt"});
}

TEST_F(PasteFiles, LooksAtTheFirstTwentyFiveEntriesOnly) {
  std::vector<fs::path> paths;
  // The first entry is skipped and still counts toward the 25.
  paths.push_back(dir_ / "missing");
  for (int i = 0; i < 30; ++i) {
    paths.push_back(dir_ / ("f" + std::to_string(i) + ".txt"));
    write(paths.back(), std::to_string(i));
  }
  auto pasted = paste(list(paths));
  ASSERT_TRUE(pasted.ok());
  // The missing entry plus f0 to f23 make up the 25, which leaves 24 attachments. f24 to f29 exist
  // on disk but lie beyond the cut.
  ASSERT_EQ(pasted->size(), 24u);
  EXPECT_EQ(pasted->front().file_name, "f0.txt");
  EXPECT_EQ(pasted->back().file_name, "f23.txt");
}

TEST_F(PasteFiles, SizeLimits) {
  const std::uint64_t mib = 1024 * 1024;
  sized(dir_ / "one.bin", 20 * mib);
  sized(dir_ / "two.bin", 20 * mib);
  sized(dir_ / "three.bin", 20 * mib);
  sized(dir_ / "ten.bin", 10 * mib);
  // One byte over the per-file limit, while exact.bin below sits right on it.
  sized(dir_ / "huge.bin", 25 * mib + 1);
  sized(dir_ / "exact.bin", 25 * mib);

  auto two = paste(list({dir_ / "one.bin", dir_ / "two.bin"}));
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_EQ(two->size(), 2u);

  // Each file is within its own limit, so only the sum of 60 MiB can cause the refusal. The error
  // carries both languages, and the argument of text() picks one.
  auto three = paste(list({dir_ / "one.bin", dir_ / "two.bin", dir_ / "three.bin"}), true, true);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().text(true), "Die eingefügten Dateien überschreiten zusammen 50 MB.");
  EXPECT_EQ(three.error().text(false), "The pasted files together exceed 50 MB.");

  // Exactly 50 MiB in all is allowed.
  auto fifty = paste(list({dir_ / "exact.bin", dir_ / "exact.bin"}));
  ASSERT_TRUE(fifty.ok()) << fifty.error().text();
  // The same path listed twice gives two attachments and counts twice toward the sum; entries are
  // not merged.
  EXPECT_EQ(fifty->size(), 2u);

  // The sum is only about 35 MiB, so this is the per-file limit. One oversized file fails the
  // whole paste, and ten.bin is not returned on its own.
  auto huge = paste(list({dir_ / "ten.bin", dir_ / "huge.bin"}));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(false), "File huge.bin exceeds the 25 MB attachment limit.");
}

TEST_F(PasteFiles, ReaderThatCannotStartFails) {
  // A reader that cannot start is reported with its text unchanged, whereas one that ran without
  // success just yields an empty list.
  source_.start_failure = "cannot start xclip: No such file or directory (os error 2)";
  auto pasted = read_pasteboard_files(source_, false);
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error().text(), *source_.start_failure);
}

TEST(PasteImage, Checks) {
  // The eight bytes that open every PNG file. The hex escape ends before the P because P is not a
  // hex digit.
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  const std::string png = signature + "rest of the image";
  struct Case {
    std::string name;
    platform::PasteboardOutput printed;
    // There are three outcomes: a data URL, no image (both members empty), or an error. When error
    // is set, want is not looked at.
    std::optional<std::string> want;
    std::optional<std::string> error;
  };
  const std::string b64 = base64_encode(std::string_view(png));
  // The text after the signature is no real image data and the signature alone passes too, so only
  // the first eight bytes decide. Seven bytes or a GIF header mean no image, while text that
  // cannot be decoded is an error.
  const std::vector<Case> cases = {
      {"png", {true, b64}, "data:image/png;base64," + b64, std::nullopt},
      {"trimmed", {true, "\n" + b64 + "\n"}, "data:image/png;base64," + b64, std::nullopt},
      {"signature alone", {true, base64_encode(std::string_view(signature))},
       "data:image/png;base64," + base64_encode(std::string_view(signature)), std::nullopt},
      {"too short", {true, base64_encode(std::string_view(signature.substr(0, 7)))}, std::nullopt,
       std::nullopt},
      {"not png", {true, base64_encode(std::string_view("GIF89a-----"))}, std::nullopt, std::nullopt},
      {"empty", {true, ""}, std::nullopt, std::nullopt},
      {"unsuccessful", {false, b64}, std::nullopt, std::nullopt},
      {"not base64", {true, "@@@@"}, std::nullopt, "invalid Base64 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPasteboard source;
    source.image = c.printed;
    auto image = read_pasteboard_image(source);
    if (c.error) {
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(image.ok()) << image.error().text();
    // Both sides are optionals, so this also covers the cases where no image is expected.
    EXPECT_EQ(*image, c.want);
  }
}

TEST(PasteImage, FifteenMebibytesInclusive) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Pads the signature up to exactly the limit, which counts decoded bytes; the Base64 text handed
  // over is about a third longer.
  png.resize(kMaxPastedImageBytes, 'x');
  ScriptedPasteboard source;
  source.image = {true, base64_encode(std::string_view(png))};
  auto exact = read_pasteboard_image(source);
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(exact->has_value());
  png.push_back('x');
  source.image = {true, base64_encode(std::string_view(png))};
  auto over = read_pasteboard_image(source);
  ASSERT_TRUE(over.ok());
  // One byte more gives no image but still no error, unlike the file limits, which fail the paste.
  EXPECT_FALSE(over->has_value());
}

}  // namespace
}  // namespace corvane::mail
