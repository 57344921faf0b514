// Holds a thread inside a seam (a fault hook, a handler) until the test lets
// it go on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kovra_test {

class Gate {
 public:
  // In the seam: tells the test it is inside, then waits for release().
  void wait_inside() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // False when no thread came inside in time.
  bool wait_entered(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

}  // namespace kovra_test
