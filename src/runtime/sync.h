// Locks and signals for threads that block. Every wait can be ended through a
// std::stop_token; a stopped wait takes nothing and says so.
//
// Guards (Permit, KeyedMutex::Guard) keep the state of their lock alive, so a guard may
// be moved into another task and outlive the object it came from. Guards are movable,
// not copyable, and release on destruction. All classes here are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "core/mutex.h"
#include "runtime/clock.h"

namespace corvane::runtime {

namespace detail {

// Permits handed out strictly in arrival order: a released permit goes straight to the
// oldest waiter, and nobody can overtake a queue that is not empty.
class FairQueue {
 public:
  explicit FairQueue(std::size_t permits) : permits_(permits) {}
  bool try_take();
  bool take(std::stop_token stop);  // false when stopped before a permit was granted
  void give();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;
  };
  mutable Mutex mu_;
  std::size_t permits_ GUARDED_BY(mu_);  // 0 whenever queue_ is not empty
  std::list<Waiter*> queue_ GUARDED_BY(mu_);
};

}  // namespace detail

// One permit of a CountingSemaphore, OnePermitLock or FifoMutex. Empty after a move or
// release().
class [[nodiscard]] Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : queue_(std::move(other.queue_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();
  bool holds() const { return queue_ != nullptr; }

 private:
  friend class CountingSemaphore;
  explicit Permit(std::shared_ptr<detail::FairQueue> q) : queue_(std::move(q)) {}
  std::shared_ptr<detail::FairQueue> queue_;
};

// A semaphore with a fixed number of permits, served in arrival order (for example the
// four concurrent sync jobs).
class CountingSemaphore {
 public:
  explicit CountingSemaphore(std::size_t permits);

  // A permit if one is free and nobody is queued; never blocks.
  std::optional<Permit> try_acquire();
  // Waits for a permit; empty when `stop` was requested first.
  std::optional<Permit> acquire(std::stop_token stop = {});

  std::size_t available() const { return queue_->available(); }
  // Threads queued right now (for tests and diagnostics).
  std::size_t waiting() const { return queue_->waiting(); }

 private:
  std::shared_ptr<detail::FairQueue> queue_;
};

// A lock with one permit meant to be held across long blocking work (a whole encryption
// operation, a download). Operations that must not wait use try_acquire and refuse when
// it is busy; others wait with acquire.
class OnePermitLock {
 public:
  OnePermitLock() : sem_(1) {}
  std::optional<Permit> try_acquire() { return sem_.try_acquire(); }
  std::optional<Permit> acquire(std::stop_token stop = {}) { return sem_.acquire(stop); }
  bool is_held() const { return sem_.available() == 0; }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  CountingSemaphore sem_;
};

// A mutex whose waiters are served strictly in the order they arrived.
class FifoMutex {
 public:
  FifoMutex() : sem_(1) {}
  Permit lock();
  std::optional<Permit> lock(std::stop_token stop) { return sem_.acquire(stop); }
  std::optional<Permit> try_lock() { return sem_.try_acquire(); }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  CountingSemaphore sem_;
};

// A mutex per key (for example one per account), created on first use and removed again
// when nobody holds or waits for it.
template <class Key, class Hash = std::hash<Key>>
class KeyedMutex {
  struct Entry {
    std::condition_variable_any cv;
    bool held = false;
    std::size_t users = 0;  // the holder and the waiters
  };
  struct Shared {
    Mutex mu;
    std::unordered_map<Key, std::shared_ptr<Entry>, Hash> map GUARDED_BY(mu);
  };

 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept
        : shared_(std::move(o.shared_)), entry_(std::move(o.entry_)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        shared_ = std::move(o.shared_);
        entry_ = std::move(o.entry_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (!shared_) return;
      MutexLock lock(shared_->mu);
      entry_->held = false;
      if (--entry_->users == 0) {
        shared_->map.erase(key_);
      } else {
        entry_->cv.notify_one();
      }
      shared_.reset();
      entry_.reset();
    }
    const Key& key() const { return key_; }

   private:
    friend class KeyedMutex;
    Guard(std::shared_ptr<Shared> s, std::shared_ptr<Entry> e, Key k)
        : shared_(std::move(s)), entry_(std::move(e)), key_(std::move(k)) {}
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
    Key key_;
  };

  KeyedMutex() : shared_(std::make_shared<Shared>()) {}

  // The key's lock if nobody holds it; never blocks.
  std::optional<Guard> try_lock(const Key& key) {
    MutexLock lock(shared_->mu);
    auto& slot = shared_->map[key];
    if (!slot) slot = std::make_shared<Entry>();
    if (slot->held) return std::nullopt;
    slot->held = true;
    ++slot->users;
    return Guard(shared_, slot, key);
  }

  // Waits for the key's lock; empty when `stop` was requested first.
  std::optional<Guard> lock(const Key& key, std::stop_token stop = {}) {
    UniqueLock lock(shared_->mu);
    auto& slot = shared_->map[key];
    if (!slot) slot = std::make_shared<Entry>();
    std::shared_ptr<Entry> entry = slot;
    ++entry->users;
    if (!entry->cv.wait(lock, stop, [&] { shared_->mu.assert_held(); return !entry->held; })) {
      if (--entry->users == 0) shared_->map.erase(key);
      return std::nullopt;
    }
    entry->held = true;
    return Guard(shared_, std::move(entry), key);
  }

  // Keys with a holder or a waiter right now.
  std::size_t size() const {
    MutexLock lock(shared_->mu);
    return shared_->map.size();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A notify-all signal without a value that cannot lose a wake-up. A waiter takes a
// ticket first, then checks the state it waits for, then waits with that ticket; a
// notify_all that came after the ticket makes the wait return at once:
//
//   auto t = notifier.ticket();
//   while (db.locked()) { if (!notifier.wait(t, stop)) return; t = notifier.ticket(); }
class Notifier {
 public:
  using Ticket = std::uint64_t;
  enum class WaitResult { kNotified, kTimedOut, kStopped };

  Ticket ticket() const;
  // Wakes every current waiter and every later wait with an older ticket.
  void notify_all();

  // True when notified since `ticket`, false when stopped first.
  bool wait(Ticket ticket, std::stop_token stop);
  // Also ends when `clock` reaches `deadline`.
  WaitResult wait_until(Ticket ticket, Clock& clock, Clock::TimePoint deadline,
                        std::stop_token stop);

  // Waits until any of the notifiers was signalled since its ticket, the deadline passes
  // or a stop is requested. kNotified wins over the other two when both happened.
  static WaitResult wait_any_until(std::initializer_list<std::pair<Notifier*, Ticket>> signals,
                                   Clock& clock, Clock::TimePoint deadline,
                                   std::stop_token stop);

  // Threads waiting on it right now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  Ticket generation_ GUARDED_BY(mu_) = 0;
  std::size_t untimed_waiters_ GUARDED_BY(mu_) = 0;  // threads in wait()
  std::list<std::stop_source*> watchers_ GUARDED_BY(mu_);  // timed waiters to wake
};

// A stop token raised as soon as either of two is: for a wait that two owners may end
// (a quitting program, and the caller's own stop). Not movable: the token stays valid
// while the object lives.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Raise{&source_}), b_(std::move(b), Raise{&source_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Raise {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Raise> a_;
  std::stop_callback<Raise> b_;
};

}  // namespace corvane::runtime
