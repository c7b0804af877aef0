/*
 * Builds the compose and reader windows, decides which URLs they may navigate to, and turns
 * "mailto:" arguments into compose windows. A request passes the lock or label checks first, then
 * gets a fresh label, a page URL with encoded parameters and a title, and ends in build_window,
 * which registers the window's context and asks the shell to create it. The label ties these
 * together: the same string names the shell window and keys the WindowContexts entry that later
 * message checks look up. The text helpers above work on raw bytes and repair malformed UTF-8 only
 * once decoding is complete.
 */
#include "app/windows.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "app/window_policy.h"
#include "core/ascii.h"
#include "core/log.h"
#include "storage/ui_language.h"
#include "net/http/url.h"

namespace corvane::app {
namespace {

constexpr std::string_view kTitleSuffix = " - corvane Desktop";

// Gives -1 for anything but a hex digit, so callers must test both digits before combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal invalid prefix (at least 1), so each such prefix becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Allowed range of the second byte. The cases below narrow it: E0 and F0 raise the lower bound
  // to exclude overlong forms, ED lowers the upper one to exclude surrogates, and F4 lowers it to
  // stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards
    // can begin no sequence, so one byte is consumed.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the second byte passes and sets 2, then 41
    // fails: the caller replaces E2 82 with one U+FFFD and resumes at 41, which survives as "A".
    bad = k + 1;
  }
  return len;
}

// Copies valid sequences unchanged. Both branches advance by at least one byte, so the loop ends
// on any input. The output can outgrow the reservation, since one bad byte becomes three.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t len = utf8_sequence(s, i, bad);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// Unicode White_Space, for the title's blank test.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// True for empty text. Malformed UTF-8 counts as visible content, so such a title is kept rather
// than replaced by the default.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    std::size_t len = utf8_sequence(s, i, bad);
    if (len == 0) return false;
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    // Strips the marker bits and joins the payload bits; utf8_sequence has already proved that the
    // continuation bytes exist. E3 80 80 gives 3 << 12, or U+3000, the ideographic space.
    char32_t c = len == 1   ? b(i)
                 : len == 2 ? ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F)
                 : len == 3 ? ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)
                            : ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                                  ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

storage::DbState* db_of(const std::shared_ptr<AppState>& state) {
  return state ? state->db.get() : nullptr;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Scheme and host of an absolute URL, both lower-cased; the user-info is dropped so that
// "http://localhost@example.org" names example.org.
std::optional<UrlParts> split_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (char c : url.substr(0, colon)) {
    // A scheme starts with a letter; digits and "+", "-", "." are accepted only after it.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (!parts.scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    parts.scheme.push_back(ascii::lower(c));
  }
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no authority, so the host stays empty, as for "about:blank".
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // A bracketed IPv6 host contains colons of its own, so it is cut at the bracket instead of the
  // port colon: "[::1]:80" gives "[::1]".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  for (char c : host) parts.host.push_back(ascii::lower(c));
  return parts;
}

// Inserts the context under the label before the shell creates the window and takes it out again
// on failure, so a failed build leaves no entry behind. With no state there is no map, and only
// the window is created.
Result<std::string> build_window(App& app, const std::string& label, WindowContext context,
                                 shell::WindowSpec spec) {
  std::shared_ptr<AppState> state = app.try_state();
  if (state) state->window_contexts->insert(label, std::move(context));
  Status built = app.shell().create_window(spec);
  if (!built.ok()) {
    if (state) state->window_contexts->remove(label);
    return Error::message(built.error().text());
  }
  return label;
}

}  // namespace

std::string new_window_label(std::string_view prefix) {
  uuid_t id;
  uuid_generate_random(id);
  std::string label(prefix);
  // The two-digit padding keeps the length fixed: 16 bytes always give 32 digits, with 0x0a
  // written as "0a".
  for (unsigned char b : id) label += fmt::format("{:02x}", b);
  return label;
}

std::string encode_url_query_value(std::string_view text) {
  // Everything but the unreserved characters, as in any other URL component.
  return net::http::percent_encode_component(text);
}

std::string decode_mailto_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two more characters. A decoded byte is pushed directly, so "%2B" yields a
    // real plus while a bare "+" becomes a space: "a%20b+c%zz" decodes to "a b c%zz".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // Repair has to wait until all escapes are decoded, because one character may span several of
  // them: "%C3%A4" is a single letter.
  return utf8_lossy(bytes);
}

std::string compose_page(const ComposeArgs& args) {
  std::string query;
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    // Only absent values are skipped; a present but empty one is still written. Mode "new" with an
    // empty address gives "compose.html?mode=new&to=".
    if (!value) return;
    if (!query.empty()) query += '&';
    query += key;
    query += encode_url_query_value(*value);
  };
  add("accountId=", args.account_id);
  add("replyTo=", args.reply_to);
  add("mode=", args.mode);
  add("to=", args.to);
  add("subject=", args.subject);
  return query.empty() ? std::string("compose.html") : "compose.html?" + query;
}

// Only "draft" has its own title; replies and forwards share the one for a new message.
std::string compose_title(const std::optional<std::string>& mode, bool german) {
  if (mode && *mode == "draft") {
    return german ? "Entwurf bearbeiten - corvane Desktop" : "Edit Draft - corvane Desktop";
  }
  return german ? "Neue E-Mail - corvane Desktop" : "New Email - corvane Desktop";
}

std::string reader_page(std::string_view message_id) {
  return "reader.html?id=" + encode_url_query_value(message_id);
}

std::string reader_title(const std::optional<std::string>& title, bool german) {
  if (title && !is_blank(*title)) return *title + std::string(kTitleSuffix);
  return german ? "Nachricht - corvane Desktop" : "Message - corvane Desktop";
}

std::optional<MailtoTarget> parse_mailto_argument(std::string_view argument) {
  if (argument.size() < 7 || !ascii::iequals(argument.substr(0, 7), "mailto:")) {
    return std::nullopt;
  }
  std::string_view rest = argument.substr(7);
  MailtoTarget target;
  std::size_t question = rest.find('?');
  if (question == std::string_view::npos) {
    target.to = decode_mailto_component(rest);
    return target;
  }
  // The text is split at "?", "&" and "=" before anything is decoded, so an escaped separator
  // stays inside its value: "subject=A%26B" gives "A&B".
  target.to = decode_mailto_component(rest.substr(0, question));
  std::string_view query = rest.substr(question + 1);
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    // Other keys and pieces without "=" are ignored. When the subject is repeated, the last one
    // wins.
    if (eq != std::string_view::npos && ascii::iequals(piece.substr(0, eq), "subject")) {
      target.subject = decode_mailto_component(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return target;
}

// Refuses a URL that split_url cannot parse. Hosts are compared whole, so "localhost.example.org"
// fails, while the port is not compared and a local server may use any.
bool allow_internal_navigation(std::string_view url) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == shell::kAppScheme || parts->scheme == shell::kAssetScheme) return true;
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  std::string app_host = std::string(shell::kAppScheme) + ".localhost";
  return parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == app_host;
}

void show_main_window(App& app) {
  shell::Shell& shell = app.shell();
  if (!shell.window(kMainLabel)) return;
  // Each step is tried even when an earlier one failed.
  (void)shell.show_window(kMainLabel);
  (void)shell.unminimize_window(kMainLabel);
  (void)shell.focus_window(kMainLabel);
}

void close_secondary_windows(App& app) {
  for (const std::string& label : app.shell().window_labels()) {
    // The context entries are not touched here; they go when the windows are destroyed.
    if (label == kMainLabel) continue;
    Status closed = app.shell().close_window(label);
    if (!closed.ok()) spdlog::warn("closing window {} failed", label);
  }
}

// Tests the lock before creating anything. On refusal the main window is raised and the caller
// gets the locked message in the UI language.
Result<std::string> create_compose_window(App& app, const ComposeArgs& args) {
  std::shared_ptr<AppState> state = app.try_state();
  bool german = storage::app_ui_is_german(db_of(state));
  if (!state || state->db->locked.load()) {
    show_main_window(app);
    return Error::message(vault_locked_error().text(german));
  }
  std::string label = new_window_label(kComposePrefix);
  shell::WindowSpec spec;
  spec.label = label;
  spec.page = compose_page(args);
  spec.title = compose_title(args.mode, german);
  spec.inner_size = {kComposeWidth, kComposeHeight};
  spec.min_inner_size = {kSecondaryMinWidth, kSecondaryMinHeight};
  spec.navigation_handler = allow_internal_navigation;
  // The context records the message being answered, which is what lets check_window_message_access
  // admit this window to it later.
  return build_window(app, label, ComposeContext{args.reply_to}, std::move(spec));
}

void handle_second_instance(App& app, const std::vector<std::string>& args,
                            const std::string& /*cwd*/) {
  show_main_window(app);
  std::shared_ptr<AppState> state = app.try_state();
  // Before setup there is nothing to open the windows with; while locked only the main
  // window is raised.
  if (!state || state->db->locked.load()) return;
  // Starts at 1 because the first argument is conventionally the program itself. Arguments that
  // are not "mailto:" links are skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::optional<MailtoTarget> target = parse_mailto_argument(args[i]);
    if (!target) continue;
    ComposeArgs compose;
    compose.mode = "new";
    compose.to = std::move(target->to);
    compose.subject = std::move(target->subject);
    // The task owns its arguments but holds the app by reference, so the app must outlive it. The
    // store may lock before the task runs; create_compose_window tests that again.
    app.spawn("mailto-compose", [&app, compose = std::move(compose)] {
      Result<std::string> opened = create_compose_window(app, compose);
      if (!opened.ok()) spdlog::warn("mailto hand-over did not open a compose window");
    });
  }
}

Result<std::string> open_compose_window_for(App& app, AppState& state, std::string_view label,
                                            const ComposeArgs& args) {
  bool german = storage::is_german_ui(*state.db);
  if (is_compose_label(label)) {
    return Error::message(german ? "Verfassen-Fenster dürfen keine weiteren Verfassen-Fenster öffnen."
                                 : "Compose windows cannot open additional compose windows.");
  }
  if (is_reader_label(label)) {
    if (args.reply_to) {
      // Passes only when the calling reader window's own entry names this message, the entry
      // create_reader_window registered.
      CV_RETURN_IF_ERROR(check_window_message_access(label, *state.db, *state.window_contexts,
                                                     *args.reply_to));
    }
    static constexpr std::array<std::string_view, 5> kModes = {"new", "reply", "reply_all",
                                                               "forward", "draft"};
    // A missing mode is accepted; a present one must match the list exactly, including case.
    if (args.mode && std::find(kModes.begin(), kModes.end(), *args.mode) == kModes.end()) {
      return Error::message(german ? "Unzulässiger Verfassen-Modus aus Lese-Fenster."
                                   : "Invalid compose mode from reader window.");
    }
  }
  return create_compose_window(app, args);
}

// Registers the message id under the new label, which later ties the window's message access to
// this one message.
Result<std::string> create_reader_window(App& app, AppState& state, const std::string& message_id,
                                         const std::optional<std::string>& title) {
  bool german = storage::is_german_ui(*state.db);
  std::string label = new_window_label(kReaderPrefix);
  shell::WindowSpec spec;
  spec.label = label;
  spec.page = reader_page(message_id);
  spec.title = reader_title(title, german);
  spec.inner_size = {kReaderWidth, kReaderHeight};
  spec.min_inner_size = {kSecondaryMinWidth, kSecondaryMinHeight};
  spec.navigation_handler = allow_internal_navigation;
  return build_window(app, label, ReaderContext{message_id}, std::move(spec));
}

}  // namespace corvane::app
