// Planted faults the thread-safety check must catch: guarded data touched without its
// lock, and a REQUIRES function called without it.
#include "core/mutex.h"

namespace corvane {

class Counter {
 public:
  void bump_unlocked() { ++count_; }
  void call_unlocked() { bump_locked(); }
  void fine() {
    MutexLock lock(mu_);
    bump_locked();
  }

 private:
  void bump_locked() REQUIRES(mu_) { ++count_; }

  Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane
