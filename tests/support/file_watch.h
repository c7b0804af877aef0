// Waiting for files another process writes, without sleeping: the condition is checked
// again whenever an entry of one of the watched folders is created, written, moved or
// removed (inotify), until it holds or the deadline passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace corvane::testing {

// True once `done()` holds; false when `deadline` passed first. The folders must exist.
bool wait_until(const std::vector<std::filesystem::path>& folders, const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(90));

}  // namespace corvane::testing
