/*
 * Fires callbacks whose deadline has passed, from one background thread that sleeps until the
 * earliest pending deadline. Watches sit in per-thread shards, each with its own mutex, while
 * mutex_ covers the list of shards, the stop flag and the sleep. Where both locks are held, mutex_
 * is taken first and the shard's second, so code that holds a shard's mutex must not ask for
 * mutex_.
 */
#include "app/local_proxy/watchdog.h"

#include <algorithm>

namespace kovra_app::local_proxy {

struct Watchdog::Shard {
  std::mutex mutex;
  std::vector<Watch*> watches;
  // The thread that added to it has ended.
  std::atomic<bool> orphaned{false};
};

Watchdog& Watchdog::instance() {
  static Watchdog watchdog;
  return watchdog;
}

Watchdog::~Watchdog() {
  {
    // Set under the lock, so the thread cannot find done_ false and then miss the notify before it
    // waits.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Watchdog::Shard& Watchdog::local() {
  struct Holder {
    std::shared_ptr<Shard> shard;
    ~Holder() {
      if (shard) shard->orphaned = true;
    }
  };
  thread_local Holder holder;
  if (!holder.shard) {
    auto shard = std::make_shared<Shard>();
    std::lock_guard lock(mutex_);
    shards_.push_back(shard);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    holder.shard = std::move(shard);
  }
  return *holder.shard;
}

void Watchdog::wake_for(Clock::time_point deadline) {
  // The thread either sees the deadline while it looks, or has set its wake
  // time (the latest while looking) before this reads it.
  if (deadline < wake_.load()) {
    // Taking mutex_ holds the notify back until run() has finished its look and given up the lock
    // in its wait.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
}

void Watchdog::add(Watch* watch) {
  Shard& shard = local();
  watch->shard = &shard;
  {
    std::lock_guard lock(shard.mutex);
    shard.watches.push_back(watch);
  }
  wake_for(watch->deadline.load());
}

void Watchdog::remove(Watch* watch) {
  Shard* shard = watch->shard;
  if (shard == nullptr) return;
  std::lock_guard lock(shard->mutex);
  auto& watches = shard->watches;
  const auto it = std::find(watches.begin(), watches.end(), watch);
  // The order of watches does not matter, so the last one fills the gap.
  if (it != watches.end()) {
    *it = watches.back();
    watches.pop_back();
  }
  watch->shard = nullptr;
}

void Watchdog::kick(Watch* watch, std::chrono::milliseconds next) {
  const auto deadline = Clock::now() + next;
  watch->deadline = deadline;
  wake_for(deadline);
}

bool Watchdog::fired(const Watch* watch) const { return watch->fired.load(); }

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    wake_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto wake = Clock::time_point::max();
    for (const auto& shard : shards_) {
      // remove() needs this same mutex, so it waits out a fire() in progress.
      std::lock_guard watches(shard->mutex);
      for (Watch* watch : shard->watches) {
        if (watch->fired) continue;
        const Clock::time_point deadline = watch->deadline;
        if (deadline <= now) {
          // Nothing resets this, so a kick after the firing does not arm the watch again.
          watch->fired = true;
          if (watch->fire) watch->fire();
        } else {
          wake = std::min(wake, deadline);
        }
      }
    }
    // The watches of threads that have ended, once none is left.
    std::erase_if(shards_, [](const std::shared_ptr<Shard>& shard) {
      if (!shard->orphaned) return false;
      std::lock_guard watches(shard->mutex);
      return shard->watches.empty();
    });
    wake_ = wake;
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
}

}  // namespace kovra_app::local_proxy
