/*
 * Reads the clipboard by running wl-paste or xclip and converting what it prints. A request picks
 * the tool, asks it which types are on offer, and fetches the content only if the wanted type is
 * among them. File lists become a JSON array of paths and images become base64. An unsuccessful
 * output means no usable content was obtained, while an Error is passed on from running the
 * process.
 */
#include "platform/pasteboard.h"

#include <cstdlib>
#include <utility>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/json.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

// A list cut off at this size is refused whole, not parsed up to the cut.
constexpr std::size_t kMaxUriListBytes = 1024 * 1024;

// A variable that is set but empty or blank counts as unset.
bool set_and_not_blank(std::optional<std::string_view> value) {
  if (!value) return false;
  return value->find_first_not_of(" \t\r\n") != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the sign. "%20" gives 2 * 16 + 0 = 32, a space, while "%zz" or a
    // trailing "%4" is copied unchanged. Decoding happens once, so "%2520" becomes "%20".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment passes the percent sign.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<ProcessResult> run_tool(const std::vector<std::string>& argv, std::size_t max_bytes) {
  ProcessOptions options;
  options.argv = argv;
  options.max_stdout = max_bytes;
  options.max_stderr = 64 * 1024;
  // The content comes from another program that may never answer, so the wait is bounded.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPasteboardTimeout);
  return run_process(options);
}

bool ran_well(const ProcessResult& run) {
  // Truncated output counts as failure even when the tool exits well, because part of a list or
  // image would pass for the whole.
  return run.success() && !run.timed_out && !run.stdout_truncated;
}

// Runs the reader for `target` when the clipboard offers it. An owner may answer any
// request with its one content whatever was asked for, so the offered types are looked
// at first. A reader that fails, is killed or says it has nothing is unsuccessful.
Result<PasteboardOutput> run_reader(ClipboardTool tool, std::string_view target,
                                    std::size_t max_bytes) {
  // Must return before any run, since this tool has an empty argument list.
  if (tool == ClipboardTool::kNone) return PasteboardOutput{};
  CV_ASSIGN_OR_RETURN(ProcessResult types, run_tool(clipboard_types_argv(tool), 64 * 1024));
  if (!ran_well(types) || !clipboard_offers(types.stdout_data, target)) return PasteboardOutput{};
  CV_ASSIGN_OR_RETURN(ProcessResult run, run_tool(clipboard_read_argv(tool, target), max_bytes));
  if (!ran_well(run)) return PasteboardOutput{};
  return PasteboardOutput{true, std::move(run.stdout_data)};
}

class ToolPasteboard final : public PasteboardSource {
 public:
  // `fixed` set: always that tool; else chosen from the environment at each call.
  explicit ToolPasteboard(std::optional<ClipboardTool> fixed) : fixed_(fixed) {}

  Result<PasteboardOutput> file_list() override {
    CV_ASSIGN_OR_RETURN(PasteboardOutput read, run_reader(tool(), "text/uri-list", kMaxUriListBytes));
    if (!read.success) return read;
    nlohmann::json paths = nlohmann::json::array();
    // A list with no usable file paths still succeeds, with an empty array.
    for (std::string& p : paths_from_uri_list(read.text)) paths.push_back(std::move(p));
    return PasteboardOutput{true, json::write_compact(paths)};
  }

  Result<PasteboardOutput> png_base64() override {
    // The cap is one byte above the image limit, so an image of exactly the limit stays below it.
    CV_ASSIGN_OR_RETURN(PasteboardOutput read,
                        run_reader(tool(), "image/png", kMaxPasteboardImageBytes + 1));
    if (!read.success) return read;
    return PasteboardOutput{true, base64_encode(std::string_view(read.text))};
  }

 private:
  // Evaluated once per request, so listing the types and reading the content use the same tool.
  // The views point into the environment and are used at once.
  ClipboardTool tool() const {
    if (fixed_) return *fixed_;
    auto env = [](const char* name) -> std::optional<std::string_view> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string_view(value);
    };
    return clipboard_tool_for(env("WAYLAND_DISPLAY"), env("DISPLAY"));
  }

  std::optional<ClipboardTool> fixed_;
};

}  // namespace

ClipboardTool clipboard_tool_for(std::optional<std::string_view> wayland_display,
                                 std::optional<std::string_view> x_display) {
  // Wayland wins when both are set, which is usual on Wayland desktops that also run X11 programs.
  if (set_and_not_blank(wayland_display)) return ClipboardTool::kWlPaste;
  if (set_and_not_blank(x_display)) return ClipboardTool::kXclip;
  return ClipboardTool::kNone;
}

std::vector<std::string> clipboard_read_argv(ClipboardTool tool, std::string_view target) {
  switch (tool) {
    case ClipboardTool::kWlPaste:
      // Without --no-newline the tool may append a newline that is not part of the content.
      return {"wl-paste", "--no-newline", "--type", std::string(target)};
    case ClipboardTool::kXclip:
      return {"xclip", "-selection", "clipboard", "-out", "-target", std::string(target)};
    case ClipboardTool::kNone:
      break;
  }
  return {};
}

std::vector<std::string> clipboard_types_argv(ClipboardTool tool) {
  switch (tool) {
    case ClipboardTool::kWlPaste:
      return {"wl-paste", "--list-types"};
    case ClipboardTool::kXclip:
      return {"xclip", "-selection", "clipboard", "-out", "-target", "TARGETS"};
    case ClipboardTool::kNone:
      break;
  }
  return {};
}

bool clipboard_offers(std::string_view listed, std::string_view target) {
  while (!listed.empty()) {
    const std::size_t end = listed.find('\n');
    std::string_view line = listed.substr(0, end);
    // A last line without a newline leaves the rest empty, which ends the loop after that line is
    // compared.
    listed = end == std::string_view::npos ? std::string_view() : listed.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    // The whole line must match, including case; "image/png" is not found in "image/png;x".
    if (line == target) return true;
  }
  return false;
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Lines starting with "#" are comments in the uri-list format.
    if (line.empty() || line.front() == '#') continue;
    if (!ascii::istarts_with(line, "file://")) continue;
    std::string_view rest = line.substr(7);
    // The authority ends at the first "/"; an empty one or "localhost" is this machine.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = rest.substr(0, slash);
    // Split before decoding, so an encoded slash in the host cannot move the boundary.
    const std::string path = percent_decode(rest.substr(slash));
    // A decoded NUL would cut the path short when it reaches the system.
    if (path.find('\0') != std::string::npos) continue;
    // The length check turns the prefix test into equality in any case, so "localhost2" is another
    // host.
    if (host.empty() || (host.size() == 9 && ascii::istarts_with(host, "localhost"))) {
      out.push_back(path);
    } else {
      out.push_back("//" + percent_decode(host) + path);
    }
  }
  return out;
}

std::unique_ptr<PasteboardSource> system_pasteboard() {
  // No fixed tool, so a display variable that changes later is picked up by the next request.
  return std::make_unique<ToolPasteboard>(std::nullopt);
}

std::unique_ptr<PasteboardSource> tool_pasteboard(ClipboardTool tool) {
  return std::make_unique<ToolPasteboard>(tool);
}

}  // namespace corvane::platform
