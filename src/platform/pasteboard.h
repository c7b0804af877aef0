// The desktop clipboard as the compose window's paste reads it: the files copied in a file
// manager and a copied image. A PasteboardSource answers each question the way a small
// reader program would: whether the reader ran to a successful end, and what it printed.
// File lists print as a JSON array of absolute paths; images as the standard Base64 text
// of PNG bytes, or the empty text when there is none.
//
// On Linux the system source reads the clipboard with `wl-paste` under Wayland
// (WAYLAND_DISPLAY set) or `xclip` under X11 (DISPLAY set), with fixed argument vectors
// and a 5 s time limit for each of its two runs (the offered types, then the content); with neither display it reports an unsuccessful read. Nothing is
// ever written to the clipboard. Sources are thread-safe; every call blocks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::platform {

struct PasteboardOutput {
  bool success = false;  // the reader ended normally; false: nothing usable (no display,
                         // no such content, a timeout)
  std::string text;      // what it printed
};

class PasteboardSource {
 public:
  virtual ~PasteboardSource() = default;
  // The copied files as a JSON array of path texts. Error: the reader cannot be started
  // (the system's text).
  [[nodiscard]] virtual Result<PasteboardOutput> file_list() = 0;
  // The copied image as Base64 PNG text (empty when there is none). Error as above.
  [[nodiscard]] virtual Result<PasteboardOutput> png_base64() = 0;
};

// The time a clipboard reader may take before it is killed.
inline constexpr std::chrono::seconds kPasteboardTimeout{5};
// Image bytes beyond this are not read; such an image counts as none.
inline constexpr std::size_t kMaxPasteboardImageBytes = 15728640;

enum class ClipboardTool { kNone, kWlPaste, kXclip };

// The tool for an environment: Wayland first, then X11; a blank variable counts as unset.
ClipboardTool clipboard_tool_for(std::optional<std::string_view> wayland_display,
                                 std::optional<std::string_view> x_display);

// The argument vectors that list the clipboard's offered types, one a line, and that read
// one of them ("text/uri-list", "image/png"). A target is read only when it is listed.
std::vector<std::string> clipboard_types_argv(ClipboardTool tool);
std::vector<std::string> clipboard_read_argv(ClipboardTool tool, std::string_view target);
// Whether the listed types (one a line) name `target` exactly.
bool clipboard_offers(std::string_view listed, std::string_view target);

// The local paths of a text/uri-list text: one URI a line (CR LF or LF), "#" lines skipped;
// "file:///p" and "file://localhost/p" give "/p", "file://host/p" gives "//host/p" (a
// network path); %XX escapes are decoded; other schemes are left out.
std::vector<std::string> paths_from_uri_list(std::string_view text);

// The source over the tool chosen from this process's environment at each call.
std::unique_ptr<PasteboardSource> system_pasteboard();

// The source over a given tool (tests run xclip against a display of their own).
std::unique_ptr<PasteboardSource> tool_pasteboard(ClipboardTool tool);

}  // namespace corvane::platform
