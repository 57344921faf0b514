// One thread watches the deadlines of the proxy's timed waits (the silence
// of an upstream exchange, the life of a client connection) and fires a
// watch whose deadline passes; no request or connection starts a thread or
// a timer of its own for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra_app::local_proxy {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Watch {
    Clock::time_point deadline;
    // Called once, on the watchdog's thread with its lock held: it must be
    // short and must not call back into the watchdog. After remove()
    // returns it is never called.
    std::function<void()> fire;
    bool fired = false;
  };

  static Watchdog& instance();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void add(Watch* watch);
  void remove(Watch* watch);
  // Moves the deadline to `next` from now.
  void kick(Watch* watch, std::chrono::milliseconds next);
  bool fired(const Watch* watch) const;

 private:
  Watchdog() = default;
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Watch*> watches_;
  // When the thread wakes next on its own.
  Clock::time_point wake_ = Clock::time_point::max();
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kovra_app::local_proxy
