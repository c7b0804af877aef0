// Where work runs. An Executor runs tasks on a pool of named worker threads; the default
// one grows on demand, because background loops block for as long as their work takes and
// their number is not bounded. Frontend commands, whose number a caller decides, run on
// bounded pools of their own: those that may wait on a peer on one
// (network_command_executor), all others on another (command_executor), so that no number
// of stalled servers holds up a command that only needs the local store. A further
// bounded pool runs the database and file work (run_blocking).
//
// A task never takes the process down: an exception that escapes it is caught, logged
// without its message (it may carry user data) and turned into a failed result with the
// text kTaskAbnormalEnd and the code ErrorCode::kTaskAbnormalEnd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/result.h"

namespace corvane::runtime {

// Told of every exception that a task or a command body let escape, on the thread that
// caught it, before the failure is turned into a result (the crash reports install one).
// A plain function pointer: set once at start-up, read without a lock.
using AbnormalEndObserver = void (*)(std::exception_ptr);
void set_abnormal_end_observer(AbnormalEndObserver observer);
// Hands the failure to the observer, if one is set. Never throws.
void notify_abnormal_end(std::exception_ptr failure) noexcept;

inline constexpr const char* kTaskAbnormalEnd = "job ended abnormally";
inline constexpr const char* kExecutorStopped = "runtime shut down";

namespace detail {

template <class R>
struct TaskValue {
  using type = R;
};
template <class T>
struct TaskValue<Result<T>> {
  using type = T;
};

// The shared slot between a running task and its handle.
template <class T>
class TaskState {
 public:
  void set(Result<T> r) {
    MutexLock lock(mu_);
    result_.emplace(std::move(r));
    cv_.notify_all();
  }
  void wait() {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&] { mu_.assert_held(); return result_.has_value(); });
  }
  bool wait(std::stop_token stop) {
    UniqueLock lock(mu_);
    return cv_.wait(lock, stop, [&] { mu_.assert_held(); return result_.has_value(); });
  }
  bool ready() {
    MutexLock lock(mu_);
    return result_.has_value();
  }
  Result<T> take() {
    wait();
    MutexLock lock(mu_);
    Result<T> r = std::move(*result_);
    return r;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<T>> result_ GUARDED_BY(mu_);
};

void log_abnormal_end(const std::string& task_name);

// Runs fn (with or without a stop token) and turns whatever it returns or throws into a
// Result.
template <class T, class F>
Result<T> run_to_result(F& fn, std::stop_token stop, const std::string& name) {
  try {
    using R = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                          std::invoke_result<F&, std::stop_token>,
                                          std::invoke_result<F&>>::type;
    auto call = [&]() -> R {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return fn(stop);
      } else {
        return fn();
      }
    };
    if constexpr (std::is_void_v<R>) {
      call();
      return Result<T>();
    } else {
      return Result<T>(call());
    }
  } catch (...) {
    log_abnormal_end(name);
    return Error::message(kTaskAbnormalEnd).with_code(ErrorCode::kTaskAbnormalEnd);
  }
}

template <class F>
using task_value_t = typename TaskValue<std::remove_cvref_t<typename std::conditional_t<
    std::is_invocable_v<F&, std::stop_token>, std::invoke_result<F&, std::stop_token>,
    std::invoke_result<F&>>::type>>::type;

}  // namespace detail

// The result of a spawned task. Dropping the handle detaches the task (it still runs).
// get() may be called once; wait() any number of times. Thread-safe.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }
  bool ready() const { return state_->ready(); }
  void wait() const { state_->wait(); }
  // False when `stop` ended the wait before the task did.
  bool wait(std::stop_token stop) const { return state_->wait(std::move(stop)); }
  // Waits, then hands out the task's result (once).
  Result<T> get() { return state_->take(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

class Executor {
 public:
  struct Options {
    std::string thread_name = "cv-worker";  // workers are named "<name>-<n>" (15 bytes)
    std::size_t max_workers = 0;            // 0: grow without bound
    std::chrono::milliseconds idle_timeout{30000};  // an idle worker retires after this
  };

  Executor() : Executor(Options()) {}
  explicit Executor(Options options);
  // Shuts down (see shutdown()).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn() or fn(std::stop_token) on a worker. The stop token is requested at
  // shutdown; long-running tasks should honour it. While the task runs, its worker
  // thread carries `name` (unless empty). fn may return void, a value or a Result<T>; the handle
  // yields a Result either way. After shutdown the task does not run and its result is
  // kExecutorStopped.
  template <class F>
  auto spawn(std::string name, F fn) -> TaskHandle<detail::task_value_t<F>> {
    using T = detail::task_value_t<F>;
    auto state = std::make_shared<detail::TaskState<T>>();
    // Held through a shared pointer so that move-only tasks (owning a Permit, say) fit
    // into the copyable std::function of the queue.
    auto task = std::make_shared<F>(std::move(fn));
    bool queued = enqueue(Job{name, [state, task = std::move(task), name](
                                        std::stop_token stop) mutable {
      Result<T> result = detail::run_to_result<T>(*task, std::move(stop), name);
      // What the task owns (a Permit, a connection) goes before the result is seen, so
      // that whoever waits for the result finds those released.
      task.reset();
      state->set(std::move(result));
    }});
    if (!queued) state->set(Error::message(kExecutorStopped));
    return TaskHandle<T>(std::move(state));
  }

  // Requests stop on every task's token, lets the workers finish the queued tasks and
  // joins them. Idempotent. REQUIRES: not called from one of this executor's tasks.
  void shutdown();

  // Whether the calling thread is one of this executor's workers.
  bool on_worker_thread() const;
  // Live worker threads (for tests and diagnostics).
  std::size_t worker_count() const;

 private:
  struct Job {
    std::string name;
    std::function<void(std::stop_token)> fn;
  };
  bool enqueue(Job job);
  void worker_loop(std::size_t index);

  const Options options_;
  std::stop_source stop_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // live and retired-not-joined
  std::vector<std::thread::id> retired_ GUARDED_BY(mu_);
  std::size_t live_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  std::size_t next_index_ GUARDED_BY(mu_) = 0;
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

// The process-wide executor for commands and background tasks (unbounded, threads
// "cv-worker-<n>"). Created on first use and never destroyed, so that background loops
// still running at exit do not hold the process up.
Executor& default_executor();

// The process-wide pool for frontend commands: at most kCommandThreads threads
// "cv-command-<n>"; further commands wait in its queue and start in the order they came.
// Created on first use and never destroyed.
inline constexpr std::size_t kCommandThreads = 32;
Executor& command_executor();

// The process-wide pool for frontend commands that may wait on a peer (logins, server
// changes, downloads, sends): at most kNetworkCommandThreads threads "cv-netcmd-<n>",
// which mostly sleep on sockets; further such commands wait in its queue, in order.
// Created on first use and never destroyed.
inline constexpr std::size_t kNetworkCommandThreads = 64;
Executor& network_command_executor();

// The process-wide pool for database and file work: at most kBlockingThreads threads
// "cv-blocking-<n>". Created on first use and never destroyed.
inline constexpr std::size_t kBlockingThreads = 16;
Executor& blocking_executor();

// Runs fn on the blocking pool and waits for its result; inline when the caller already
// is a blocking-pool thread (so nested calls cannot exhaust the pool). fn may return
// void, a value or a Result<T>; an exception becomes kTaskAbnormalEnd.
template <class F>
auto run_blocking(F fn) -> Result<detail::task_value_t<F>> {
  using T = detail::task_value_t<F>;
  Executor& pool = blocking_executor();
  if (pool.on_worker_thread()) return detail::run_to_result<T>(fn, {}, "blocking");
  return pool.spawn(std::string(), std::move(fn)).get();
}

}  // namespace corvane::runtime
