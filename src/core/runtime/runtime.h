// The process's task runtime: plain threads and joinable task handles.
//
// A Runtime has two pools. Tasks (page commands, background loops, one task
// per proxy connection) run on an elastic pool that starts a thread whenever
// every thread is busy, so a task may block on a lock, a channel or a timer
// without starving the others; idle threads end after a while. File and
// child-process work goes to the blocking pool, which is capped and queues
// beyond its cap. Every task gets a CancelToken that is cancelled by
// Task::cancel and by Runtime::shutdown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/runtime_clock.h"

namespace kovra_core::runtime {

// A move-only nullary callable, type-erased.
class Job {
 public:
  Job() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Job>) explicit Job(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Threads started on demand up to `max_threads`; a thread that has been idle
// for `idle_timeout` ends. Jobs beyond the cap wait in order.
class ThreadPool {
 public:
  ThreadPool(std::size_t max_threads, Duration idle_timeout);
  // Runs every queued job, then joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // After shutdown() the job runs at once on the calling thread, so that a
  // task handle never waits for a job that no thread will take.
  void submit(Job job);
  void shutdown();
  std::size_t thread_count() const;

 private:
  void worker(std::size_t id);
  // Takes the threads that have ended out of threads_, to be joined without m_.
  std::vector<std::thread> take_finished_locked();

  const std::size_t max_threads_;
  const Duration idle_timeout_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::size_t next_id_ = 0;
  std::vector<std::pair<std::size_t, std::thread>> threads_;
  std::vector<std::size_t> finished_;
};

namespace detail {

template <class T>
struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<Stored> value;
  std::exception_ptr error;
  CancelToken cancel;
};

}  // namespace detail

// A handle on a spawned task. Dropping the handle does not stop the task.
template <class T>
class Task {
 public:
  Task() = default;

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const {
    std::lock_guard lock(state_->m);
    return state_->done;
  }

  // Waits for the end of the task and hands over its result (once); an
  // exception the task let escape is thrown here.
  T join() {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->done; });
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

  // True when the task ended before the deadline on `clock`.
  bool wait_until(const Clock& clock, TimePoint deadline) const {
    detail::Waiter waiter(state_->m, state_->cv, clock, nullptr);
    std::unique_lock lock(state_->m);
    return waiter.wait(
               lock, [&] { return state_->done; }, deadline) == WaitStatus::Ready;
  }
  bool wait_for(Duration d) const { return wait_until(Clock::system(), Clock::system().now() + d); }

  // Asks the task to stop; it sees the request through its token.
  void cancel() const { state_->cancel.cancel(); }
  const CancelToken& cancel_token() const { return state_->cancel; }

 private:
  friend class Runtime;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// The token of the task running on this thread; nullptr outside tasks.
inline thread_local const CancelToken* current_task_token = nullptr;

template <class F>
auto invoke_task(F& f, const CancelToken& token) {
  struct Current {
    const CancelToken* outer = current_task_token;
    explicit Current(const CancelToken& t) { current_task_token = &t; }
    ~Current() { current_task_token = outer; }
  } current(token);
  if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
    return f(token);
  } else {
    return f();
  }
}

template <class F>
using TaskResult = decltype(invoke_task(std::declval<F&>(), std::declval<const CancelToken&>()));

}  // namespace detail

class Runtime {
 public:
  struct Options {
    std::size_t max_task_threads = 512;
    std::size_t max_blocking_threads = 64;
    Duration idle_timeout = std::chrono::seconds(10);
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  // shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, built on first use and never destroyed (the
  // desktop shell calls shutdown() on quit).
  static Runtime& global();

  // Runs f() or f(const CancelToken&) as a task.
  template <class F>
  Task<detail::TaskResult<std::decay_t<F>>> spawn(F&& f) {
    return start(tasks_, std::forward<F>(f));
  }
  // Runs f on the blocking pool: file system and child-process work.
  template <class F>
  Task<detail::TaskResult<std::decay_t<F>>> run_blocking(F&& f) {
    return start(blocking_, std::forward<F>(f));
  }

  // Cancels every task's token and waits for every task to end. Idempotent.
  void shutdown();
  // Cancelled by shutdown(); every task's token is a child of it.
  const CancelToken& token() const { return root_; }

  std::size_t task_threads() const { return tasks_.thread_count(); }
  std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  template <class F>
  Task<detail::TaskResult<std::decay_t<F>>> start(ThreadPool& pool, F&& f) {
    using T = detail::TaskResult<std::decay_t<F>>;
    auto state = std::make_shared<detail::TaskState<T>>();
    state->cancel = CancelToken::child_of(root_);
    pool.submit(Job([state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
      std::optional<typename detail::TaskState<T>::Stored> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<T>) {
          detail::invoke_task(fn, state->cancel);
          value.emplace();
        } else {
          value.emplace(detail::invoke_task(fn, state->cancel));
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(state->m);
      state->value = std::move(value);
      state->error = error;
      state->done = true;
      state->cv.notify_all();
    }));
    return Task<T>(std::move(state));
  }

  CancelToken root_;
  ThreadPool tasks_;
  ThreadPool blocking_;
};

// The cancel token of the task this thread is running (cancelled by
// Task::cancel and Runtime::shutdown), or nullptr outside a task. Code that
// blocks on the network takes it when its caller passes no token, so that
// quitting never waits for a request.
inline const CancelToken* current_cancel_token() {
  return detail::current_task_token;
}
// `given`, or else the running task's token.
inline const CancelToken* cancel_or_current(const CancelToken* given) {
  return given != nullptr ? given : current_cancel_token();
}

template <class F>
auto spawn(F&& f) {
  return Runtime::global().spawn(std::forward<F>(f));
}
template <class F>
auto run_blocking(F&& f) {
  return Runtime::global().run_blocking(std::forward<F>(f));
}

// Ticks every `period` on `clock`, the first tick one period after
// construction. A tick that was missed (the caller came late) is not made up:
// the next one falls on the next whole period.
class Interval {
 public:
  Interval(const Clock& clock, Duration period);

  // Sleeps until the next tick; false when `cancel` was cancelled first.
  bool tick(const CancelToken* cancel = nullptr);
  // Moves the next tick to one (new) period from now.
  void reset(Duration period);
  void reset() { reset(period_); }
  TimePoint next() const { return next_; }

 private:
  const Clock& clock_;
  Duration period_;
  TimePoint next_;
};

}  // namespace kovra_core::runtime
