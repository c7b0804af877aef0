#include "runtime/executor.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <system_error>

#include "core/mutex.h"
#include "runtime/clock.h"

namespace corvane::runtime {
namespace {

thread_local const Executor* t_current_executor = nullptr;
std::atomic<AbnormalEndObserver> g_abnormal_end_observer{nullptr};

}  // namespace

void set_abnormal_end_observer(AbnormalEndObserver observer) {
  g_abnormal_end_observer.store(observer);
}

void notify_abnormal_end(std::exception_ptr failure) noexcept {
  AbnormalEndObserver observer = g_abnormal_end_observer.load();
  if (observer == nullptr) return;
  try {
    observer(std::move(failure));
  } catch (...) {
    // The observer reports failures; its own must not end the task runner.
  }
}

namespace detail {

void log_abnormal_end(const std::string& task_name) {
  // The exception's text is left out on purpose: it may quote the data being worked on.
  spdlog::error("task '{}' ended abnormally", task_name);
  notify_abnormal_end(std::current_exception());
}

}  // namespace detail

Executor::Executor(Options options) : options_(std::move(options)) {}

Executor::~Executor() { shutdown(); }

bool Executor::enqueue(Job job) {
  std::vector<std::thread> reaped;
  {
    MutexLock lock(mu_);
    if (shutting_down_) return false;
    queue_.push_back(std::move(job));
    bool room = options_.max_workers == 0 || live_ < options_.max_workers;
    if (idle_ < queue_.size() && room) {
      std::size_t index = ++next_index_;
      try {
        threads_.emplace_back([this, index] { worker_loop(index); });
        ++live_;
      } catch (const std::system_error&) {
        // No new thread: a live worker will get to the job later; with none there is
        // nobody to run it.
        if (live_ == 0) {
          queue_.pop_back();
          return false;
        }
        spdlog::warn("executor could not start another worker thread");
      }
    }
    cv_.notify_one();
    // Join the threads of retired workers; they have left the loop and only exit now.
    for (std::thread::id id : retired_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          reaped.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
      }
    }
    retired_.clear();
  }
  for (std::thread& t : reaped) t.join();
  return true;
}

void Executor::worker_loop(std::size_t index) {
  const std::string own_name = options_.thread_name + "-" + std::to_string(index);
  set_current_thread_name(own_name);
  t_current_executor = this;
  UniqueLock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, options_.idle_timeout,
                              [&] { mu_.assert_held(); return !queue_.empty() || shutting_down_; });
    --idle_;
    if (queue_.empty()) {
      if (shutting_down_ || !woken) break;  // shut down, or idle for too long
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (!job.name.empty()) set_current_thread_name(job.name);
    job.fn(stop_.get_token());  // never throws: the job wraps the task in run_to_result
    if (!job.name.empty()) set_current_thread_name(own_name);
    job = Job();  // drop the task's captures outside the lock
    lock.lock();
  }
  --live_;
  if (!shutting_down_) retired_.push_back(std::this_thread::get_id());
}

void Executor::shutdown() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    if (shutting_down_ && threads_.empty()) return;
    shutting_down_ = true;
    threads.swap(threads_);
    retired_.clear();
  }
  stop_.request_stop();
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

bool Executor::on_worker_thread() const { return t_current_executor == this; }

std::size_t Executor::worker_count() const {
  MutexLock lock(mu_);
  return live_;
}

Executor& default_executor() {
  static Executor* executor = new Executor(Executor::Options{});
  return *executor;
}

Executor& command_executor() {
  static Executor* executor = new Executor(Executor::Options{
      .thread_name = "cv-command",
      .max_workers = kCommandThreads,
      .idle_timeout = std::chrono::milliseconds(30000)});
  return *executor;
}

Executor& network_command_executor() {
  static Executor* executor = new Executor(Executor::Options{
      .thread_name = "cv-netcmd",
      .max_workers = kNetworkCommandThreads,
      .idle_timeout = std::chrono::milliseconds(30000)});
  return *executor;
}

Executor& blocking_executor() {
  static Executor* executor = new Executor(Executor::Options{
      .thread_name = "cv-blocking",
      .max_workers = kBlockingThreads,
      .idle_timeout = std::chrono::milliseconds(30000)});
  return *executor;
}

}  // namespace corvane::runtime
