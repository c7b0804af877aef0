/*
 * Turns a candidate container away at the first mismatch, going from file type to size to leading
 * bytes. All three come from one descriptor, so they describe the same file even if the path is
 * renamed meanwhile. Nothing is decrypted or authenticated, so a pass means plausible, not intact.
 */
#include "storage/container_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "storage/posix_io.h"

namespace corvane::storage {
namespace {

constexpr std::size_t kMainHeaderSize = 128;
constexpr std::uint64_t kPageFrameSize = 4126;
// 64 header bytes and the 16-byte tag of an empty ciphertext.
constexpr std::size_t kWholeFileMinimum = 80;

// Built byte by byte, so host byte order and alignment do not matter: 00 00 01 00 gives 65536.
std::uint32_t u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Error reason(std::string_view text) { return Error::message(std::string(text)); }

}  // namespace

Status check_container_header(const std::filesystem::path& path, ContainerFormat format) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return reason("a symbolic link");
    return io::os_error(errno);
  }
  io::FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io::os_error(errno);
  if (!S_ISREG(st.st_mode)) return reason("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return reason("empty file");

  const bool pages = format == ContainerFormat::kPages;
  const std::size_t minimum = pages ? kMainHeaderSize : kWholeFileMinimum;
  if (size < minimum) return reason("shorter than its header");
  // The minimum test above keeps this unsigned subtraction from wrapping. 8380 bytes pass as 128 +
  // 2 x 4126, 8381 fail, and a bare 128-byte header passes with zero pages.
  if (pages && (size - kMainHeaderSize) % kPageFrameSize != 0) {
    return reason("size is not a whole number of pages");
  }

  std::array<std::uint8_t, 52> header{};
  CV_ASSIGN_OR_RETURN(std::size_t got, io::read_up_to(fd, header));
  if (got < header.size()) return reason("shorter than its header");
  // The explicit length 8 keeps the closing zero byte in the comparison.
  const std::string_view magic = pages ? std::string_view("CVVFS02\0", 8)
                                       : std::string_view("CVENC01\0", 8);
  if (std::memcmp(header.data(), magic.data(), magic.size()) != 0) return reason("wrong magic");
  const std::uint32_t memory = u32_le(header.data() + 8);
  const std::uint32_t iterations = u32_le(header.data() + 12);
  const std::uint32_t lanes = u32_le(header.data() + 16);
  if (memory < 4096 || memory > 524288 || iterations < 1 || iterations > 20 || lanes < 1 ||
      lanes > 16) {
    return reason("Argon2id parameters out of range");
  }
  return ok_status();
}

}  // namespace corvane::storage
