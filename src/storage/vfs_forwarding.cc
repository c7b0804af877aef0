/*
 * Each forwarder takes the wrapping VFS, fetches the one underneath from pAppData and calls the
 * same method there, passing that VFS as the first argument because its methods expect their own
 * object. forward_process_methods installs them; pAppData is read on each call, so it must be set
 * before SQLite first uses the VFS.
 */
#include "storage/vfs_forwarding.h"

namespace corvane::storage {
namespace {

sqlite3_vfs* under(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

void* dl_open(sqlite3_vfs* vfs, const char* name) { return under(vfs)->xDlOpen(under(vfs), name); }
void dl_error(sqlite3_vfs* vfs, int size, char* out) { under(vfs)->xDlError(under(vfs), size, out); }
void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return under(vfs)->xDlSym(under(vfs), handle, symbol);
}
void dl_close(sqlite3_vfs* vfs, void* handle) { under(vfs)->xDlClose(under(vfs), handle); }
int randomness(sqlite3_vfs* vfs, int size, char* out) {
  return under(vfs)->xRandomness(under(vfs), size, out);
}
int sleep_micros(sqlite3_vfs* vfs, int micros) { return under(vfs)->xSleep(under(vfs), micros); }
int current_time(sqlite3_vfs* vfs, double* now) {
  return under(vfs)->xCurrentTime(under(vfs), now);
}
int get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = under(vfs);
  return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}
int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* base = under(vfs);
  // The version is tested first: a version 1 VFS need not have this field at all.
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) {
    return base->xCurrentTimeInt64(base, now);
  }
  // Days become milliseconds: day 2440587.5, the Unix epoch, gives 210866760000000.
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

void forward_process_methods(sqlite3_vfs& vfs) {
  vfs.xDlOpen = dl_open;
  vfs.xDlError = dl_error;
  vfs.xDlSym = dl_sym;
  vfs.xDlClose = dl_close;
  vfs.xRandomness = randomness;
  vfs.xSleep = sleep_micros;
  vfs.xCurrentTime = current_time;
  vfs.xGetLastError = get_last_error;
  vfs.xCurrentTimeInt64 = current_time_int64;
}

}  // namespace corvane::storage
