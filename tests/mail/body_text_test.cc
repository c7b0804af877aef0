/*
 * Checks the conversions between HTML and plain text for message bodies, the charset lookup in
 * meta tags and the snippet. Most tests walk a table of inputs with exact expected outputs, and
 * the row's name is traced so that a failure can be told apart. The test for text copied to HTML
 * goes further and compares the recogniser with the conversion itself, on hand-picked pairs and on
 * random texts. The tests share no state, so their order does not matter.
 */
#include "mail/body_text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::mail {
namespace {

// Shared by the tables whose functions take one string and return one; want is compared exactly,
// final line breaks included.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// A block's end gives one line break, and white space after it is dropped: <p>eins</p> zwei
// becomes eins, a break, zwei. A cell's end gives a space and a row's end a break. An unclosed
// head, style or script must not swallow the message, so it ends where body content starts.
TEST(BodyText, HtmlToText) {
  // Legacy names work without a semicolon and match by prefix, so &notit; is read as &not followed
  // by it;. Numbers 128 to 159 follow windows-1252, which makes &#128; the euro sign. Zero,
  // surrogates and 1114112, one past the last code point, become U+FFFD, while &#; has no digits
  // and stays as written.
  const std::vector<Case> cases = {
      {"whitespace runs", "<p>a \n\t b</p>", "a b\n"},
      {"br variants", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"head and style dropped", "<html><HEAD><title>T</title></head><style>x{}</style>ok",
       "ok"},
      {"comment", "a<!-- <p>hidden</p> -->b", "ab"},
      {"references", "&lt;&amp;&gt; &#65;&#x42; &unknown; &", "<&> AB &unknown; &"},
      {"unclosed tag", "text <b", "text"},
      {"no space after break", "<p>eins</p> zwei", "eins\nzwei"},
      {"lone less-than sign", "a < b, 3<4 und c", "a < b, 3<4 und c"},
      {"greater-than in a quoted attribute", "<a title=\"x > y\" href='>'>Link</a> da",
       "Link da"},
      {"block elements end lines", "<div>eins</div><div>zwei</div><h2>drei</h2>vier",
       "eins\nzwei\ndrei\nvier"},
      {"table cells and rows", "<table><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></table>",
       "a b\nc\n"},
      {"list items", "<ul><li>x</li><li>y</li></ul>z", "x\ny\nz"},
      {"inline elements glue nothing", "a<b>b</b><span>c</span>", "abc"},
      {"HTML5 names", "&frac12;&CounterClockwiseContourIntegral;&NotNestedGreaterGreater;",
       "\u00bd\u2233\u2aa2\u0338"},
      {"legacy names without semicolon", "&copy 2026 &amp &notit;", "\u00a9 2026 & \u00acit;"},
      {"no legacy form for newer names", "&hellip &hellip;", "&hellip \u2026"},
      {"numeric references in the C1 range", "&#128;&#x9F;&#150", "\u20ac\u0178\u2013"},
      {"invalid numeric references", "&#0;&#xD800;&#1114112;&#;", "\ufffd\ufffd\ufffd&#;"},
      {"unclosed head ends at body", "<html><head><title>T</title><body>Hallo", "Hallo"},
      {"unclosed head ends at body content", "<head><meta x><p>Hallo</p>", "Hallo\n"},
      {"text ends an unclosed head", "<head><title>T</title>\n Hallo", "Hallo"},
      {"unclosed style ends at body content", "<style>p{}<p>Hallo</p>", "Hallo\n"},
      {"unclosed script ends at body content", "<script>if (x<1) y();<div>Text</div>",
       "Text\n"},
      {"doctype and processing instruction", "<!DOCTYPE html><?xml x?>a", "a"},
      {"unclosed comment", "a<!-- b", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.input), c.want);
  }
}

// Only meta tags are searched: charset=latin1 in the paragraph of the last row is ignored and the
// result is empty. Names come back lower-cased.
TEST(BodyText, MetaCharset) {
  const std::vector<Case> cases = {
      {"charset attribute", "<html><head><META Charset=\"ISO-8859-2\"></head>", "iso-8859-2"},
      {"http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">",
       "koi8-r"},
      {"unquoted", "<meta charset=utf-8>", "utf-8"},
      {"none", "<meta name=\"x\" content=\"y\"><p>charset=latin1</p>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_meta_charset(c.input), c.want);
  }
}

// Just the less-than sign is escaped and a line break becomes <br/>; ampersand and greater-than
// pass unchanged, which the pairs in the next test depend on.
TEST(BodyText, TextToHtmlBody) {
  EXPECT_EQ(text_to_html_body("a < b & c > d\r\nzwei"),
            "<html><body>a &lt; b & c > d<br/>zwei</body></html>");
}

// The store keeps no HTML copy of a text body when the test says the HTML is that copy, so
// it must agree with the conversion on every pair, near misses included.
TEST(BodyText, TextAsHtmlBodyMatchesExactlyTheConversion) {
  struct Pair {
    const char* name;
    std::string text;
    std::string html;
    bool want;
  };
  // Rows follow from the conversion's few rules. The text &lt; is its own copy since ampersands
  // stay, but <> is not copied as &lt;&gt;, since the second bracket is never escaped. The NUL row
  // gives its length explicitly, as a plain literal would end at the NUL.
  const std::vector<Pair> pairs = {
      {"the copy", "a < b & c\r\nzwei", text_to_html_body("a < b & c\r\nzwei"), true},
      {"empty text", "", "<html><body></body></html>", true},
      {"no html", "a", "", false},
      {"only the frame's start", "", "<html><body>", false},
      {"frames overlapping", "", "<html><body></body></html>"
                                 "</body></html>", false},
      {"line break written as is", "a\nb", "<html><body>a\nb</body></html>", false},
      {"a br in the text", "a<br/>b", "<html><body>a<br/>b</body></html>", false},
      {"ampersands are not escaped", "&lt;", "<html><body>&lt;</body></html>", true},
      {"nor is the other angle bracket", "<>", "<html><body>&lt;&gt;</body></html>", false},
      {"carriage return kept", "a\rb", "<html><body>a\rb</body></html>", false},
      {"one character more", "ab", "<html><body>abc</body></html>", false},
      {"one character less", "abc", "<html><body>ab</body></html>", false},
      {"two text parts joined", "a\nb", text_to_html_body("a") + "\n" + text_to_html_body("b"),
       false},
      {"a real HTML part", "Hallo", "<p>Hallo</p>", false},
      {"NUL inside", std::string("a\0b", 3), text_to_html_body(std::string("a\0b", 3)), true},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(is_text_as_html_body(p.text, p.html), p.want);
  }
  // Short texts over the characters the conversion treats apart, against their own copy
  // and against the copy of a neighbour.
  std::mt19937 random(65);
  // Carriage return and line feed are separate entries, so pairs, lone ones and reversed ones all
  // can occur.
  const std::string alphabet = "a<\r\n>&/b";
  std::string previous;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // Lengths run from 0 to 6. The generator's seed is fixed, so a failing text comes up again on
    // the next run.
    for (int n = static_cast<int>(random() % 7); n > 0; --n) text += alphabet[random() % alphabet.size()];
    ASSERT_TRUE(is_text_as_html_body(text, text_to_html_body(text))) << text;
    // The expected value compares the two conversions and not the two texts, because what counts
    // is whether the HTML is the same. In the first round the neighbour is the empty text.
    ASSERT_EQ(is_text_as_html_body(text, text_to_html_body(previous)),
              text_to_html_body(text) == text_to_html_body(previous))
        << text << " / " << previous;
    previous = std::move(text);
  }
}

TEST(BodyText, Snippet) {
  std::string long_text(500, 'x');
  // In the last row replace(0, 0, ...) inserts, giving 201 characters in 202 bytes; the result
  // keeps 160 characters, which are 161 bytes.
  const std::vector<Case> cases = {
      {"whitespace joined", "  eins\n\tzwei\u00a0 drei  ", "eins zwei drei"},
      {"cut at 160 characters", long_text, std::string(160, 'x')},
      {"characters not bytes", std::string(200, 'x').replace(0, 0, "\u00e4"),
       "\u00e4" + std::string(159, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_snippet(c.input, ""), c.want);
  }
  // An empty text makes the snippet come from the HTML. This path is simpler than html_to_text:
  // tags separate words, references stay undecoded and a stray greater-than sign is dropped.
  EXPECT_EQ(make_snippet("", "<p>Hallo</p><p>Welt &amp; mehr</p> a>b"),
            "Hallo Welt &amp; mehr ab");
}

}  // namespace
}  // namespace corvane::mail
