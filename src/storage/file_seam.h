// The file system that the storage layer writes its own files through: the vault file
// and its staged copies, attachment blob files, and the encryption container's header,
// header backup and renames. It is the real POSIX file system; a test may route it
// through another one (a FaultInjectingFileSystem) to fail each write, sync and rename in
// turn. SQLite's own page I/O stays on its VFS below "cvenc" and is not routed here.
//
// Thread-safe: the file system is read with one atomic load per use.
#pragma once

#include "platform/file_system.h"

namespace corvane::storage {

platform::FileSystem& storage_file_system();

// Tests only: `fs` (which must outlive its use) replaces the real file system; null puts
// the real one back.
void set_storage_file_system_for_testing(platform::FileSystem* fs);

}  // namespace corvane::storage
