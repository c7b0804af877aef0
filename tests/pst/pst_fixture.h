// Helpers of the PST tests: the shared test archives, opening a reader on bytes written
// to a temporary file, and the text of a failed result.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "pst/ndb.h"
#include "runtime/clock.h"
#include "support/pst_test_writer.h"
#include "support/temp_dir.h"

namespace corvane::pst::testing {

// What an item without a time of its own is given: the time of the clock it was read
// with, here a manual clock set to 2031-05-06T07:08:09Z by set_pst_test_time().
inline constexpr std::string_view kPstClockTime = "2031-05-06T07:08:09+00:00";
inline void set_pst_test_time(runtime::ManualClock& clock) {
  clock.set_wall(runtime::Clock::WallTime(std::chrono::seconds(1935817689)));
}

inline std::filesystem::path shared_pst_dir() {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / ".." / "shared" / "testdata" / "pst";
}

// A real test archive, or "" when the shared test data is absent.
inline std::filesystem::path shared_pst(const std::string& name) {
  const auto p = shared_pst_dir() / name;
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// Writes `bytes` into `dir` and builds a reader on it.
inline Result<std::shared_ptr<PstReader>> reader_on(const corvane::testing::TempDir& dir,
                                                    const Bytes& bytes,
                                                    const std::string& name = "t.pst") {
  const auto path = dir / name;
  write_bytes(path, bytes);
  auto file = platform::real_file_system().open(path, platform::OpenOptions{});
  if (!file.ok()) return std::move(file).error();
  return open_pst_reader(std::move(*file), bytes.size());
}

}  // namespace corvane::pst::testing
