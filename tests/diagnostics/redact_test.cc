#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/unicode.h"

namespace corvane::diagnostics {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// Every row also checks that cleaning the cleaned text changes nothing: texts read back
// from files are cleaned again.
void run_table(const std::vector<Case>& cases, std::string_view home = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_sensitive_text(c.input, home), c.want);
    EXPECT_EQ(redact_sensitive_text(c.want, home), c.want) << "cleaned twice";
  }
}

TEST(RedactSensitiveText, UserNamesInPaths) {
  run_table({
      {"nul removed first", std::string("pass\0word=x", 11), "password=[REDACTED]"},
      {"windows path", "C:\\Users\\anna\\AppData\\x.log", "C:\\Users\\<USER>\\AppData\\x.log"},
      {"mac path", "at /Users/anna/Library/x.rs:3", "at /Users/<USER>/Library/x.rs:3"},
      {"linux path", "open /home/anna/.local/share/db", "open /home/<USER>/.local/share/db"},
      {"blank ends the name", "/home/anna maria/x", "/home/<USER> maria/x"},
      {"no-break space ends the name", "/home/anna\u00a0x", "/home/<USER>\u00a0x"},
      {"quote ends the name", "'/home/anna' \"/Users/bo\"", "'/home/<USER>' \"/Users/<USER>\""},
      {"marker at the end", "dir /home/", "dir /home/<USER>"},
      {"marker followed by separator", "/home//x", "/home/<USER>/x"},
      {"several markers", "/home/a/1 /home/b/2", "/home/<USER>/1 /home/<USER>/2"},
      {"markers are case-sensitive", "/HOME/anna /users/anna", "/HOME/anna /users/anna"},
      {"umlaut user", "/home/jürgen/x", "/home/<USER>/x"},
  });
}

TEST(RedactSensitiveText, HomeFolderOutsideHome) {
  run_table(
      {
          {"home replaced", "cannot open /srv/alice/data/x.db", "cannot open <HOME>/data/x.db"},
          {"whole word only", "/srv/alicex/y and /srv/alice", "/srv/alicex/y and <HOME>"},
      },
      "/srv/alice");
  // A home under /home/ is left to the user-name pass.
  run_table({{"under /home", "/home/bob/x", "/home/<USER>/x"}}, "/home/bob");
  run_table({{"root of the file system", "/x/y", "/x/y"}}, "/");
}

TEST(RedactSensitiveText, AuthorizationSchemes) {
  run_table({
      {"authorization line", "Authorization: Bearer abc.def-123", "Authorization: [REDACTED]"},
      {"scheme alone", "sent bearer abc123 to x", "sent bearer [REDACTED] to x"},
      {"basic keeps case", "BASIC dXNlcjpwdw==, next", "BASIC [REDACTED], next"},
      {"colon after the word", "bearer: x", "bearer: x"},
      {"word character after", "bearerx y", "bearerx y"},
      {"blanks to the end", "bearer   ", "bearer   "},
      {"blanks then terminator", "bearer  ;x", "bearer  ;x"},
      {"inside a word", "mybearer abc", "mybearer abc"},
  });
}

TEST(RedactSensitiveText, SensitiveKeys) {
  run_table({
      {"query value", "a?password=hunter2&next=1", "a?password=[REDACTED]&next=1"},
      {"empty before &", "password=&x", "password=[REDACTED]&x"},
      {"empty before comma", "password=,x", "password=[REDACTED],x"},
      {"separator at the end", "password=", "password="},
      {"line break after colon", "password:\nx", "password:\nx"},
      {"json member", R"({"access_token": "ab\"cd", "n": 1})",
       R"({"access_token": "[REDACTED]", "n": 1})"},
      {"single-quoted", "secret='x y'", "secret='[REDACTED]'"},
      {"unclosed quote", "token=\"abc", "token=\"[REDACTED]"},
      {"cookie pairs", "Cookie: a=1; b=2", "Cookie: [REDACTED]"},
      {"equals ends at blank", "passwd=abc def", "passwd=[REDACTED] def"},
      {"colon runs over blanks", "passwd: abc def", "passwd: [REDACTED]"},
      {"longer name after the key", "password_hint=abc", "password_hint=abc"},
      {"camel name after the key", "passwordHint=abc", "passwordHint=abc"},
      {"order: passphrase before pass", "passphrase=x", "passphrase=[REDACTED]"},
  });
}

// The key pass also catches keys that end an identifier, and the program's own argument
// names; these differ from a purely word-bounded match on purpose.
TEST(RedactSensitiveText, KeysThatEndAnIdentifier) {
  run_table({
      {"camel current", R"({"currentPassword":"s3cret"})", R"({"currentPassword":"[REDACTED]"})"},
      {"camel new", "newPassword=s3cret", "newPassword=[REDACTED]"},
      {"underscore", "client_secret=s3cret", "client_secret=[REDACTED]"},
      {"hyphen", "x-auth-token: s3cret", "x-auth-token: [REDACTED]"},
      {"id token", "id_token=s3cret", "id_token=[REDACTED]"},
      {"camel token", "accessToken=s3cret", "accessToken=[REDACTED]"},
      {"proxy authorization", "Proxy-Authorization: Basic s3cret",
       "Proxy-Authorization: [REDACTED]"},
      {"own argument names", R"({"p12Base64":"MII","privateKey":"k","armored":"-x-"})",
       R"({"p12Base64":"[REDACTED]","privateKey":"[REDACTED]","armored":"[REDACTED]"})"},
      {"not inside a lower-case word", "bypass=1 compass: n", "bypass=1 compass: n"},
  });
}

TEST(RedactSensitiveText, TokensBlocksAndUrls) {
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig";
  run_table({
      {"jwt after blank", "tok " + jwt + " end", "tok [REDACTED] end"},
      {"jwt after equals", "x=" + jwt, "x=[REDACTED]"},
      {"jwt without dot", "x " + std::string(30, 'e').replace(0, 3, "eyJ"),
       "x " + std::string(30, 'e').replace(0, 3, "eyJ")},
      {"jwt after word char", "a" + jwt, "a" + jwt},
      {"jwt of exactly 24 bytes at the end", "x eyJ12345678901234567.789", "x [REDACTED]"},
      {"prefixed token", "key mlsn.abcdef123 ok", "key [REDACTED] ok"},
      {"short prefixed token", "key mlsn.abc ok", "key mlsn.abc ok"},
      {"url user-info", "imaps://user:secret@mail.example.org:993/INBOX",
       "imaps://user:[REDACTED]@mail.example.org:993/INBOX"},
      {"url without password", "https://user@example.org/x", "https://user@example.org/x"},
      {"pem block", "before\n-----BEGIN PRIVATE KEY-----\nMIIE\nabc\n-----END PRIVATE KEY-----\nafter",
       "before\n[REDACTED]\nafter"},
      {"pgp block in json", R"({"k":"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxcA\n-----END PGP PRIVATE KEY BLOCK-----"})",
       R"({"k":"[REDACTED]"})"},
      {"unterminated block", "x -----BEGIN RSA PRIVATE KEY-----\nMIIE", "x [REDACTED]"},
      {"certificates stay", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----"},
  });
}

// Credentials in the forms they take in logs, headers, command lines, JSON and XML, and
// the prose around such words, which stays as it is.
TEST(RedactSensitiveText, HostileInputsAndProse) {
  run_table({
      // Passwords in URL user-info may hold RFC 3986's sub-delimiters.
      {"url password with &", "imaps://anna:pa&ss@mail.example.org/INBOX",
       "imaps://anna:[REDACTED]@mail.example.org/INBOX"},
      {"url password with ;", "smtp://anna:p;w@host:587", "smtp://anna:[REDACTED]@host:587"},
      {"url password with ,", "https://u:a,b@h.example/x", "https://u:[REDACTED]@h.example/x"},
      {"url password with )", "(see https://u:pw)x@h.example/)", "(see https://u:[REDACTED]@h.example/)"},
      {"url password with a raw @", "ftp://u:p@ss@h.example/x", "ftp://u:[REDACTED]@h.example/x"},
      // Every pair of a cookie line.
      {"cookie line", "Cookie: a=1; session=abc; theme=dark", "Cookie: [REDACTED]"},
      {"set-cookie line", "Set-Cookie: JSESSIONID=abc123; Path=/; HttpOnly\nnext",
       "Set-Cookie: [REDACTED]\nnext"},
      {"cookie line in json", R"({"headers":"Cookie: a=1; b=2","n":1})",
       R"({"headers":"Cookie: [REDACTED]","n":1})"},
      {"cookie after an escaped line break", R"({"h":"Host: x\nCookie: a=1; b=2\nAccept: y"})",
       R"({"h":"Host: x\nCookie: [REDACTED]\nAccept: y"})"},
      // Session ids and cloud keys.
      {"jsessionid in a path", "GET /app;jsessionid=ABC123DEF HTTP/1.1", "GET /app;jsessionid=[REDACTED] HTTP/1.1"},
      {"phpsessid", "PHPSESSID=abcdef0123 next", "PHPSESSID=[REDACTED] next"},
      {"aws secret", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
      // More key names.
      {"json pwd pw credential(s)", R"({"pwd":"x1","pw":"x2","credential":"x3","credentials":"x4"})",
       R"({"pwd":"[REDACTED]","pw":"[REDACTED]","credential":"[REDACTED]","credentials":"[REDACTED]"})"},
      {"german labels", "Passwort: geheim123\nKennwort=geheim", "Passwort: [REDACTED]\nKennwort=[REDACTED]"},
      // Command lines.
      {"flag and value", "run --password hunter5 --user bob", "run --password [REDACTED] --user bob"},
      {"flag with equals", "mbsync --pass=hunter5", "mbsync --pass=[REDACTED]"},
      {"flag at the start", "--token abc def", "--token [REDACTED] def"},
      // XML.
      {"xml element", "<password>hunter5</password>", "<password>[REDACTED]</password>"},
      {"xml element with a prefix", "<ns:Password>x y</ns:Password>", "<ns:Password>[REDACTED]</ns:Password>"},
      // Digest credentials, raw and inside JSON.
      {"digest authorization",
       R"(Authorization: Digest username="bob", realm="x", nonce="n", response="6629fae4")",
       "Authorization: [REDACTED]"},
      {"digest authorization in json",
       R"({"h":"Authorization: Digest username=\"bob\", response=\"66\"","n":1})",
       R"({"h":"Authorization: [REDACTED]","n":1})"},
      // JSON values that are objects or arrays.
      {"object value", R"({"token":{"value":"abc","exp":1},"n":2})", R"({"token":[REDACTED],"n":2})"},
      {"array value", R"({"credentials":["a","b"]})", R"({"credentials":[REDACTED]})"},
      {"unclosed object", R"({"secret":{"v":"abc)", R"({"secret":[REDACTED])"},
      // Providers' bare tokens.
      {"github token", "use ghp_1234567890abcdefghijABCDEFGHIJ now", "use [REDACTED] now"},
      {"github fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "[REDACTED]"},
      {"stripe key", "key sk_live_4eC39HqLyjWDarjtT1zdp7dc,", "key [REDACTED],"},
      {"slack token", "(xoxb-123456789012-abcdefABCDEF)", "([REDACTED])"},
      {"google api key", "AIzaSyA-1234567890abcdefghijklmnopqrs", "[REDACTED]"},
      {"short prefix run stays", "ghp_abc xoxb-1", "ghp_abc xoxb-1"},
      // Secrets in query strings.
      {"key in a query", "GET /x?key=AIzaXYZ&q=1", "GET /x?key=[REDACTED]&q=1"},
      {"sig in a query", "?sv=1&sig=abc%2Fdef&se=2024", "?sv=1&sig=[REDACTED]&se=2024"},
      {"signature", "signature=deadbeef", "signature=[REDACTED]"},
      {"amazon credential and signature",
       "X-Amz-Credential=AKIAEXAMPLE%2F20240101%2Fus-east-1&X-Amz-Signature=abcd1234",
       "X-Amz-Credential=[REDACTED]&X-Amz-Signature=[REDACTED]"},
      // Windows paths escaped inside JSON.
      {"escaped windows path", R"({"path":"C:\\Users\\anna\\AppData\\x.log"})",
       R"({"path":"C:\\Users\\<USER>\\AppData\\x.log"})"},
      // E-mail addresses.
      {"address in prose", "login failed for anna.berg@example.org at imap", "login failed for [REDACTED] at imap"},
      {"mailto address", "mailto:bob+x@mail.example.co.uk", "mailto:[REDACTED]"},
      {"address in angle brackets", R"({"from":"<anna@example.org>"})", R"({"from":"<[REDACTED]>"})"},

      // Prose around the same words stays.
      {"basic and bearer in prose", "Basic information about the bearer of bad news",
       "Basic information about the bearer of bad news"},
      {"basic before a hyphenated word", "the basic setup-guide", "the basic setup-guide"},
      {"route in a web address", "open https://app.example.org/home/dashboard",
       "open https://app.example.org/home/dashboard"},
      {"in-page route", "route #/home/dashboard", "route #/home/dashboard"},
      {"home below another folder", "/var/home/anna/x", "/var/home/<USER>/x"},
      {"file address", "file:///home/anna/x", "file:///home/<USER>/x"},
      {"key words without a value", "See the password policy and the token list.",
       "See the password policy and the token list."},
      {"query-only names with a colon", "key: value pairs, signature: valid",
       "key: value pairs, signature: valid"},
      {"german word without a value", "Kennwort vergessen?", "Kennwort vergessen?"},
      {"cookie word", "Cookie handling is off", "Cookie handling is off"},
      {"flag without a value", "--password --next", "--password --next"},
      {"version after an @", "installed npm@9.8.1 and core@1.2", "installed npm@9.8.1 and core@1.2"},
      {"blank before the next assignment", "passwd: abc token=xyz", "passwd: [REDACTED] token=[REDACTED]"},
  });
}

// Secrets placed in many shapes around random filler never survive, valid UTF-8 stays
// valid, and nothing throws.
TEST(RedactSensitiveText, NoSecretSurvivesAnyShape) {
  const std::vector<std::string> shapes = {
      "password=@S", "password: @S", "\"access_token\": \"@S\"", "Authorization: Bearer @S",
      "bearer @S", "Cookie: @S; x=1", "x-api-key=@S", "currentPassword=@S",
      "{\"newPassword\":\"@S\"}", "imap://u:@S@host/", "client_secret='@S'",
      "-----BEGIN EC PRIVATE KEY-----\n@S\n-----END EC PRIVATE KEY-----", "apikey:@S",
      "token=\"@S\"", "x-auth-token: @S", "privateKey=@S", "Cookie: x=1; s=@S",
      "<password>@S</password>", "Passwort: @S", "{\"token\":{\"v\":\"@S\"}}",
      "https://u:a&@S@h/", "AWS_SECRET_ACCESS_KEY=@S", "pwd=@S", "sig=@S",
      "Authorization: Digest response=\"@S\"",
  };
  const std::vector<std::string> fillers = {"", " ", "\n", "ä", "/home/x/", "\t", "…", "&", ";"};
  // Between two shapes something that ends a word, as in any real text.
  const std::vector<std::string> separators = {" ", "\n", "\t", "&", ";", ", ", "\r\n"};
  const std::string secret = "Zq9xSecretValue";
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int parts = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < parts; ++i) {
      if (i > 0) text += separators[rng() % separators.size()];
      text += fillers[rng() % fillers.size()];
      std::string shape = shapes[rng() % shapes.size()];
      shape.replace(shape.find("@S"), 2, secret);
      text += shape;
      text += fillers[rng() % fillers.size()];
    }
    std::string out;
    ASSERT_NO_THROW(out = redact_sensitive_text(text, "/srv/u"));
    ASSERT_EQ(out.find(secret), std::string::npos) << text << "\n=> " << out;
    ASSERT_TRUE(unicode::is_valid_utf8(out)) << text;
  }
  // Arbitrary bytes never throw.
  for (int round = 0; round < 500; ++round) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 256);
    ASSERT_NO_THROW((void)redact_sensitive_text(bytes, "/srv/u"));
  }
}

TEST(SanitizeReportField, OneCleanLine) {
  EXPECT_EQ(sanitize_report_field("  hello\tworld\r\n", 100), "hello world");
  EXPECT_EQ(sanitize_report_field("a\u0085b\x01" "c\x7f", 100), "abc");
  EXPECT_EQ(sanitize_report_field("\u00a0x\u3000", 100), "x");
  EXPECT_EQ(sanitize_report_field("äöüß", 2), "äö");
}

TEST(TruncateChars, CountsCharacters) {
  EXPECT_EQ(truncate_chars("äöü", 2), "äö");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("€x", 1), "€");
}

}  // namespace
}  // namespace corvane::diagnostics
