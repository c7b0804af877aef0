// Background tasks that belong to an owner which outlives none of them: the owner's
// destructor asks them to stop and waits until each has ended (or, never started, has
// been dropped by its executor).
//
// Thread-safe. REQUIRES: the destructor is not run by one of the group's own tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include "core/mutex.h"

namespace corvane::runtime {

class TaskGroup {
 public:
  TaskGroup() : shared_(std::make_shared<Shared>()) {}
  ~TaskGroup() {
    request_stop();
    wait();
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A task of the group for any spawner: it receives the group's stop token. The group
  // counts it from now until the returned function has run or has been destroyed.
  std::function<void()> wrap(std::function<void(std::stop_token)> fn) {
    auto member = std::make_shared<Member>(shared_);
    return [member, fn = std::move(fn)] { fn(member->shared->stop.get_token()); };
  }

  void request_stop() { shared_->stop.request_stop(); }
  std::stop_token stop_token() const { return shared_->stop.get_token(); }

  // Waits until no task of the group is left.
  void wait() {
    UniqueLock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { shared_->mu.assert_held(); return shared_->members == 0; });
  }
  // The same, giving up after `limit`; true when no task is left.
  bool wait_for(std::chrono::milliseconds limit) {
    UniqueLock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] {
      shared_->mu.assert_held();
      return shared_->members == 0;
    });
  }

 private:
  struct Shared {
    std::stop_source stop;
    Mutex mu;
    std::condition_variable_any cv;
    std::size_t members GUARDED_BY(mu) = 0;
  };
  struct Member {
    explicit Member(std::shared_ptr<Shared> s) : shared(std::move(s)) {
      MutexLock lock(shared->mu);
      ++shared->members;
    }
    ~Member() {
      MutexLock lock(shared->mu);
      if (--shared->members == 0) shared->cv.notify_all();
    }
    std::shared_ptr<Shared> shared;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::runtime
