// Compose and reader windows, the main window, and the "mailto:" hand-over of a second
// launch.
//
// Labels are "compose-" / "reader-" followed by the 32 lower-case hex digits of a fresh
// random UUID v4 and are never reused. A window's WindowContext is inserted before the
// window is built (so its first calls find it) and removed when the build fails or the
// window is destroyed.
//
// Thread-safety: all functions may be called from any thread; the map lock is held only
// for one insertion or removal, never across window creation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_state.h"
#include "core/result.h"

namespace corvane::app {

inline constexpr double kComposeWidth = 900, kComposeHeight = 720;
inline constexpr double kReaderWidth = 1040, kReaderHeight = 760;
inline constexpr double kSecondaryMinWidth = 620, kSecondaryMinHeight = 480;

struct ComposeArgs {
  std::optional<std::string> account_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> mode;
  std::optional<std::string> to;
  std::optional<std::string> subject;
};

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string encode_url_query_value(std::string_view text);
// Decodes "%XX" (either case) and "+" as a space; a "%" that starts no valid escape stays;
// invalid UTF-8 in the result becomes U+FFFD.
std::string decode_mailto_component(std::string_view text);

// "compose.html", or "compose.html?" with accountId, replyTo, mode, to, subject in that
// order, each present value encoded.
std::string compose_page(const ComposeArgs& args);
std::string compose_title(const std::optional<std::string>& mode, bool german);
std::string reader_page(std::string_view message_id);
std::string reader_title(const std::optional<std::string>& title, bool german);

// The address and subject of one "mailto:" argument (the part after the scheme).
struct MailtoTarget {
  std::string to;
  std::optional<std::string> subject;
  friend bool operator==(const MailtoTarget&, const MailtoTarget&) = default;
};
// Nothing when the argument does not begin with "mailto:" (ASCII case ignored).
std::optional<MailtoTarget> parse_mailto_argument(std::string_view argument);

// True for the shell's own pages and assets, and http(s) on the local hosts only.
bool allow_internal_navigation(std::string_view url);

// Shows, un-minimises and focuses the "main" window; failures are ignored.
void show_main_window(App& app);
// Closes every window but "main"; a failure to close one does not stop the others.
void close_secondary_windows(App& app);

// Opens a compose window; the new label, or a message text (locked, shell failure).
Result<std::string> create_compose_window(App& app, const ComposeArgs& args);

// The single-instance callback: raises the main window, then (unless locked or before
// setup) opens one compose window per "mailto:" argument after the first argument.
void handle_second_instance(App& app, const std::vector<std::string>& args,
                            const std::string& cwd);

// The compose window the calling window asked for: a compose window may open none; a
// reader window only for a reply to its own message and with a known mode. The new label,
// or the refusal in the UI language. REQUIRES: setup handed the state over.
Result<std::string> open_compose_window_for(App& app, AppState& state, std::string_view label,
                                            const ComposeArgs& args);

// Opens a reader window for the message; the new label, or a shell failure.
Result<std::string> create_reader_window(App& app, AppState& state, const std::string& message_id,
                                         const std::optional<std::string>& title);

// A fresh label: prefix + 32 lower-case hex digits of a random UUID v4.
std::string new_window_label(std::string_view prefix);

}  // namespace corvane::app
