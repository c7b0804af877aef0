// libFuzzer target over the mailbox splitter. Built only with -DCORVANE_BUILD_FUZZ=ON (clang,
// ASan and UBSan); run like parse_fuzz (tests/fuzz.cmake), seeded with small .mbox files.
// Beyond "no crash" it checks what the importer relies on: every message handed on is not
// empty, ends with CR LF, stays within the cap, and holds no bare LF.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/mbox_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("mbox", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  corvane::mail::LineReader reader(fd);
  corvane::Status split = corvane::mail::split_mbox(reader, [](std::string& message) {
    if (message.empty() || message.size() > corvane::mail::kMaxMboxMessageBytes) std::abort();
    if (!message.ends_with("\r\n")) std::abort();
    for (std::size_t i = message.find('\n'); i != std::string::npos; i = message.find('\n', i + 1)) {
      if (i == 0 || message[i - 1] != '\r') std::abort();
    }
  });
  if (!split.ok()) std::abort();
  ::close(fd);
  return 0;
}
