/*
 * Runs jobs on pools of threads that grow on demand and shrink when idle, and provides a periodic
 * tick. submit queues a job and wakes or starts a worker, which loops over the queue until it
 * times out or the pool stops. The mutex guards the queue, the counters and the thread lists, and
 * is released while a job runs or a thread is joined.
 */
#include "core/runtime/runtime.h"

#include <algorithm>

namespace kovra_core::runtime {

ThreadPool::ThreadPool(std::size_t max_threads, Duration idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
  shutdown();
}

std::vector<std::thread> ThreadPool::take_finished_locked() {
  std::vector<std::thread> out;
  for (std::size_t id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
  return out;
}

void ThreadPool::submit(Job job) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(m_);
    if (stopping_) {
      // Unlocked first because the job may itself call submit, which takes the same mutex.
      lock.unlock();
      job();
      return;
    }
    ended = take_finished_locked();
    queue_.push_back(std::move(job));
    // Every waiting thread takes one queued job once woken; start a thread
    // when the waiting ones are all spoken for.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < max_threads_) {
      const std::size_t id = next_id_++;
      threads_.emplace_back(id, std::thread(&ThreadPool::worker, this, id));
    }
  }
  for (std::thread& t : ended) t.join();
}

void ThreadPool::worker(std::size_t id) {
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    const bool woken =
        cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    // Looked at before stopping_, so that jobs queued before shutdown still run.
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = Job();  // whatever the job captured goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_ || !woken) {
      finished_.push_back(id);
      return;
    }
  }
}

void ThreadPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    cv_.notify_all();
    // Moved out and joined without the lock, since workers need it to drain the queue and finish.
    for (auto& entry : threads_) all.push_back(std::move(entry.second));
    threads_.clear();
    finished_.clear();
  }
  for (std::thread& t : all) t.join();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(m_);
  return threads_.size() - finished_.size();
}

Runtime::Runtime(Options options)
    : tasks_(options.max_task_threads, options.idle_timeout),
      blocking_(options.max_blocking_threads, options.idle_timeout) {}

Runtime::~Runtime() {
  shutdown();
}

Runtime& Runtime::global() {
  // Never destroyed: threads still running at exit must not find it gone.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::shutdown() {
  // Cancelled before the joins, so that tasks waiting on their tokens wake up and end.
  root_.cancel();
  // Tasks first: they may still be waiting for blocking work.
  tasks_.shutdown();
  blocking_.shutdown();
}

Interval::Interval(const Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.now() + period) {}

bool Interval::tick(const CancelToken* cancel) {
  if (!clock_.sleep_until(next_, cancel)) return false;
  const TimePoint now = clock_.now();
  // A zero period would divide by zero below.
  if (period_ <= Duration::zero()) {
    next_ = now;
    return true;
  }
  // With a period of 10 and a tick due at 100, waking at 125 gives 2 missed and the next tick at
  // 130.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

void Interval::reset(Duration period) {
  period_ = period;
  next_ = clock_.now() + period;
}

}  // namespace kovra_core::runtime
