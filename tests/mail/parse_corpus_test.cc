// A second reading of every .eml fixture in the repository, and of generated messages, by
// Python's email package (policy default): both readers must agree on what a user sees
// (subject, sender, recipients, date, attachment names and sizes), except for the reviewed
// differences listed below, where we read real mail differently on purpose.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.h"
#include "mail/parse.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One accepted mismatch, looked up by file name and field together. A file that differs in two
// fields needs two entries, as sender_without_brackets.eml has.
struct Difference {
  std::string file;   // file name without folder
  std::string field;  // "subject", "from", "to", "date", "attachments"
  std::string reason;
};

// Reviewed: each entry is a place where Python's reading is not what a user should see.
const std::vector<Difference> kDifferences = {
    {"encoded_words_padded.eml", "from",
     "white space between adjacent encoded words is dropped (RFC 2047 6.2); Python keeps it"},
    {"latin1_as_windows1252.eml", "subject",
     "ISO-8859-1 is read as windows-1252 (curly quotes, euro); Python gives C1 controls"},
    {"ascii_as_windows1252.eml", "subject",
     "US-ASCII with 8-bit bytes is read as windows-1252, as real senders mean it; Python: U+FFFD"},
    {"date_comment_in_time.eml", "date",
     "comments inside the time of day are allowed by the obsolete syntax; Python gives up"},
    {"invalid_utf8_header_values.eml", "attachments",
     "RFC 2231 bytes that are not UTF-8 are read as windows-1252; Python writes U+FFFD"},
    {"sender_without_brackets.eml", "from",
     "\"Name addr@host\" is a name and an address; Python makes one quoted local part"},
    {"sender_without_brackets.eml", "to", "the same for the recipient \"Bert bert@example.com\""},
    {"nul_in_header.eml", "subject", "a NUL byte in a header becomes U+FFFD; Python keeps NUL"},
    {"group_to.eml", "from", "a sender in group form is the group's first address; Python has none"},
    {"windows1252.eml", "subject",
     "undeclared 8-bit header bytes that are not UTF-8 are windows-1252; Python writes U+FFFD"},
};

// Binary mode keeps CRLF and NUL bytes as they are on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Walks the whole source tree, so a new .eml file takes part without being registered anywhere.
std::vector<fs::path> repository_fixtures() {
  std::vector<fs::path> out;
  fs::path root(CORVANE_SOURCE_DIR);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().filename().string();
    if (it->is_directory() && (name.rfind("build", 0) == 0 || name == ".git" ||
                               name == "node_modules")) {
      // Must come before the loop's ++it, which would otherwise step into the folder. Build trees
      // may hold copies of fixtures, and such a copy would be read twice.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".eml") out.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the same order of files, and so of failures, on
  // every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Messages built from combinations of the forms real mail uses.
std::vector<fs::path> generated_messages(const fs::path& dir) {
  const std::vector<std::string> subjects = {
      "Plain subject",
      "=?UTF-8?B?R3LDvMOfZQ==?= aus =?UTF-8?Q?K=C3=B6ln?=",
      "=?ISO-8859-2?Q?=B3=F3d=BC?=",
      "=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=",
      "Re: [liste] =?utf-8?q?caf=C3=A9?= (2)",
      "A long subject that is folded\n onto a second line",
      "Gr\xc3\xbc\xc3\x9f" "e roh in UTF-8",
  };
  const std::vector<std::string> senders = {
      "Anna <anna@example.org>", "anna@example.org", "\"Beispiel, Anna\" <anna@example.org>",
      "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@example.org>", "Team: x@example.org, y@example.org;",
  };
  const std::vector<std::string> recipients = {
      "b@example.com", "Bert <b@example.com>, c@example.com",
      "\"Zeta, Z.\" <z@example.com>,\n d@example.com", "Leer:;",
  };
  const std::vector<std::string> dates = {
      "Mon, 4 May 2026 10:00:00 +0200", "4 May 2026 10:00 -0000", "Tue, 1 Jul 2003 10:52:37 +0200",
      "Sun, 20 Jul 1969 20:17:40 +0000", "Fri, 13 Feb 2009 23:31:30 +0000 (UTC)",
      "Wed, 31 Dec 1997 23:59:59 EST",
  };
  // The headers end with a newline and so does the body: the loop below adds just the blank line
  // between them, and the next delimiter starts on a line of its own.
  struct Attachment {
    std::string headers;
    std::string body;
  };
  const std::vector<std::vector<Attachment>> attachment_sets = {
      {},
      {{"Content-Type: application/pdf; name=\"Rechnung.pdf\"\nContent-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename=\"Rechnung.pdf\"\n",
        "JVBERi0xLjQKJcOkw7zDtsOfCjEgMCBvYmoKPDw+PgplbmRvYmoK\n"}},
      {{"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n"
        "Content-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20M%C3%A4rz.txt\n",
        "Zeile mit =C3=BC und einem langen Wort, das umgebrochen=\n wird.\n"}},
      {{"Content-Type: image/png; name=\"=?UTF-8?B?QmlsZA==?= =?UTF-8?B?LnBuZw==?=\"\n"
        "Content-Transfer-Encoding: base64\n",
        "iVBORw0KGgo\n"},
       {"Content-Type: application/octet-stream\nContent-Disposition: attachment;\n"
        " filename*0=\"teil\"; filename*1=\"-zwei.bin\"\n",
        "roh\n"}},
  };
  std::vector<fs::path> out;
  // The lists are stepped through at different speeds. With 6 dates and 7 subjects, 42 messages
  // bring each date together with each subject exactly once. Message 9, for example, takes date 3,
  // sender 4, recipients 0, subject 2 and attachment set 3, and has CRLF line ends.
  for (int i = 0; i < 42; ++i) {
    std::string m = "Message-ID: <gen-" + std::to_string(i) + "@example.org>\n";
    m += "Date: " + dates[i % dates.size()] + "\n";
    m += "From: " + senders[i % senders.size()] + "\n";
    // Halving i gives an even message and the odd one after it the same recipients, so each
    // recipient form is read with LF and with CRLF.
    m += "To: " + recipients[(i / 2) % recipients.size()] + "\n";
    m += "Subject: " + subjects[i % subjects.size()] + "\nMIME-Version: 1.0\n";
    // Three messages in a row share an attachment set, which again covers both kinds of line end.
    const std::vector<Attachment>& attachments = attachment_sets[(i / 3) % attachment_sets.size()];
    if (attachments.empty()) {
      m += "Content-Type: text/plain; charset=utf-8\n\nText " + std::to_string(i) + "\n";
    } else {
      m += "Content-Type: multipart/mixed; boundary=\"=_b" + std::to_string(i) + "\"\n\n";
      m += "--=_b" + std::to_string(i) + "\nContent-Type: text/plain\n\nText\n";
      for (const Attachment& a : attachments) {
        m += "--=_b" + std::to_string(i) + "\n" + a.headers + "\n" + a.body;
      }
      m += "--=_b" + std::to_string(i) + "--\n";
    }
    // Done last, on the finished text, so headers, delimiters and bodies all change alike. No
    // piece above contains a CR, so none is doubled.
    if (i % 2 == 1) {
      std::string crlf;
      for (char c : m) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      m = crlf;
    }
    fs::path path = dir / ("generated_" + std::to_string(i) + ".eml");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << m;
    out.push_back(path);
  }
  return out;
}

// Runs the script once for all files and reads one JSON object per output line. The map key is the
// path the script reports, which has to equal the path passed to it, since the test looks readings
// up by that string.
std::map<std::string, Json> python_readings(const std::vector<fs::path>& files,
                                            const fs::path& out_file) {
  std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                        "/tests/support/python_email_oracle.py";
  for (const fs::path& f : files) command += " '" + f.string() + "'";
  command += " > '" + out_file.string() + "'";
  // EXPECT and not ASSERT, because ASSERT can only return from a void function. After a failed run
  // the caller's size check stops the test.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::string, Json> out;
  std::istringstream lines(read_file(out_file));
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    out[j["file"].get<std::string>()] = j;
  }
  return out;
}

std::string display(const Json& list) {
  std::string out;
  for (const Json& entry : list) {
    if (!out.empty()) out += ", ";
    out += format_address(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  return out;
}

// Allows an hour either way, as parsing and checking happen at different moments. Text that is not
// a valid time counts as not now.
bool is_now(const std::string& when) {
  Result<std::int64_t> seconds = parse_rfc3339_unix_seconds(when);
  return seconds.ok() && std::llabs(*seconds - unix_time_now()) < 3600;
}

TEST(ParseCorpus, AgreesWithPythonsEmailPackage) {
  corvane::testing::TempDir dir;
  std::vector<fs::path> files = repository_fixtures();
  // A wrong source folder would find few or no fixtures, and the loop below would then pass
  // without comparing much. Generated messages are added afterwards and do not count here.
  ASSERT_GE(files.size(), 40u);
  for (const fs::path& f : generated_messages(dir.path())) files.push_back(f);
  std::map<std::string, Json> python = python_readings(files, dir / "python.jsonl");
  // Catches a file the script skipped or reported twice, before python.at() would throw for a
  // missing path.
  ASSERT_EQ(python.size(), files.size());

  // The listed differences that really occurred, as file name and field; the last loop uses it to
  // find entries that no longer apply.
  std::set<std::pair<std::string, std::string>> found;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(file.string());
    Result<ParsedMessage> ours = parse_raw_message(read_file(file), runtime::system_clock());
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    const Json& py = python.at(file.string());
    std::vector<std::tuple<std::string, std::string, std::string>> compared;  // field, ours, py

    // A missing or null subject on Python's side is compared with the placeholder text our parser
    // shows.
    compared.emplace_back("subject", ours->subject,
                          py.value("subject", Json()).is_null() ? "(Kein Betreff)"
                                                                : py["subject"].get<std::string>());
    // Only Python's first sender is compared, as our record holds one. With none, our formatted
    // sender must equal the placeholder.
    std::string py_from = py.contains("from") && !py["from"].empty()
                              ? display(Json::array({py["from"][0]}))
                              : std::string(kPlaceholderSender);
    compared.emplace_back("from", format_address(ours->from_name, ours->from_addr), py_from);
    compared.emplace_back("to", ours->to_addrs, display(py.value("to", Json::array())));
    // The script has to write "date" and "attachments" for each file, null or empty if need be:
    // operator[] on a const Json does not add a missing key.
    if (py["date"].is_null()) {
      // Both sides become "<now>" if our time is the time of parsing. Otherwise our actual value
      // is kept, so the failure shows it.
      compared.emplace_back("date", is_now(ours->received_at_utc) ? "<now>" : ours->received_at_utc,
                            "<now>");
    } else {
      compared.emplace_back("date", ours->received_at_utc, py["date"].get<std::string>());
    }
    std::string our_attachments;
    for (const ParsedAttachment& a : ours->attachments) {
      // Skipped on our side only, so a Python entry for such a part would show up as a difference.
      if (a.file_name == "attachment.bin") continue;
      // Attachments are joined in part order, for example "data.bin (3) ", so their order is
      // compared too. For an attached message the word "message" replaces the size on both sides.
      our_attachments += a.file_name + " (" +
                         (a.content_type.rfind("message/", 0) == 0 ? std::string("message")
                                                                    : std::to_string(a.content.size())) +
                         ") ";
    }
    std::string py_attachments;
    for (const Json& a : py["attachments"]) {
      py_attachments += a["name"].get<std::string>() + " (" +
                        (a["size"].is_null() ? std::string("message")
                                             : std::to_string(a["size"].get<int>())) +
                        ") ";
    }
    compared.emplace_back("attachments", our_attachments, py_attachments);

    for (const auto& [field, mine, theirs] : compared) {
      auto listed = std::find_if(kDifferences.begin(), kDifferences.end(),
                                 [&](const Difference& d) {
                                   return d.file == name && d.field == field;
                                 });
      if (mine == theirs) {
        // An entry has to go once both readers agree, otherwise it would hide a later change.
        EXPECT_EQ(listed, kDifferences.end())
            << field << ": listed as a difference but both read " << mine;
        continue;
      }
      if (listed != kDifferences.end()) {
        found.insert({name, field});
        continue;
      }
      // Does not stop the test, so one run reports every unlisted difference.
      ADD_FAILURE() << field << ": ours \"" << mine << "\", Python \"" << theirs << "\"";
    }
  }
  // Also catches entries whose file was renamed or removed, which the loop above never meets.
  for (const Difference& d : kDifferences) {
    EXPECT_TRUE(found.count({d.file, d.field})) << "no such file or no difference: " << d.file;
  }
}

}  // namespace
}  // namespace corvane::mail
