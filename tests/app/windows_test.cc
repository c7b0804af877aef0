/*
 * Checks how the application opens, titles, guards and closes its windows. The first tests feed
 * tables of input to pure text functions for encoding, mailto links, page addresses, titles and
 * navigation. The later ones send commands and events to an app on a headless shell, then read
 * back the shell's window records and the contexts stored per window label. The UI language cache
 * lives outside the fixture, so a test that fills it does so before opening windows and resets it
 * at its end.
 */
#include "app/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app_fixture.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

// Escaping works on bytes, not characters: "ü" is C3 BC in UTF-8 and becomes "%C3%BC", with
// upper-case digits. A space becomes "%20", not a plus. The percent sign is escaped too, so text
// that is already encoded gets encoded a second time.
TEST(QueryEncoding, KeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"space", "a b", "a%20b"},
      {"plus and slash", "a+b/c", "a%2Bb%2Fc"},
      {"at and ampersand", "x@y&z=1", "x%40y%26z%3D1"},
      {"multi-byte", "ü", "%C3%BC"},
      {"percent", "100%", "100%25"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_url_query_value(c.in), c.want);
  }
}

// Two kinds of bad input are treated differently. An incomplete or non-hex escape stays as literal
// text, while well-formed escapes whose bytes are not valid UTF-8 turn into U+FFFD, the bytes EF
// BF BD. The expected text for "a%FFb" is split into two literals because a C++ hex escape would
// otherwise take the following b as one more digit.
TEST(MailtoDecoding, EscapesPlusAndBrokenEscapes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plus and escape", "Hi+there%21", "Hi there!"},
      {"escaped at", "a%40b.example", "a@b.example"},
      {"lower-case hex", "%c3%bc", "ü"},
      {"percent near the end", "50%2", "50%2"},
      {"lone percent", "%", "%"},
      {"non-hex escape", "%zz1", "%zz1"},
      {"invalid utf-8", "a%FFb", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence", "%C3", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_mailto_component(c.in), c.want);
  }
}

// The scheme and the subject key ignore case, and the key must match in full, so "subjects" does
// not count. Address and subject are both decoded, which is why the plus in "a+b%40c" turns into a
// space.
TEST(MailtoArgument, AddressAndSubjectPieces) {
  struct Case {
    const char* name;
    std::string in;
    // There are two levels of absence. An empty outer optional says the argument is no mailto
    // link; a target with an empty subject says the link gave none. "mailto:" alone is still a
    // target, with an empty address.
    std::optional<MailtoTarget> want;
  } cases[] = {
      {"subject decoded", "mailto:a@b.example?Subject=Hi+there%21", MailtoTarget{"a@b.example", "Hi there!"}},
      {"capital scheme", "MAILTO:x@y", MailtoTarget{"x@y", std::nullopt}},
      {"plus in address", "mailto:a+b%40c", MailtoTarget{"a b@c", std::nullopt}},
      {"no subject piece", "mailto:a@b?cc=c@d&body=x", MailtoTarget{"a@b", std::nullopt}},
      {"longer key ignored", "mailto:a@b?subjects=x", MailtoTarget{"a@b", std::nullopt}},
      {"key without value", "mailto:a@b?subject", MailtoTarget{"a@b", std::nullopt}},
      {"last subject wins", "mailto:a@b?subject=one&SUBJECT=two", MailtoTarget{"a@b", "two"}},
      {"empty address", "mailto:", MailtoTarget{"", std::nullopt}},
      {"not mailto", "https://a", std::nullopt},
      {"too short", "mailto", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mailto_argument(c.in), c.want);
  }
}

TEST(ComposePage, QueryKeysInFixedOrderAndTitles) {
  // With no field set, the question mark is left out as well.
  EXPECT_EQ(compose_page({}), "compose.html");
  ComposeArgs all{"acc 1", "m/1", "reply", "a@b", "Re: x"};
  EXPECT_EQ(compose_page(all),
            "compose.html?accountId=acc%201&replyTo=m%2F1&mode=reply&to=a%40b&subject=Re%3A%20x");
  // An absent field drops its key together with its value, and the first field present takes the
  // question mark: here that is mode, since account and reply id are missing.
  ComposeArgs some{std::nullopt, std::nullopt, "new", "a@b.example", "Hi there!"};
  EXPECT_EQ(compose_page(some), "compose.html?mode=new&to=a%40b.example&subject=Hi%20there%21");

  struct Case {
    const char* name;
    // Only the exact text "draft" changes the title. Any other mode in the table, "Draft"
    // included, gets the same title as no mode.
    std::optional<std::string> mode;
    bool german;
    std::string want;
  } cases[] = {
      {"none de", std::nullopt, true, "Neue E-Mail - corvane Desktop"},
      {"none en", std::nullopt, false, "New Email - corvane Desktop"},
      {"reply", "reply", false, "New Email - corvane Desktop"},
      {"draft de", "draft", true, "Entwurf bearbeiten - corvane Desktop"},
      {"draft en", "draft", false, "Edit Draft - corvane Desktop"},
      {"Draft capital", "Draft", false, "New Email - corvane Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_title(c.mode, c.german), c.want);
  }
}

// The fallback title applies when nothing but white space is left, and the no-break space (C2 A0)
// counts as white space. A title with other characters is kept untrimmed, so "  Hi " ends up with
// two spaces before the dash.
TEST(ReaderPage, EncodedIdAndTitles) {
  EXPECT_EQ(reader_page("a+b/c"), "reader.html?id=a%2Bb%2Fc");
  struct Case {
    const char* name;
    std::optional<std::string> title;
    bool german;
    std::string want;
  } cases[] = {
      {"given", "Hello", true, "Hello - corvane Desktop"},
      {"blanks kept", "  Hi ", false, "  Hi  - corvane Desktop"},
      {"only blanks", " \t ", false, "Message - corvane Desktop"},
      {"no-break space only", "\xC2\xA0", true, "Nachricht - corvane Desktop"},
      {"absent", std::nullopt, true, "Nachricht - corvane Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_title(c.title, c.german), c.want);
  }
}

TEST(Navigation, OnlyApplicationPagesAndLocalHosts) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"corvane://localhost/compose.html", true},
      {"asset://localhost/x.png", true},
      {"http://localhost:1420/", true},
      {"https://127.0.0.1/x", true},
      {"http://corvane.localhost/index.html", true},
      {"HTTP://LOCALHOST/", true},
      {"https://example.org/", false},
      {"http://localhost@example.org/", false},
      {"http://localhost.example.org/", false},
      {"http://127.0.0.1.example.org/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allow_internal_navigation(c.url), c.want);
  }
}

std::vector<shell::WindowInfo> compose_windows(shell::HeadlessShell& shell) {
  std::vector<shell::WindowInfo> out;
  for (const std::string& label : shell.window_labels()) {
    // A search from position 0 backwards can match only at the start, so this is a prefix test.
    // The record is dereferenced unchecked, which relies on no window closing between the two
    // shell calls.
    if (label.rfind("compose-", 0) == 0) out.push_back(*shell.window(label));
  }
  return out;
}

TEST(SecondInstance, EveryMailtoArgumentOpensOneComposeWindow) {
  storage::cache_ui_language("en");
  // The fixture's argument is the locked state. It must be unlocked here, because a locked app
  // opens no compose window for a mailto argument.
  testing::AppFixture fx(false);
  // The first argument is the program's own path, even when it looks like a mailto.
  std::vector<std::string> args = {"mailto:first@x", "--flag",
                                   "mailto:a@b.example?subject=Hi%20there",
                                   "MAILTO:c+d%40e.example"};
  handle_second_instance(fx.app(), args, "/");
  // The windows open in detached tasks; wait for both through the shell's records.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Running out of time is not reported here; the loop just ends and the count check after it
  // fails.
  while (compose_windows(fx.shell()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  std::vector<shell::WindowInfo> windows = compose_windows(fx.shell());
  ASSERT_EQ(windows.size(), 2u);
  // The detached tasks may finish in either order, so the addresses are compared as a set.
  std::set<std::string> urls;
  for (const auto& w : windows) {
    urls.insert(w.url);
    EXPECT_EQ(w.title, "New Email - corvane Desktop");
    EXPECT_EQ(w.inner_size, (shell::LogicalSize{900, 720}));
    EXPECT_EQ(w.min_inner_size, (shell::LogicalSize{620, 480}));
    // "compose-" has 8 characters, and the part that tells the windows apart has 32.
    EXPECT_EQ(w.label.size(), 8u + 32u);
    auto ctx = fx.state().window_contexts->find(w.label);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(*ctx, WindowContext(ComposeContext{}));
  }
  EXPECT_EQ(urls, (std::set<std::string>{
                      "corvane://localhost/compose.html?mode=new&to=a%40b.example&subject=Hi%20there",
                      "corvane://localhost/compose.html?mode=new&to=c%20d%40e.example"}));
  storage::reset_ui_language_cache_for_testing();
}

TEST(SecondInstance, LockedOnlyRaisesTheMainWindow) {
  testing::AppFixture fx(true);
  // Hidden first, so the visibility check can pass only if the handler shows the window again.
  ASSERT_TRUE(fx.shell().hide_window("main").ok());
  handle_second_instance(fx.app(), {"corvane-desktop", "mailto:a@b"}, "/");
  EXPECT_TRUE(fx.shell().window("main")->visible);
  EXPECT_TRUE(fx.shell().window("main")->focused);
  EXPECT_EQ(fx.shell().window_labels().size(), 1u);
}

TEST(ReaderWindow, ContextLivesUntilTheWindowIsDestroyed) {
  storage::cache_ui_language("de");
  testing::AppFixture fx(false);
  // The first argument is the label of the calling window. The title is a single blank, so the
  // German fallback title is expected below.
  CommandAnswer opened = fx.call("main", "open_reader_window", {{"messageId", "m+1"}, {"title", " "}});
  ASSERT_TRUE(opened.ok) << opened.error;
  // The command answers with the new label, which is the key for both the shell's record and the
  // stored context.
  std::string label = opened.value.get<std::string>();
  ASSERT_EQ(label.rfind("reader-", 0), 0u);
  auto window = fx.shell().window(label);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->url, "corvane://localhost/reader.html?id=m%2B1");
  EXPECT_EQ(window->title, "Nachricht - corvane Desktop");
  EXPECT_EQ(window->inner_size, (shell::LogicalSize{1040, 760}));
  // The context holds the raw id, while the page address carries it encoded as "m%2B1".
  EXPECT_EQ(fx.state().window_contexts->find(label), WindowContext(ReaderContext{"m+1"}));

  // A reader may reply to its own message only, and only with a known mode.
  CommandAnswer other = fx.call(label, "open_compose_window", {{"replyToMessageId", "m2"}});
  EXPECT_EQ(other.error, "Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.");
  // No message id is given, so the mode alone causes this refusal.
  CommandAnswer bad_mode = fx.call(label, "open_compose_window", {{"mode", "Draft"}});
  EXPECT_EQ(bad_mode.error, "Unzulässiger Verfassen-Modus aus Lese-Fenster.");
  CommandAnswer reply = fx.call(label, "open_compose_window",
                                {{"replyToMessageId", "m+1"}, {"mode", "reply"}});
  EXPECT_TRUE(reply.ok) << reply.error;

  shell::WindowEvent destroyed{shell::WindowEventKind::kDestroyed};
  // The event is delivered by hand, using the record read earlier.
  handle_window_event(fx.app(), *window, destroyed);
  EXPECT_FALSE(fx.state().window_contexts->find(label).has_value());
  storage::reset_ui_language_cache_for_testing();
}

TEST(MainWindowClose, HiddenOnlyWhenUnlockedWithMinimizeToTray) {
  struct Case {
    const char* name;
    bool locked;
    bool minimize;
    bool want_prevented;
  } cases[] = {
      {"unlocked, minimize to tray", false, true, true},
      {"unlocked, no minimize", false, false, false},
      {"locked, minimize to tray", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AppFixture fx(c.locked);
    fx.state().db->minimize_to_tray = c.minimize;
    shell::WindowEvent close{shell::WindowEventKind::kCloseRequested};
    // The handler answers through the event itself, by setting prevent_close.
    handle_window_event(fx.app(), *fx.shell().window("main"), close);
    EXPECT_EQ(close.prevent_close, c.want_prevented);
    // A prevented close hides the window instead; otherwise the handler leaves it visible.
    EXPECT_EQ(fx.shell().window("main")->visible, !c.want_prevented);
  }
}

// The app is built directly on a shell, without the fixture's setup, so the handler has to manage
// without the prepared state.
TEST(MainWindowClose, BeforeSetupTheCloseProceeds) {
  shell::HeadlessShell headless;
  App app(headless, "x", default_spawner());
  shell::WindowInfo main;
  main.label = "main";
  shell::WindowEvent close{shell::WindowEventKind::kCloseRequested};
  handle_window_event(app, main, close);
  EXPECT_FALSE(close.prevent_close);
}

TEST(Reopen, BringsTheHiddenMainWindowBack) {
  testing::AppFixture fx(false);
  ASSERT_TRUE(fx.shell().hide_window("main").ok());
  handle_run_event(fx.app(), shell::RunEvent{shell::RunEventKind::kReopen, false});
  EXPECT_TRUE(fx.shell().window("main")->visible);
}

}  // namespace
}  // namespace corvane::app
