// Splitting mailboxes: the separator rules, ">From " unquoting, CR LF output, the message
// cap, and the same messages whether the file arrives whole or one byte per read.
#include "mail/mbox_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

std::vector<std::string> split_fd(int fd) {
  LineReader reader(fd);
  std::vector<std::string> out;
  Status s = split_mbox(reader, [&](std::string& m) { out.push_back(std::move(m)); });
  EXPECT_TRUE(s.ok()) << s.error().text();
  return out;
}

std::vector<std::string> split_text(const std::string& text) {
  corvane::testing::TempDir dir;
  const auto path = dir / "box.mbox";
  std::ofstream(path, std::ios::binary) << text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto out = split_fd(fd);
  ::close(fd);
  return out;
}

// The same text written into a pipe one byte per write, so every read returns one byte.
std::vector<std::string> split_trickled(const std::string& text) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    for (char c : text) {
      if (::write(p[1], &c, 1) != 1) break;
    }
    ::close(p[1]);
  });
  auto out = split_fd(p[0]);
  writer.join();
  ::close(p[0]);
  return out;
}

TEST(MboxSeparator, TokenRules) {
  struct Case {
    std::string line;
    bool want;
  };
  const std::vector<Case> cases = {
      {"From sender Wed Jan  1 12:00:00 2025", true},
      {"From MAILER-DAEMON Fri Jul  8 12:08:34 2011", true},
      {"From a@b.c 12:00:00 2025 x", true},   // time and year, no weekday
      {"From a Tue 12:00:00", true},          // time and weekday, no year
      {"From a b 12:00:00", false},           // no year, third token not a weekday
      {"From a Tue 12:00 2025", false},       // no time token
      {"From here on we talk", false},
      {"From a Wed Jan", false},              // no time
      {"From  a\tTue  12:00:00", true},       // runs of white space
      {"from a Tue 12:00:00 2025", false},    // exact case
      {"From:a Tue 12:00:00 2025", false},
      {">From a Tue 12:00:00 2025", false},
      {"From a Tue 12:00:00 2025\r", true},
      {"From a\xe2\x80\x83Tue 12:00:00", true},  // an em space separates tokens too
      {"From a tue 12:00:00", false},
      {"From Tue a 12:00:00", false},  // the weekday must be the third token
      {"From a b c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_mbox_separator(c.line), c.want);
  }
}

TEST(SplitMbox, Messages) {
  const std::string sep = "From sender Wed Jan  1 12:00:00 2025";
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two messages, LF", sep + "\nSubject: a\n\nbody a\n\n" + sep + "\nSubject: b\n\nbody b\n",
       {"Subject: a\r\n\r\nbody a\r\n\r\n", "Subject: b\r\n\r\nbody b\r\n"}},
      {"CRLF file", sep + "\r\nSubject: a\r\n\r\nx\r\n\r\n" + sep + "\r\nSubject: b\r\n\r\ny\r\n",
       {"Subject: a\r\n\r\nx\r\n\r\n", "Subject: b\r\n\r\ny\r\n"}},
      {"no final line end", sep + "\nSubject: a\n\nlast", {"Subject: a\r\n\r\nlast\r\n"}},
      {"no final line end, CR", sep + "\nS: a\n\nlast\r", {"S: a\r\n\r\nlast\r\n"}},
      {"body From line without a time stays",
       sep + "\nS: a\n\nhello\n\nFrom here on we talk\n",
       {"S: a\r\n\r\nhello\r\n\r\nFrom here on we talk\r\n"}},
      {"separator only after an empty line",
       sep + "\nS: a\n\nline\n" + sep + "\nmore\n",
       {"S: a\r\n\r\nline\r\n" + sep + "\r\nmore\r\n"}},
      {"a blank line of white space is not empty", sep + "\nS: a\n\nx\n \n" + sep + "\n",
       {"S: a\r\n\r\nx\r\n \r\n" + sep + "\r\n"}},
      {"quoted From", sep + "\nS: a\n\n>From the start\n>>From x\n>From\n",
       {"S: a\r\n\r\nFrom the start\r\n>>From x\r\n>From\r\n"}},
      {"two separators in a row", sep + "\n" + sep + "\nS: a\n", {"S: a\r\n"}},
      {"text before the first separator", "preamble\n\n" + sep + "\nS: a\n",
       {"preamble\r\n\r\n", "S: a\r\n"}},
      {"no separator at all", "Subject: lone\n\nbody\n", {"Subject: lone\r\n\r\nbody\r\n"}},
      {"empty file", "", {}},
      {"separator only", sep + "\n", {}},
      {"lone CR stays inside a line", sep + "\nS: a\rb\n", {"S: a\rb\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_text(c.text), c.want);
    EXPECT_EQ(split_trickled(c.text), c.want);
  }
}

TEST(SplitMbox, LinesAcrossTheReadBuffer) {
  // Lines longer than the buffer, and separators that straddle its edge.
  const std::string sep = "From s Tue 12:00:00 2025\n";
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    const std::string body(kMboxReadBuffer - 7 + i * 3, static_cast<char>('a' + i));
    text += sep + "S: " + std::to_string(i) + "\n\n" + body + "\n\n";
    want.push_back("S: " + std::to_string(i) + "\r\n\r\n" + body + "\r\n\r\n");
  }
  EXPECT_EQ(split_text(text), want);
}

TEST(SplitMbox, MessagesOverTheCapAreSkippedWholeAndReported) {
  const std::string sep = "From s Tue 12:00:00 2025\n";
  // The first message with its empty last line reaches the cap exactly and is kept. The
  // second passes it with one long line, the third with many short ones: both are skipped
  // whole (no shortened copy), reported with their size, and the split goes on.
  const std::string head = "S: a\n";
  const std::string filler(kMaxMboxMessageBytes - 6 - 2 - 2, 'x');
  const std::string over(kMaxMboxMessageBytes, 'y');
  std::string many;
  const std::string short_line(998, 'z');
  while (many.size() <= kMaxMboxMessageBytes) many += short_line + "\n";
  const std::string text = sep + head + filler + "\n\n" + sep + "S: b\n" + over + "\nend\n" + sep +
                           "S: c\n" + many + sep + "S: d\n";
  corvane::testing::TempDir dir;
  const auto path = dir / "box.mbox";
  std::ofstream(path, std::ios::binary) << text;
  const int fd = ::open(path.c_str(), O_RDONLY);
  LineReader reader(fd);
  std::vector<std::string> out;
  std::vector<std::uint64_t> skipped;
  Status s = split_mbox(
      reader, [&](std::string& m) { out.push_back(std::move(m)); },
      [&](std::uint64_t bytes) { skipped.push_back(bytes); });
  ::close(fd);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), kMaxMboxMessageBytes);
  EXPECT_EQ(out[0], "S: a\r\n" + filler + "\r\n\r\n");
  EXPECT_EQ(out[1], "S: d\r\n");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_GT(skipped[0], kMaxMboxMessageBytes);
  EXPECT_EQ(skipped[1], 6 + many.size() / 999 * 1000);
}

TEST(SplitMbox, ReadErrorEndsTheSplit) {
  LineReader reader(-1);
  Status s = split_mbox(reader, [](std::string&) {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace corvane::mail
