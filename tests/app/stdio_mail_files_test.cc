// Mail files through the program's line transport, answered like a user at the dialogs:
// a 1,000-message mailbox in LF and CR LF form, an .eml, a cancelled dialog, and an
// exported message that Python's email package reads and that imports into another
// account as the same message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

fs::path db_file(const corvane::testing::TempDir& home) {
  return home / ".local/share/de.corvane.corvane-desktop/corvane-desktop.db";
}

void prepare_store(const corvane::testing::TempDir& home) {
  {
    Program first(home.path(), {"--stdio"});
    ASSERT_EQ(first.next_line()["shell"], "window-opened");
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
  }
  auto conn = storage::open_plain_database(db_file(home));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                         "('a1', 'imap_smtp', 'One', 'one@example.org', '#111111'), "
                         "('a2', 'imap_smtp', 'Two', 'two@example.org', '#222222')")
                  .ok());
}

// Rows of one query, every column as text joined by "|".
std::vector<std::string> query(const corvane::testing::TempDir& home, const std::string& sql) {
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
  program.send({{"id", id}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}});
  json line = program.next_line();
  if (!line.contains("dialog")) return line;
  seen->push_back(line);
  program.send({{"dialogAnswer", line["dialog"]}, {"paths", std::move(paths)}});
  return program.answer(id, seen);
}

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
    out += "From sender" + n + "@example.org Wed Jan  1 12:00:00 2025" + eol;
    out += "From: Sender " + n + " <s" + n + "@example.org>" + eol + "To: one@example.org" + eol;
    out += "Subject: Box " + n + eol + "Message-ID: <box-" + n + "@example.org>" + eol;
    out += "Date: Wed, 01 Jan 2025 12:00:00 +0000" + eol + eol;
    out += "Hello " + n + "," + eol + eol + "From here on we talk business." + eol;
    out += "quoted:" + eol + "From someone Tue Jan  2 10:00:00 2025 wrote" + eol;
    out += ">From the archive" + eol + eol;
    // An empty line before the next separator, as mailbox writers put it.
    out += (i + 1 == count) ? "Last line" : "Bye" + eol + eol;
  }
  return out;
}

TEST(StdioMailFiles, MailboxesEmlAndCancel) {
  corvane::testing::TempDir home;
  prepare_store(home);
  const fs::path lf = home / "lf.mbox";
  const fs::path crlf = home / "crlf.MBOX";
  const fs::path eml = home / "single.eml";
  std::ofstream(lf, std::ios::binary) << mailbox(1000, "\n");
  std::ofstream(crlf, std::ios::binary) << mailbox(1000, "\r\n");
  std::ofstream(eml, std::ios::binary) << "From: a@example.org\r\nTo: b@example.org\r\nSubject: Single\r\n\r\nOne.\r\n";
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    std::vector<json> seen;
    json cancelled = call_with_dialog(program, 1, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a1"}},
                                      nullptr, &seen);
    EXPECT_EQ(cancelled, json::parse(R"({"id":1,"ok":null})"));
    ASSERT_FALSE(seen.empty());
    // The stored language starts as German.
    EXPECT_EQ(seen[0]["title"], "EML oder MBOX importieren") << seen[0].dump();
    EXPECT_FALSE(has_event(seen, "mail:updated"));

    int id = 2;
    for (const fs::path& box : {lf, crlf}) {
      SCOPED_TRACE(box.filename().string());
      seen.clear();
      json imported = call_with_dialog(program, id++, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a1"}},
                                       json::array({box.string()}), &seen);
      EXPECT_EQ(imported["ok"], 1000) << imported.dump();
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
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM messages WHERE account_id = 'a1'"), std::vector<std::string>{"2000"});
  EXPECT_EQ(query(home, "SELECT COUNT(*) FROM messages WHERE account_id = 'a2'"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(home, "SELECT COUNT(DISTINCT message_id_header) FROM messages WHERE account_id = 'a1'"),
            std::vector<std::string>{"1000"});
  EXPECT_EQ(query(home, "SELECT name FROM folders WHERE remote_id = 'local-imported' ORDER BY account_id"),
            (std::vector<std::string>{"Importiert", "Importiert"}));
  // Both line-end forms store the same bodies.
  const std::string want_body =
      "Hello 7,\n\nFrom here on we talk business.\nquoted:\nFrom someone Tue Jan  2 10:00:00 2025 "
      "wrote\nFrom the archive\n\nBye";
  auto without_cr = [](std::string s) {
    std::erase(s, '\r');
    return s;
  };
  auto bodies = query(home, "SELECT DISTINCT b.text_body FROM messages m JOIN message_bodies b ON "
                            "b.message_id = m.id WHERE m.subject = 'Box 7'");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(without_cr(bodies[0]).starts_with(want_body)) << bodies[0];
  auto last = query(home, "SELECT DISTINCT b.text_body FROM messages m JOIN message_bodies b ON "
                          "b.message_id = m.id WHERE m.subject = 'Box 999'");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("Last line"), std::string::npos);
}

TEST(StdioMailFiles, ExportedMessageReimportsAsTheSameMessage) {
  corvane::testing::TempDir home;
  prepare_store(home);
  const fs::path source = home / "source.eml";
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
    const std::string id = query(home, "SELECT id FROM messages WHERE account_id = 'a1'").at(0);
    seen.clear();
    json cancelled = call_with_dialog(program, 2, "main", "pick_and_export_eml", {{"messageId", id}}, nullptr, &seen);
    EXPECT_EQ(cancelled["ok"], nullptr) << cancelled.dump();
    EXPECT_FALSE(fs::exists(exported));
    json saved = call_with_dialog(program, 3, "main", "pick_and_export_eml",
                                  {{"messageId", id}, {"suggestedName", "Grüße.eml"}},
                                  json::array({exported.string()}), &seen);
    EXPECT_EQ(saved["ok"], "exported.eml") << saved.dump();
    EXPECT_EQ(seen.back()["suggestedName"], "Grüße.eml") << seen.back().dump();
    json again = call_with_dialog(program, 4, "main", "pick_and_import_eml_or_mbox", {{"accountId", "a2"}},
                                  json::array({exported.string()}), &seen);
    ASSERT_EQ(again["ok"], 1) << again.dump();
  }
  const std::string columns =
      "SELECT subject, from_name, from_addr, to_addrs, cc_addrs, received_at_utc, message_id_header, "
      "has_attachments FROM messages WHERE account_id = ";
  const auto first = query(home, columns + "'a1'");
  const auto second = query(home, columns + "'a2'");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            "Grüße|Anna Example|anna@example.org|Bob <bob@example.org>|carol@example.org|"
            "2025-03-04T04:06:07+00:00|<round-trip-1@example.org>|1");
  EXPECT_EQ(second, first);
  const std::string attachment =
      "SELECT a.file_name, a.size_bytes, hex(ifnull(a.content, '')), a.blob_path <> '' FROM attachments a "
      "JOIN messages m ON m.id = a.message_id WHERE m.account_id = ";
  const auto bytes_first = query(home, attachment + "'a1'");
  ASSERT_EQ(bytes_first.size(), 1u);
  EXPECT_TRUE(bytes_first[0].starts_with("data.bin|12|")) << bytes_first[0];
  // The blob files hold the bytes: compare them through the files' contents.
  auto blob = [&](const std::string& account) {
    const auto path = query(home, "SELECT a.blob_path FROM attachments a JOIN messages m ON m.id = a.message_id "
                                  "WHERE m.account_id = '" + account + "'");
    std::ifstream in(home / ".local/share/de.corvane.corvane-desktop/blobs" / path.at(0), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(blob("a1"), std::string("\x00\x01\x02\x03\xff binary", 12));
  EXPECT_EQ(blob("a2"), blob("a1"));

  // Python's email package reads the exported file as the same message.
  const fs::path out = home / "py.json";
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tests/support/python_email_oracle.py '" + exported.string() + "' > '" +
                              out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const json py = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(py["subject"], "Grüße");
  EXPECT_EQ(py["from"], json::parse(R"([["Anna Example","anna@example.org"]])"));
  EXPECT_EQ(py["to"], json::parse(R"([["Bob","bob@example.org"]])"));
  EXPECT_EQ(py["cc"], json::parse(R"([["","carol@example.org"]])"));
  EXPECT_EQ(py["date"], "2025-03-04T04:06:07+00:00");
  EXPECT_EQ(py["messageId"], "<round-trip-1@example.org>");
  ASSERT_EQ(py["attachments"].size(), 1u) << py.dump();
  EXPECT_EQ(py["attachments"][0]["name"], "data.bin");
  EXPECT_EQ(py["attachments"][0]["size"], 12);
}

}  // namespace
}  // namespace corvane::app
