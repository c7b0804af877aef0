#include "runtime/sync.h"

#include <vector>

namespace corvane::runtime {

namespace detail {

bool FairQueue::try_take() {
  MutexLock lock(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

bool FairQueue::take(std::stop_token stop) {
  UniqueLock lock(mu_);
  if (permits_ > 0) {
    --permits_;
    return true;
  }
  if (stop.stop_requested()) return false;
  Waiter self;
  auto it = queue_.insert(queue_.end(), &self);
  if (self.cv.wait(lock, stop, [&] { mu_.assert_held(); return self.granted; })) return true;
  // Stopped before give() reached us: we are still queued, so leave the queue. A grant
  // that raced with the stop has been seen by the predicate above and kept.
  queue_.erase(it);
  return false;
}

void FairQueue::give() {
  MutexLock lock(mu_);
  if (queue_.empty()) {
    ++permits_;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

std::size_t FairQueue::available() const {
  MutexLock lock(mu_);
  return permits_;
}

std::size_t FairQueue::waiting() const {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void Permit::release() {
  if (queue_) {
    queue_->give();
    queue_.reset();
  }
}

CountingSemaphore::CountingSemaphore(std::size_t permits)
    : queue_(std::make_shared<detail::FairQueue>(permits)) {}

std::optional<Permit> CountingSemaphore::try_acquire() {
  if (!queue_->try_take()) return std::nullopt;
  return Permit(queue_);
}

std::optional<Permit> CountingSemaphore::acquire(std::stop_token stop) {
  if (!queue_->take(std::move(stop))) return std::nullopt;
  return Permit(queue_);
}

Permit FifoMutex::lock() {
  // Without a stop token nothing can end the wait early, so a permit always comes back.
  return std::move(*sem_.acquire());
}

// --- Notifier ---

Notifier::Ticket Notifier::ticket() const {
  MutexLock lock(mu_);
  return generation_;
}

void Notifier::notify_all() {
  MutexLock lock(mu_);
  ++generation_;
  for (std::stop_source* w : watchers_) w->request_stop();
  cv_.notify_all();
}

bool Notifier::wait(Ticket ticket, std::stop_token stop) {
  UniqueLock lock(mu_);
  ++untimed_waiters_;
  const bool notified = cv_.wait(lock, stop, [&] {
    mu_.assert_held();
    return generation_ != ticket;
  });
  --untimed_waiters_;
  return notified;
}

std::size_t Notifier::waiting() const {
  MutexLock lock(mu_);
  return untimed_waiters_ + watchers_.size();
}

Notifier::WaitResult Notifier::wait_until(Ticket ticket, Clock& clock,
                                          Clock::TimePoint deadline, std::stop_token stop) {
  return wait_any_until({{this, ticket}}, clock, deadline, std::move(stop));
}

Notifier::WaitResult Notifier::wait_any_until(
    std::initializer_list<std::pair<Notifier*, Ticket>> signals, Clock& clock,
    Clock::TimePoint deadline, std::stop_token stop) {
  // The clock only knows how to sleep until a deadline or a stop, so every way of ending
  // the wait early becomes a stop request on one private source: the caller's stop and a
  // notify of any of the notifiers.
  std::stop_source wake;
  std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
  auto notified = [&] {
    for (const auto& [n, t] : signals) {
      MutexLock lock(n->mu_);
      if (n->generation_ != t) return true;
    }
    return false;
  };

  std::vector<std::list<std::stop_source*>::iterator> registered;
  registered.reserve(signals.size());
  for (const auto& [n, t] : signals) {
    MutexLock lock(n->mu_);
    registered.push_back(n->watchers_.insert(n->watchers_.end(), &wake));
    // A notify before this registration is caught by the generation check below.
  }
  if (!notified()) clock.sleep_until(deadline, wake.get_token());
  auto it = registered.begin();
  for (const auto& [n, t] : signals) {
    MutexLock lock(n->mu_);
    n->watchers_.erase(*it++);
  }

  if (notified()) return WaitResult::kNotified;
  if (stop.stop_requested()) return WaitResult::kStopped;
  return WaitResult::kTimedOut;
}

}  // namespace corvane::runtime
