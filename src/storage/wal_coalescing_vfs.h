// The VFS of plain stores, "cvwal": the platform's default VFS, except that the frames
// SQLite appends to a write-ahead log ("-wal") are gathered in memory and handed to the
// kernel in writes of up to 120 KiB. SQLite writes each frame as two writes (its 24-byte header, then
// the page), so a commit of a few hundred pages costs hundreds of system calls on the
// stock VFS and some thirty here. Every other file and every other call goes straight
// to the default VFS.
//
// What reaches the kernel, and when, is what the stock VFS promises: a commit has handed
// all its frames to the kernel before the commit returns (in synchronous = NORMAL, where
// no sync follows, as well as in FULL), and before another connection or process can see
// the commit. The buffer is written out before every sync, read, truncation, size query,
// file control and close of the log, before any write that does not continue it or would
// overflow it, right after the page of a commit frame, and before the database file's
// wal-index barrier, wal-index locks, file unlocks, wal-index unmapping and close. A write
// error found while writing the buffer out is the error of the call that wrote it out;
// where that call cannot report one (a barrier, a lock change, a hint), the next call on
// the log that returns a code reports it. The bytes of a failed write-out are dropped, so
// nothing later claims them written.
//
// A log on a device that does not promise power-safe overwrites is not buffered at all
// (SQLite pads and syncs such a log at sector bounds, splitting frames).
//
// Thread-safety: registration is thread-safe and happens once. A database file and its
// log share one mutex, which guards the buffer and the link between the two.
#pragma once

#include <sqlite3.h>

#include "core/result.h"

namespace corvane::storage {

inline constexpr const char* kWalCoalescingVfsName = "cvwal";
// The most bytes of log frames kept before they are written out: under the 128 KiB that
// the default VFS writes in one call at most (it reports a larger write as a full disk).
inline constexpr int kWalCoalescingBufferBytes = 120 * 1024;

// Registers "cvwal" over the default VFS (once per process; later calls give the first
// outcome).
[[nodiscard]] Status ensure_wal_coalescing_vfs_registered();

// Tests only: registers another instance of the same VFS under `name`, layered over
// `base` (which must outlive the process's use of it), so that a test can put a failing
// file system underneath. Not the default VFS.
[[nodiscard]] Status register_wal_coalescing_vfs_for_testing(const char* name, sqlite3_vfs* base);

}  // namespace corvane::storage
