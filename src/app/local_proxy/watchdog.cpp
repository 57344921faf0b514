#include "app/local_proxy/watchdog.h"

#include <algorithm>

namespace kovra_app::local_proxy {

Watchdog& Watchdog::instance() {
  static Watchdog watchdog;
  return watchdog;
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::add(Watch* watch) {
  std::lock_guard lock(mutex_);
  watches_.push_back(watch);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // A later deadline is found when the thread wakes; an earlier one wakes it.
  if (watch->deadline.load() < wake_.load()) cv_.notify_all();
}

void Watchdog::remove(Watch* watch) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(watches_.begin(), watches_.end(), watch);
  if (it != watches_.end()) {
    *it = watches_.back();
    watches_.pop_back();
  }
}

void Watchdog::kick(Watch* watch, std::chrono::milliseconds next) {
  const auto deadline = Clock::now() + next;
  watch->deadline = deadline;
  // The thread either sees the new deadline while it looks, or has set its
  // wake time (the latest while looking) before this reads it.
  if (deadline < wake_.load()) {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
}

bool Watchdog::fired(const Watch* watch) const { return watch->fired.load(); }

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    wake_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto wake = Clock::time_point::max();
    for (Watch* watch : watches_) {
      if (watch->fired) continue;
      const Clock::time_point deadline = watch->deadline;
      if (deadline <= now) {
        watch->fired = true;
        if (watch->fire) watch->fire();
      } else {
        wake = std::min(wake, deadline);
      }
    }
    wake_ = wake;
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
  }
}

}  // namespace kovra_app::local_proxy
