// A std::mutex the thread-safety analysis knows (core/thread_annotations.h), with the
// guards that go with it. Data marked GUARDED_BY(mu_) has a Mutex mu_.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   { MutexLock lock(mu_); ++count_; }                      // a lock_guard
//   { UniqueLock lock(mu_); cv_.wait(lock, [&] { ... }); }  // for waits
//
// UniqueLock is BasicLockable, so a std::condition_variable_any waits on it (with stop
// tokens too). A wait predicate is a function of its own to the analysis: it starts with
// mu_.assert_held(), which costs nothing and states that the wait holds the lock when it
// calls the predicate. All types are as thread-safe as std::mutex.
#pragma once

#include <mutex>

#include "core/thread_annotations.h"

namespace corvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For the analysis only: the caller holds the lock (a wait predicate, a callback that
  // runs under it).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// For a MutexLock that takes over a mutex the caller already locked (after try_lock).
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds the mutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds the mutex for its scope but may give it up and take it again in between, as
// std::unique_lock does; what condition variables wait on.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() RELEASE() {
    if (owns_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool owns_ = true;
};

}  // namespace corvane
