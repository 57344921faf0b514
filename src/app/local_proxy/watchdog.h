// One thread watches the deadlines of the proxy's timed waits (the silence
// of an upstream exchange, the life of a client connection) and fires a
// watch whose deadline passes; no request or connection starts a thread or
// a timer of its own for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra_app::local_proxy {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Shard;

  struct Watch {
    // Read by the watchdog's thread while its owner moves it (kick).
    std::atomic<Clock::time_point> deadline{};
    // Called once, on the watchdog's thread with the lock of the watches
    // added on the thread that added this one held: it must be short and
    // must not call back into the watchdog. After remove() returns it is
    // never called.
    std::function<void()> fire;
    std::atomic<bool> fired{false};
    // Where add() put it.
    Shard* shard = nullptr;
  };

  static Watchdog& instance();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A watch is added with the watches of the calling thread and removed
  // from there by any thread: the proxy's loops each keep to their own, so
  // adding and removing a request's watch is never held up by another loop.
  void add(Watch* watch);
  void remove(Watch* watch);
  // Moves the deadline to `next` from now; takes the lock only when the
  // watchdog must wake sooner than it means to.
  void kick(Watch* watch, std::chrono::milliseconds next);
  bool fired(const Watch* watch) const;

 private:
  Watchdog() = default;
  void run();
  // The calling thread's watches, made (and the watchdog's thread started)
  // at its first watch.
  Shard& local();
  // Wakes the thread when `deadline` comes before its next look.
  void wake_for(Clock::time_point deadline);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Every thread's watches, held on after the thread ends until the last of
  // them is removed.
  std::vector<std::shared_ptr<Shard>> shards_;
  // When the thread wakes next on its own; the latest time while it looks
  // at the deadlines, so that a deadline moved meanwhile wakes it again.
  std::atomic<Clock::time_point> wake_{Clock::time_point::max()};
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kovra_app::local_proxy
