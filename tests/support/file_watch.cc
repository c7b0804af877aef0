/*
 * Blocks until a condition on files holds, sleeping in poll() on an inotify descriptor for the
 * given folders. Queued events are read and thrown away, since they merely say when to ask done()
 * again. The deadline bounds the whole wait, not one poll().
 */
#include "support/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::testing {

bool wait_until(const std::vector<std::filesystem::path>& folders, const std::function<bool()>& done,
                std::chrono::milliseconds deadline) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify there is nothing to wait on, so the condition gets a single check.
  if (fd < 0) return done();
  for (const std::filesystem::path& folder : folders) {
    (void)::inotify_add_watch(fd, folder.c_str(),
                              IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                  IN_DELETE | IN_ATTRIB);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool held = false;
  for (;;) {
    // Checked after the watches are in place, so no change between can be missed.
    if (done()) {
      held = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // The descriptor is non-blocking, so draining stops at an empty queue; leftover events would
    // make the next poll() return at once.
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return held;
}

}  // namespace corvane::testing
