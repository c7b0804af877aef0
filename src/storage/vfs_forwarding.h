// The methods of a VFS that wraps another one and leaves the process-level calls to it:
// loading extensions, randomness, sleeping, the time and the last OS error. The wrapping
// VFS keeps the one underneath in pAppData.
#pragma once

#include <sqlite3.h>

namespace corvane::storage {

// Sets xDlOpen, xDlError, xDlSym, xDlClose, xRandomness, xSleep, xCurrentTime,
// xGetLastError and xCurrentTimeInt64 of `vfs` to calls of the same methods of the VFS in
// its pAppData. xCurrentTimeInt64 is only read when vfs.iVersion is 2 or more; below the
// VFS underneath's version 2 it is derived from xCurrentTime.
void forward_process_methods(sqlite3_vfs& vfs);

}  // namespace corvane::storage
