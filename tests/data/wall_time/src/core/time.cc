// Allowed: core, below the runtime layer, has no clock to be handed.
std::int64_t unix_time_now() { return to_seconds(std::chrono::system_clock::now()); }
