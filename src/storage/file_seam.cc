/*
 * Chooses the file system for storage writes: the pointer a test has set, or the real one while
 * that pointer is null.
 */
#include "storage/file_seam.h"

#include <atomic>

namespace corvane::storage {

namespace {
std::atomic<platform::FileSystem*> g_file_system{nullptr};
}  // namespace

platform::FileSystem& storage_file_system() {
  platform::FileSystem* fs = g_file_system.load();
  return fs != nullptr ? *fs : platform::real_file_system();
}

void set_storage_file_system_for_testing(platform::FileSystem* fs) { g_file_system.store(fs); }

}  // namespace corvane::storage
