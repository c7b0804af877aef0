// The line transport's input buffer over a descriptor: lines come out exactly as written,
// whatever the buffer size and however the writes split them, up to the end of input.
#include "app/shell/stdio_transport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <istream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::app::shell {
namespace {

// Every line read with getline until the end of input (the last one also without a line
// break), syncing after each line as the transport does.
std::vector<std::string> read_lines(int fd, std::size_t buffer_bytes) {
  WipingFdInput buffer(fd, buffer_bytes);
  std::istream in(&buffer);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
    EXPECT_EQ(in.rdbuf()->pubsync(), 0);
  }
  return lines;
}

TEST(WipingFdInputTest, LinesComeOutAsWritten) {
  const std::string long_line(100000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each one write(2) on the pipe
    std::size_t buffer_bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"several lines in one write", {"a\nbb\nccc\n"}, 64, {"a", "bb", "ccc"}},
      {"a line split over writes", {"{\"id\":", "1}\n", "x\n"}, 64, {"{\"id\":1}", "x"}},
      {"lines longer than the buffer", {long_line + "\n" + long_line + "\n"}, 7, {long_line, long_line}},
      {"the last line without a break", {"one\ntwo"}, 3, {"one", "two"}},
      {"an empty line between", {"a\n\nb\n"}, 64, {"a", "", "b"}},
      {"nothing at all", {}, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      for (const std::string& w : c.writes) {
        std::size_t done = 0;
        while (done < w.size()) {
          const ssize_t n = ::write(fds[1], w.data() + done, w.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      ::close(fds[1]);
    });
    EXPECT_EQ(read_lines(fds[0], c.buffer_bytes), c.want);
    writer.join();
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace corvane::app::shell
