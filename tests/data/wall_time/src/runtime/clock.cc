// Allowed: the real clock itself.
WallTime wall_now() const override { return std::chrono::system_clock::now(); }
