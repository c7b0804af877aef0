// Byte-level helpers of the container format shared by the header code and the VFS
// (internal to storage).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::storage::vfs_format {

inline constexpr std::array<std::uint8_t, 8> kMagic = {'C', 'V', 'V', 'F', 'S', '0', '2', 0};

inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Associated data of a header's sealed block: header bytes 0..51, then the file id
// stored at 112..127.
inline std::array<std::uint8_t, 68> header_aad(const std::uint8_t* header) {
  std::array<std::uint8_t, 68> aad;
  std::memcpy(aad.data(), header, 52);
  std::memcpy(aad.data() + 52, header + 112, 16);
  return aad;
}

}  // namespace corvane::storage::vfs_format
