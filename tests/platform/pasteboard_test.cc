// The clipboard layer: which reader an environment gets, its fixed argument vectors, the
// reading of text/uri-list, and the real xclip reader against a private Xvfb display.
#include "platform/pasteboard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Wayland wins when both displays are present. A blank or empty value counts as unset, so " " with
// ":1" falls through to xclip.
TEST(ClipboardTool, ChosenByDisplayVariables) {
  struct Case {
    std::string name;
    std::optional<std::string_view> wayland, x;
    ClipboardTool want;
  };
  const std::vector<Case> cases = {
      {"wayland", "wayland-0", std::nullopt, ClipboardTool::kWlPaste},
      {"both", "wayland-0", ":0", ClipboardTool::kWlPaste},
      {"x11", std::nullopt, ":0", ClipboardTool::kXclip},
      {"blank wayland", " ", ":1", ClipboardTool::kXclip},
      {"empty both", "", "", ClipboardTool::kNone},
      {"neither", std::nullopt, std::nullopt, ClipboardTool::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipboard_tool_for(c.wayland, c.x), c.want);
  }
}

// For xclip, listing the types is an ordinary read with the X11 target TARGETS, which asks the
// selection's owner for the formats it can supply. Without a tool the vector is empty, as there is
// no program to start.
TEST(ClipboardTool, FixedArgumentVectors) {
  EXPECT_EQ(clipboard_read_argv(ClipboardTool::kWlPaste, "text/uri-list"),
            (std::vector<std::string>{"wl-paste", "--no-newline", "--type", "text/uri-list"}));
  EXPECT_EQ(clipboard_read_argv(ClipboardTool::kXclip, "image/png"),
            (std::vector<std::string>{"xclip", "-selection", "clipboard", "-out", "-target", "image/png"}));
  EXPECT_TRUE(clipboard_read_argv(ClipboardTool::kNone, "image/png").empty());
  EXPECT_EQ(clipboard_types_argv(ClipboardTool::kWlPaste), (std::vector<std::string>{"wl-paste", "--list-types"}));
  EXPECT_EQ(clipboard_types_argv(ClipboardTool::kXclip),
            (std::vector<std::string>{"xclip", "-selection", "clipboard", "-out", "-target", "TARGETS"}));
}

TEST(ClipboardTool, OfferedTypes) {
  // The lines end in LF, CRLF and trailing blanks, so a comparison that kept the line end would
  // miss the last two types.
  const std::string listed = "TARGETS\ntext/uri-list\r\nimage/png  \n";
  EXPECT_TRUE(clipboard_offers(listed, "text/uri-list"));
  EXPECT_TRUE(clipboard_offers(listed, "image/png"));
  // A type must match a whole line: both of these are beginnings of listed types.
  EXPECT_FALSE(clipboard_offers(listed, "image"));
  EXPECT_FALSE(clipboard_offers(listed, "text/uri"));
  EXPECT_FALSE(clipboard_offers("", "image/png"));
}

TEST(UriList, LocalPaths) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  // %C3%A4 are the two UTF-8 bytes of ä, so escapes are decoded byte by byte. %zz has no hex
  // digits and %4 has one too few, and both stay as written. A path with %00 is dropped whole,
  // since a C file call would stop at the NUL and open /etc/passwd instead.
  const std::vector<Case> cases = {
      {"two files, CRLF", "file:///home/u/a.txt\r\nfile:///home/u/b.pdf\r\n",
       {"/home/u/a.txt", "/home/u/b.pdf"}},
      {"LF, no final line end", "file:///a\nfile:///b", {"/a", "/b"}},
      {"escapes", "file:///home/u/My%20Report%C3%A4.pdf", {"/home/u/My Reportä.pdf"}},
      {"bad escape kept", "file:///a%zz%4", {"/a%zz%4"}},
      {"localhost", "file://localhost/etc/x", {"/etc/x"}},
      {"other host is a network path", "file://server/share/x", {"//server/share/x"}},
      {"comments and blank lines", "# copied\n\n  \nfile:///a\n", {"/a"}},
      {"other schemes", "https://example.invalid/a\nsmb://s/x\nfile:///b", {"/b"}},
      {"scheme case", "FILE:///c", {"/c"}},
      {"NUL escape dropped", "file:///etc/passwd%00.png\nfile:///d", {"/d"}},
      {"no path", "file://host", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths_from_uri_list(c.text), c.want);
  }
}

TEST(SystemPasteboard, WithoutAnyDisplayNothingIsRead) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  // Copied first, because getenv returns a pointer into the environment that the unsetenv calls
  // may invalidate.
  std::optional<std::string> saved_wayland = wayland ? std::optional<std::string>(wayland) : std::nullopt;
  std::optional<std::string> saved_x = x ? std::optional<std::string>(x) : std::nullopt;
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
  auto source = system_pasteboard();
  auto files = source->file_list();
  auto image = source->png_base64();
  // Restored after both reads but before the assertions: a failing ASSERT returns from the test
  // and would leave the environment changed for later tests.
  if (saved_wayland) setenv("WAYLAND_DISPLAY", saved_wayland->c_str(), 1);
  if (saved_x) setenv("DISPLAY", saved_x->c_str(), 1);
  ASSERT_TRUE(files.ok());
  EXPECT_FALSE(files->success);
  ASSERT_TRUE(image.ok());
  EXPECT_FALSE(image->success);
}

// Looks in three fixed directories and not in PATH.
bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A private X server on a display of its own (no TCP), with DISPLAY pointing at it for
// the lifetime of the fixture.
class XvfbClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!installed("Xvfb") || !installed("xclip")) GTEST_SKIP() << "Xvfb or xclip not installed";
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output when it is ready, so tests running side by side do not fight over a number.
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                           "0", "320x240x24"});
    // Reading the line learns the number and also waits for the server: a line of 99 gives the
    // display :99.
    display_ = ":" + xvfb_->read_line();
    const char* old = std::getenv("DISPLAY");
    if (old) saved_display_ = old;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland) saved_wayland_ = wayland;
    setenv("DISPLAY", display_.c_str(), 1);
    // A Wayland display would win over DISPLAY, and the tests would then read the session's own
    // clipboard.
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    // The clipboard owner is a client of the X server, so it ends first.
    owner_.reset();
    xvfb_.reset();
    if (saved_display_) {
      setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    if (saved_wayland_) setenv("WAYLAND_DISPLAY", saved_wayland_->c_str(), 1);
  }

  // Puts the file's bytes on the clipboard under `target`, and returns once xclip owns the
  // selection: with -verbose it stays in the foreground (so the fixture can end it) and says
  // so on standard error, after it has taken the selection, before it serves the first
  // request.
  void copy(const std::string& target, const std::string& bytes) {
    const fs::path file = dir_ / "clip";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before xclip reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    owner_.reset();
    // exec replaces the shell, so ending the child ends xclip itself. The target and the path
    // arrive as $0 and $1 and are not parsed as shell text; 2>&1 brings the message to where
    // read_line sees it.
    owner_.emplace(std::vector<std::string>{
        "/bin/sh", "-c", "exec xclip -verbose -selection clipboard -target \"$0\" -in \"$1\" 2>&1",
        target, file.string()});
    while (owner_->read_line().find("Waiting for selection request") == std::string::npos) {
    }
  }

  // The owner serves the clipboard already; a reader that the busy machine let time out is
  // asked again, within a hang guard.
  template <class Read>
  Result<PasteboardOutput> read_when_ready(Read read) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      Result<PasteboardOutput> out = read();
      // A success of false is asked again; an error is returned at once, and so is the latest
      // answer when the minute is over.
      if (!out.ok() || out->success || std::chrono::steady_clock::now() > deadline) return out;
    }
  }

  corvane::testing::TempDir dir_;
  std::optional<corvane::testing::ChildProcess> xvfb_;
  // The xclip process that serves the clipboard; the content is gone when it ends.
  std::optional<corvane::testing::ChildProcess> owner_;
  std::string display_;
  std::optional<std::string> saved_display_, saved_wayland_;
};

TEST_F(XvfbClipboard, FilesAndImagesThroughXclip) {
  auto source = system_pasteboard();
  copy("text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///tmp/c.pdf\r\n");
  auto files = read_when_ready([&] { return source->file_list(); });
  ASSERT_TRUE(files.ok()) << files.error().text();
  ASSERT_TRUE(files->success);
  EXPECT_EQ(nlohmann::json::parse(files->text), nlohmann::json::array({"/tmp/a b.txt", "/tmp/c.pdf"}));
  // The clipboard holds no image now.
  auto none = source->png_base64();
  // The read is made once, as read_when_ready would go on asking for a minute before it returned
  // the expected success of false.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->success);

  // The lengths are given because the bytes contain a NUL: built from the plain literal, the
  // second string would be empty.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01\xff rest", 8);
  copy("image/png", png);
  auto image = read_when_ready([&] { return source->png_base64(); });
  ASSERT_TRUE(image.ok()) << image.error().text();
  ASSERT_TRUE(image->success);
  EXPECT_EQ(image->text, base64_encode(std::string_view(png)));
  auto no_files = source->file_list();
  ASSERT_TRUE(no_files.ok());
  EXPECT_FALSE(no_files->success);
}

}  // namespace
}  // namespace corvane::platform
