// Planted: every way of reading the system's wall clock past the clock seam.
auto a() { return std::chrono::system_clock::now(); }
std::time_t b() { return std::time(nullptr); }
std::time_t c() { return time(NULL); }
int d(timeval* tv) { return gettimeofday(tv, nullptr); }
int e(timespec* ts) { return clock_gettime(CLOCK_REALTIME, ts); }
std::int64_t f() { return unix_time_now(); }
