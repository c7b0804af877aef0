// Mail files through the program's line transport, answered like a user at the dialogs:
// a 1,000-message mailbox in LF and CR LF form, an .eml, a cancelled dialog, and an
// exported message that Python's email package reads and that imports into another
// account as the same message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

// The tests also read this file while the program is running, for instance to learn the id of a
// message just imported.
fs::path db_file(const corvane::testing::TempDir& home) {
  return home / ".local/share/de.corvane.corvane-desktop/corvane-desktop.db";
}

// Starts the program once for its tables, lets it go, and then adds the accounts the imports need
// as their target. Both are of the same kind here, so copies in a1 and a2 can be compared.
void prepare_store(const corvane::testing::TempDir& home) {
  {
    Program first(home.path(), {"--stdio"});
    ASSERT_EQ(first.next_line()["shell"], "window-opened");
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
  }
  // Opened after the block above, when the first program object is gone.
  auto conn = storage::open_plain_database(db_file(home));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                         "('a1', 'imap_smtp', 'One', 'one@example.org', '#111111'), "
                         "('a2', 'imap_smtp', 'Two', 'two@example.org', '#222222')")
                  .ok());
}

// Rows of one query, every column as text joined by "|".
std::vector<std::string> query(const corvane::testing::TempDir& home, const std::string& sql) {
  // A store that cannot be opened or a statement that cannot be prepared is recorded as a failure
  // and gives an empty list. Callers that need a row use at(0), which throws on an empty list
  // where [0] would read past its end.
  std::vector<std::string> out;
  auto conn = storage::open_plain_database(db_file(home));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return out;
  auto st = conn->prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return out;
  while (true) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    std::string line;
    // The number of columns comes from the statement itself, so one helper serves any SELECT. Two
    // columns "x" and "y" become "x|y".
    for (int i = 0; i < sqlite3_column_count(st->raw()); ++i) {
      if (i > 0) line += "|";
      line += std::string(st->column_text(i));
    }
    out.push_back(line);
  }
  return out;
}

// Sends the call, answers its dialog with `paths`, and returns the answer; the lines
// before it (the dialog, events) go to `seen`.
json call_with_dialog(Program& program, int id, const std::string& window, const std::string& cmd,
                      json args, json paths, std::vector<json>* seen) {
  // The window is a parameter because the program decides by window which commands it accepts.
  program.send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}});
  json line = program.next_line();
  // Without a dialog the line is already the answer, and `seen` stays as it was.
  if (!line.contains("dialog")) return line;
  // Lines are added to `seen` and never removed here; a caller that looks at one call alone has to
  // clear it first.
  seen->push_back(line);
  program.send({{"dialogAnswer", line["dialog"]}, {"paths", std::move(paths)}});
  return program.answer(id, seen);
}

// Looks at the name alone, whatever the payload. Lines that are not events, such as dialogs, fall
// back to "" and do not match.
bool has_event(const std::vector<json>& lines, const std::string& name) {
  for (const json& l : lines) {
    if (l.value("event", "") == name) return true;
  }
  return false;
}

// A mailbox of `count` messages whose bodies carry the lines that look like separators
// but are none: "From " after an empty line without a time, "From " with a date but not
// after an empty line, and ">From " quoting; the last message has no final line end.
std::string mailbox(int count, const std::string& eol) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // The true separator: it stands at the start of the file or after an empty line, and ends in a
    // date with a time.
    out += "From sender" + n + "@example.org Wed Jan  1 12:00:00 2025" + eol;
    out += "From: Sender " + n + " <s" + n + "@example.org>" + eol + "To: one@example.org" + eol;
    // The number makes subject and Message-ID unique within one mailbox, while both line-end forms
    // carry the same 1000 ids.
    out += "Subject: Box " + n + eol + "Message-ID: <box-" + n + "@example.org>" + eol;
    out += "Date: Wed, 01 Jan 2025 12:00:00 +0000" + eol + eol;
    // This "From " line does follow an empty line; what it lacks is the date.
    out += "Hello " + n + "," + eol + eol + "From here on we talk business." + eol;
    // Here the date is present, but the line before is "quoted:" and not empty.
    out += "quoted:" + eol + "From someone Tue Jan  2 10:00:00 2025 wrote" + eol;
    // The import takes the ">" off this line, so the stored body reads "From the archive".
    out += ">From the archive" + eol + eol;
    // An empty line before the next separator, as mailbox writers put it.
    out += (i + 1 == count) ? "Last line" : "Bye" + eol + eol;
  }
  return out;
}

// Imports the mailbox in both forms into a1 and one .eml into a2, with a cancelled dialog before
// and a refused window after, then checks the store once the program is gone.
TEST(StdioMailFiles, MailboxesEmlAndCancel) {
  corvane::testing::TempDir home;
  prepare_store(home);
  const fs::path lf = home / "lf.mbox";
  // The ending in capitals checks that its case does not decide how the file is read.
  const fs::path crlf = home / "crlf.MBOX";
  const fs::path eml = home / "single.eml";
  // Binary mode keeps the line ends as written. The stream is a temporary and closes at the end of
  // the statement, so the file is complete before the program reads it.
  std::ofstream(lf, std::ios::binary) << mailbox(1000, "\n");
  std::ofstream(crlf, std::ios::binary) << mailbox(1000, "\r\n");
  // This message has neither a Date nor a Message-ID and still has to count as one.
  std::ofstream(eml, std::ios::binary) << "From: a@example.org\r\nTo: b@example.org\r\nSubject: Single\r\n\r\nOne.\r\n";
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    std::vector<json> seen;
    json cancelled = call_with_dialog(program, 1, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a1"}},
                                      nullptr, &seen);
    // The whole answer is compared, so cancelling gives null under "ok" and no further key.
    EXPECT_EQ(cancelled, json::parse(R"({"id":1,"ok":null})"));
    ASSERT_FALSE(seen.empty());
    // The stored language starts as German.
    EXPECT_EQ(seen[0]["title"], "EML oder MBOX importieren") << seen[0].dump();
    // Nothing was stored, so the frontend must not be told to reload.
    EXPECT_FALSE(has_event(seen, "mail:updated"));

    // Counted up by hand so that each request has an id of its own and its answer can be told
    // apart.
    int id = 2;
    for (const fs::path& box : {lf, crlf}) {
      SCOPED_TRACE(box.filename().string());
      seen.clear();
      json imported = call_with_dialog(program, id++, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a1"}},
                                       json::array({box.string()}), &seen);
      // If both kinds of false separator split a message, each would fall into three parts and the
      // answer would be 3000.
      EXPECT_EQ(imported["ok"], 1000) << imported.dump();
      // `seen` holds the lines before the answer, so the event has already been sent when the
      // count arrives.
      EXPECT_TRUE(has_event(seen, "mail:updated"));
    }
    seen.clear();
    json single = call_with_dialog(program, id++, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a2"}},
                                   json::array({eml.string()}), &seen);
    EXPECT_EQ(single["ok"], 1) << single.dump();
    // Only the main window may import.
    json refused = program.call(id++, "compose-0123456789abcdef0123456789abcdef", "pick_and_import_eml_or_mbox",
                                {{"accountId", "a1"}});
    EXPECT_EQ(refused["error"], "Unzulässiger Aufruf aus einem eingeschränkten Fenster.") << refused.dump();
  }
  // Two imports of 1000 are both kept: a repeated Message-ID does not merge messages. The 1000
  // distinct ids checked below show that these are pairs.
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM messages WHERE account_id = 'a1'"), std::vector<std::string>{"2000"});
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM messages WHERE account_id = 'a2'"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(home, "SELECT COUNT(DISTINCT message_id_header) FROM messages WHERE account_id = 'a1'"),
            std::vector<std::string>{"1000"});
  // One folder per account, although a1 had two imports; the second one used the folder of the
  // first.
  EXPECT_EQ(query(home, "SELECT name FROM folders WHERE remote_id = 'local-imported' ORDER BY account_id"),
            (std::vector<std::string>{"Importiert", "Importiert"}));
  // Both line-end forms store the same bodies.
  const std::string want_body =
      "Hello 7,\n\nFrom here on we talk business.\nquoted:\nFrom someone Tue Jan  2 10:00:00 2025 "
      "wrote\nFrom the archive\n\nBye";
  // Removes carriage returns before the comparison, so the expected text can be written with plain
  // line feeds.
  auto without_cr = [](std::string s) {
    std::erase(s, '\r');
    return s;
  };
  // The subject is matched in full, so 'Box 70' is not included. Two rows match, one from each
  // form, and DISTINCT leaves a single body just when they are equal to the byte.
  auto bodies = query(home, "SELECT DISTINCT b.text_body FROM messages m JOIN message_bodies b ON "
                            "b.message_id = m.id WHERE m.subject = 'Box 7'");
  ASSERT_EQ(bodies.size(), 1u);
  // Compares the start alone and leaves open which line ends follow "Bye".
  EXPECT_TRUE(without_cr(bodies[0]).starts_with(want_body)) << bodies[0];
  // The last message of a mailbox ends at the end of the file, without a line end or a following
  // separator, and must not lose its last line.
  auto last = query(home, "SELECT DISTINCT b.text_body FROM messages m JOIN message_bodies b ON "
                          "b.message_id = m.id WHERE m.subject = 'Box 999'");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("Last line"), std::string::npos);
}

// Binary mode keeps carriage returns. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answer without what tells one stored copy of a message from another: its id, its
// account and its folder.
json without_row_names(json summary) {
  // `summary` is a copy, so the caller's object stays whole. Erasing a key that is not there does
  // nothing, which lets the same list serve message details and search hits.
  for (const char* key : {"id", "accountId", "accountEmail", "accountColor", "folderId", "remoteUid"}) {
    summary.erase(key);
  }
  return summary;
}

// Plain-text messages keep no HTML copy of their text; every answer built from them is the
// one given when the copy was stored. Three imports of the same mailbox: as stored now, with
// the copy written into message_bodies as earlier versions stored it, and in the layout
// from before the bodies had a table of their own.
TEST(StdioMailFiles, PlainTextMessagesAnswerAsWhenTheirHtmlCopyWasStored) {
  // Account a1 keeps the rows as they were imported and is the reference; a2 and a3 are rewritten
  // by SQL into the two older layouts. A fresh program then answers for all three, and the answers
  // have to agree.
  corvane::testing::TempDir home;
  prepare_store(home);
  {
    auto conn = storage::open_plain_database(db_file(home));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                           "('a3', 'imap_smtp', 'Three', 'three@example.org', '#333333')")
                    .ok());
  }
  struct Body {
    const char* name;
    std::string headers;  // Content-Type and the like, each line ending in CR LF
    std::string body;
    bool plain;           // stored without its HTML copy
  };
  // The first three are plain text: one with characters that matter in HTML, one whose tag is mere
  // text because no Content-Type is given, and one with a soft line break. The other two bring
  // HTML of their own, which must stay. The word "Grüße" is in each of them, partly in encoded
  // form, for the search at the end.
  const std::vector<Body> bodies = {
      {"crlf text", "Content-Type: text/plain; charset=utf-8\r\n",
       "Grüße an <alle> & jeden,\r\n\r\nA > B, C < D.\r\n-- \r\nAnna\r\n", true},
      {"no content type", "", "Grüße ohne Kopfzeile\r\n<p>kein HTML</p>\r\n", true},
      {"quoted-printable", "Content-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n",
       "Gr=FC=DFe, eine lange Zeile mit weichem=\r\n Umbruch\r\n", true},
      {"alternative", "Content-Type: multipart/alternative; boundary=\"alt\"\r\n",
       "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGrüße als Text\r\n"
       "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Grüße als <b>HTML</b></p>\r\n--alt--\r\n",
       false},
      {"html only", "Content-Type: text/html; charset=utf-8\r\n", "<p>Grüße nur HTML</p>\r\n", false},
  };
  std::string box;
  // The number goes into the subject, the Message-ID and the seconds. The seconds are written as
  // "0" plus the number, which holds for up to ten bodies; the five here give 00 to 04.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string n = std::to_string(i);
    box += "From anna@example.org Wed Jan  1 12:00:00 2025\r\n";
    box += "From: Anna <anna@example.org>\r\nTo: one@example.org\r\nSubject: Kopie " + n + "\r\n";
    box += "Message-ID: <copy-" + n + "@example.org>\r\nDate: Wed, 01 Jan 2025 12:00:0" + n + " +0000\r\n";
    // The first bare line end closes the headers. The one after the body makes the empty line that
    // the next separator needs, and it becomes part of the stored body.
    box += "MIME-Version: 1.0\r\n" + bodies[i].headers + "\r\n" + bodies[i].body + "\r\n";
  }
  const fs::path source = home / "kopien.mbox";
  std::ofstream(source, std::ios::binary) << box;
  const std::vector<std::string> accounts = {"a1", "a2", "a3"};
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    std::vector<json> seen;
    int id = 1;
    // The same file goes into three accounts, so the copies differ just in the keys that
    // without_row_names takes out.
    for (const std::string& account : accounts) {
      json imported = call_with_dialog(program, id++, "main", "pick_and_import_eml_or_mbox",
                                       {{"accountId", account}}, json::array({source.string()}), &seen);
      ASSERT_EQ(imported["ok"], static_cast<int>(bodies.size())) << imported.dump();
    }
  }
  // The SQL text stops inside a string literal; the loop below adds the number, the rest of the id
  // and the closing quote.
  const std::string kind =
      "SELECT typeof(b.html_body) FROM messages m JOIN message_bodies b ON b.message_id = m.id "
      "WHERE m.account_id = 'a1' AND m.message_id_header = '<copy-";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].name);
    // The type of the column tells the two kinds apart: a blob where no HTML copy is kept, text
    // where the message brought its own HTML.
    EXPECT_EQ(query(home, kind + std::to_string(i) + "@example.org>'"),
              std::vector<std::string>{bodies[i].plain ? "blob" : "text"});
  }
  {
    // The copy as the parser made it: "\n" as "<br/>", "\r" dropped, "<" as "&lt;".
    const std::string copy =
        "'<html><body>' || replace(replace(replace(b.text_body, '<', '&lt;'), char(13), ''), "
        "char(10), '<br/>') || '</body></html>'";
    auto conn = storage::open_plain_database(db_file(home));
    ASSERT_TRUE(conn.ok());
    // The blob condition spares messages with their own HTML. In `copy` the innermost replace runs
    // first: "<" has to be escaped before "<br/>" is put in, or the new tags would be escaped as
    // well.
    ASSERT_TRUE(conn->exec("UPDATE message_bodies AS b SET html_body = " + copy +
                           " FROM messages m WHERE m.id = b.message_id AND m.account_id IN ('a2', 'a3') "
                           "AND typeof(b.html_body) = 'blob'")
                    .ok());
    // Has to run after the update above, to take the finished copy along, and before the delete
    // below, which removes its source.
    ASSERT_TRUE(conn->exec("UPDATE messages AS m SET text_body = b.text_body, html_body = b.html_body, "
                           "raw_headers = b.raw_headers, auth_badges_json = b.auth_badges_json "
                           "FROM message_bodies b WHERE b.message_id = m.id AND m.account_id = 'a3'")
                    .ok());
    ASSERT_TRUE(conn->exec("DELETE FROM message_bodies WHERE message_id IN "
                           "(SELECT id FROM messages WHERE account_id = 'a3')")
                    .ok());
  }
  // Nine plain-text rows were imported. Three in a2 now hold text, three in a3 are gone, and the
  // three of a1 remain.
  EXPECT_EQ(query(home, "SELECT count(*) FROM message_bodies WHERE typeof(html_body) = 'blob'"),
            std::vector<std::string>{"3"});

  // Started after the rewriting, so it meets the older layouts the way it would find them on disk.
  Program program(home.path(), {"--stdio"});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  int id = 10;
  std::vector<json> seen;
  // Every answer of one message, per account.
  std::map<std::string, std::vector<json>> answers;
  // Matches either the whole boundary parameter in a header or a bare boundary that starts with
  // "=-". Both become the same word, so exports can be compared as text.
  const std::regex boundary("=-[A-Za-z0-9+/=_-]{8,}|boundary=\"[^\"]+\"");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    for (const std::string& account : accounts) {
      // Account and Message-ID together name a single row, since the three copies share their
      // Message-IDs.
      const std::string message =
          query(home, "SELECT id FROM messages WHERE account_id = '" + account +
                          "' AND message_id_header = '<copy-" + std::to_string(i) + "@example.org>'")
              .at(0);
      json detail = program.call(id++, "main", "get_message_detail", {{"messageId", message}});
      ASSERT_TRUE(detail["ok"].is_object()) << detail.dump();
      // The summary is replaced in place; the rest of the detail is compared as it came.
      detail["ok"]["summary"] = without_row_names(detail["ok"]["summary"]);
      // Account and number make the name unique, such as a2-3.eml, so no export overwrites
      // another.
      const fs::path exported = home / (account + "-" + std::to_string(i) + ".eml");
      json saved = call_with_dialog(program, id++, "main", "pick_and_export_eml", {{"messageId", message}},
                                    json::array({exported.string()}), &seen);
      // The answer gives the file's name, without the folder.
      ASSERT_EQ(saved["ok"], exported.filename().string()) << saved.dump();
      // The MIME boundaries are drawn anew on every export.
      const std::string eml = std::regex_replace(read_file(exported), boundary, "BOUNDARY");
      // Pushed in the order of `accounts`, so entry 0 is a1 as stored now, 1 is a2 and 2 is a3.
      answers[bodies[i].name].push_back(json{{"detail", detail["ok"]}, {"eml", eml}});
    }
  }
  json found = program.call(id++, "main", "search_messages", {{"query", "Grüße"}});
  ASSERT_TRUE(found["ok"].is_array()) << found.dump();
  // Five bodies in three accounts make 15 hits, so the search also reaches the text in both older
  // layouts.
  EXPECT_EQ(found["ok"].size(), bodies.size() * accounts.size());
  for (const json& hit : found["ok"]) {
    // Hits share the map under their subject, such as "Kopie 0", next to the entries under the
    // body names. Their order does not matter, because the three have to be equal.
    answers[hit["subject"].get<std::string>()].push_back(without_row_names(hit));
  }
  for (const auto& [name, list] : answers) {
    SCOPED_TRACE(name);
    // Checked first because the lines below index up to 2. A hit found in two accounts alone would
    // stop here.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], list[0]);
    EXPECT_EQ(list[2], list[0]);
  }
  // The copy itself, as the reading pane gets it, and in the exported message.
  EXPECT_EQ(answers["crlf text"][0]["detail"]["htmlBody"],
            "<html><body>Grüße an &lt;alle> & jeden,<br/><br/>A > B, C &lt; D.<br/>-- <br/>Anna<br/><br/>"
            "</body></html>");
  // The exported message offers an HTML part although none was stored for it.
  EXPECT_NE(answers["crlf text"][0]["eml"].get<std::string>().find("multipart/alternative"), std::string::npos);
  // The line end before a MIME boundary belongs to the boundary, so this HTML ends without one.
  EXPECT_EQ(answers["alternative"][0]["detail"]["htmlBody"], "<p>Grüße als <b>HTML</b></p>");
}

// Takes one message through import, export and a second import, then compares the two stored
// copies with each other, with fixed values and with what Python reads from the exported file.
TEST(StdioMailFiles, ExportedMessageReimportsAsTheSameMessage) {
  corvane::testing::TempDir home;
  prepare_store(home);
  const fs::path source = home / "source.eml";
  // The message covers what an export could lose: an encoded subject, names with and without
  // quotes, a Cc without a name, a date with an offset and a binary attachment.
  std::ofstream(source, std::ios::binary)
      << "From: \"Anna Example\" <anna@example.org>\r\nTo: Bob <bob@example.org>\r\nCc: carol@example.org\r\n"
         "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\nDate: Tue, 04 Mar 2025 05:06:07 +0100\r\n"
         "Message-ID: <round-trip-1@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"xx\"\r\n\r\n--xx\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Body text.\r\n--xx\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "AAECA/8gYmluYXJ5\r\n--xx--\r\n";
  const fs::path exported = home / "exported.eml";
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    std::vector<json> seen;
    json imported = call_with_dialog(program, 1, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a1"}},
                                     json::array({source.string()}), &seen);
    ASSERT_EQ(imported["ok"], 1) << imported.dump();
    // a1 holds a single message at this point, so no further condition is needed to find its id.
    const std::string id = query(home, "SELECT id FROM messages WHERE account_id = 'a1'").at(0);
    seen.clear();
    json cancelled = call_with_dialog(program, 2, "main", "pick_and_export_eml", {{"messageId", id}}, nullptr, &seen);
    EXPECT_EQ(cancelled["ok"], nullptr) << cancelled.dump();
    // A cancelled save must not leave a file behind. The check has to stand before the real
    // export, which creates this very file.
    EXPECT_FALSE(fs::exists(exported));
    json saved = call_with_dialog(program, 3, "main", "pick_and_export_eml",
                                  {{"messageId", id}, {"suggestedName", "Grüße.eml"}},
                                  json::array({exported.string()}), &seen);
    // The suggested name is merely an offer in the dialog; the answer names the file that was
    // chosen.
    EXPECT_EQ(saved["ok"], "exported.eml") << saved.dump();
    // `seen` still holds the dialog of the cancelled export, so the latest line is the one to look
    // at.
    EXPECT_EQ(seen.back()["suggestedName"], "Grüße.eml") << seen.back().dump();
    json again = call_with_dialog(program, 4, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a2"}},
                                  json::array({exported.string()}), &seen);
    ASSERT_EQ(again["ok"], 1) << again.dump();
  }
  // Leaves out the id and the account, which have to differ between the two copies.
  const std::string columns =
      "SELECT subject, from_name, from_addr, to_addrs, cc_addrs, received_at_utc, message_id_header, "
      "has_attachments FROM messages WHERE account_id = ";
  const auto first = query(home, columns + "'a1'");
  const auto second = query(home, columns + "'a2'");
  ASSERT_EQ(first.size(), 1u);
  // 05:06:07 at +0100 is stored as 04:06:07 in UTC, and the encoded subject as readable text. The
  // final 1 is has_attachments.
  EXPECT_EQ(first[0],
            "Grüße|Anna Example|anna@example.org|Bob <bob@example.org>|carol@example.org|"
            "2025-03-04T04:06:07+00:00|<round-trip-1@example.org>|1");
  EXPECT_EQ(second, first);
  const std::string attachment =
      "SELECT a.file_name, a.size_bytes, hex(ifnull(a.content, '')), a.blob_path <> '' FROM attachments a "
      "JOIN messages m ON m.id = a.message_id WHERE m.account_id = ";
  const auto bytes_first = query(home, attachment + "'a1'");
  ASSERT_EQ(bytes_first.size(), 1u);
  // Checks name and size and leaves open what the remaining two columns hold.
  EXPECT_TRUE(bytes_first[0].starts_with("data.bin|12|")) << bytes_first[0];
  // The blob files hold the bytes: compare them through the files' contents.
  auto blob = [&](const std::string& account) {
    // The stored path is relative to the blobs folder in the program's data folder.
    const auto path = query(home, "SELECT a.blob_path FROM attachments a JOIN messages m ON m.id = a.message_id "
                                  "WHERE m.account_id = '" + account + "'");
    std::ifstream in(home / ".local/share/de.corvane.corvane-desktop/blobs" / path.at(0), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The length is given because the bytes start with a zero, at which a string made from the bare
  // literal would end. Five single bytes and the seven characters of " binary" make 12.
  EXPECT_EQ(blob("a1"), std::string("\x00\x01\x02\x03\xff binary", 12));
  EXPECT_EQ(blob("a2"), blob("a1"));

  // Python's email package reads the exported file as the same message.
  const fs::path out = home / "py.json";
  // The script prints its reading of the message, and the shell sends that to a file for the test
  // to parse. The quotes keep the two paths whole if the temporary folder contains a blank.
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tests/support/python_email_oracle.py '" + exported.string() + "' > '" +
                              out.string() + "'";
  // Has to be 0 before the output is parsed; a script that failed may have left the file empty or
  // cut short.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const json py = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(py["subject"], "Grüße");
  // Addresses come as pairs of name and address. In "cc" the name is empty because the source gave
  // none.
  EXPECT_EQ(py["from"], json::parse(R"([["Anna Example","anna@example.org"]])"));
  EXPECT_EQ(py["to"], json::parse(R"([["Bob","bob@example.org"]])"));
  EXPECT_EQ(py["cc"], json::parse(R"([["","carol@example.org"]])"));
  // The same instant as in the store, again in UTC.
  EXPECT_EQ(py["date"], "2025-03-04T04:06:07+00:00");
  EXPECT_EQ(py["messageId"], "<round-trip-1@example.org>");
  ASSERT_EQ(py["attachments"].size(), 1u) << py.dump();
  EXPECT_EQ(py["attachments"][0]["name"], "data.bin");
  EXPECT_EQ(py["attachments"][0]["size"], 12);
}

}  // namespace
}  // namespace corvane::app
