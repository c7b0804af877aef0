// Allowed: time from a clock that was handed in, the monotonic clock, and names that
// merely contain the words.
auto a(const runtime::Clock& clock) { return clock.wall_now(); }
auto b() { return std::chrono::steady_clock::now(); }
std::time_t c(const Entry& e) { return e.modified_time(0); }
int d(timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }
bool e(const Key& k) { return key_is_expired(k, runtime::wall_seconds(runtime::system_clock())); }
