// A file system for tests that passes every call to the real one; a test derives from it
// and overrides only the calls it interrupts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace corvane::testing {

class ForwardingFileSystem : public platform::FileSystem {
 public:
  using Path = platform::FileSystem::Path;

  Result<std::unique_ptr<platform::File>> open(const Path& p,
                                               const platform::OpenOptions& o) override {
    return real_.open(p, o);
  }
  Status sync_dir(const Path& dir) override { return real_.sync_dir(dir); }
  Status rename(const Path& from, const Path& to) override { return real_.rename(from, to); }
  Status remove(const Path& p) override { return real_.remove(p); }
  Result<bool> exists(const Path& p) override { return real_.exists(p); }
  Result<std::uint64_t> file_size(const Path& p) override { return real_.file_size(p); }
  Status truncate(const Path& p, std::uint64_t size) override { return real_.truncate(p, size); }
  Status create_dir(const Path& p, mode_t mode) override { return real_.create_dir(p, mode); }
  Status chmod(const Path& p, mode_t mode) override { return real_.chmod(p, mode); }
  Result<std::vector<std::string>> list_dir(const Path& dir) override {
    return real_.list_dir(dir);
  }

 protected:
  platform::FileSystem& real_ = platform::real_file_system();
};

}  // namespace corvane::testing
