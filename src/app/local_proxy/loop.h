// Cooperative I/O for the proxy's connections. A few loop threads each run
// many tasks (one per client connection), every task on a stack of its own;
// a task whose socket call would block parks until epoll says the socket is
// ready, and its loop runs the other tasks meanwhile. A loop that finds
// several sockets ready serves them all before it sleeps again, so under
// load a request costs far fewer sleeps and wake-ups than on a thread of its
// own, which sleeps in every read.
//
// The same calls work off a loop (tests, the general client's callbacks, any
// other thread): there wait() is poll(2) and offload() runs its work in place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kovra_app::local_proxy::loop {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (POLLIN and/or POLLOUT), has hung
// up or failed, or `deadline` passes. 0 when ready (the next call on the
// socket tells a hang-up or failure), ETIMEDOUT at the deadline, else the
// errno of the wait itself.
int wait(int fd, short events, std::optional<Clock::time_point> deadline = std::nullopt);

// Returns at `deadline`; on a loop's task the loop runs the others meanwhile.
void sleep_until(Clock::time_point deadline);

// On a loop's task: the loop runs its other ready tasks and looks at its
// sockets once before the calling task goes on, so that a task with work
// always at hand (an accept loop in a storm of connections) starves none of
// them. Elsewhere it returns at once.
void yield();

// A watch on socket `fd` for a task that waits on another socket meanwhile
// (an upstream) and would not see its client leave: between start() and
// stop(), `gone` runs once, on the loop's thread, when the peer hangs up or
// the socket fails. One watch serves a connection's every request: stopping
// costs no system call (the socket's next wait takes its registration).
// Made, used and ended on a loop's task; elsewhere it watches nothing.
class HangupWatch {
 public:
  explicit HangupWatch(int fd);
  ~HangupWatch();
  void start(std::function<void()> gone);
  void stop();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// On a loop's task: `task` starts on the same loop, once the calling task
// parks. When no stack can be had for it, `refused` runs instead.
void spawn_here(std::function<void()> task, std::function<void()> refused);

// Runs `work` to its end. On a loop's task it runs on a thread of its own
// while the task is parked, so that blocking work (name resolution, the
// general client, the secure store) holds up no other connection; elsewhere
// it runs in place.
void offload(const std::function<void()>& work);

// The loop threads.
class Loops {
 public:
  explicit Loops(std::size_t count);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // False when a loop could not start (no descriptors left for it).
  bool running() const;
  // Starts a copy of `task` on every loop. From any thread.
  void each(const std::function<void()>& task);
  // Waits for every task to end, then ends the threads.
  void stop();

  class Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  bool stopped_ = false;
};

}  // namespace kovra_app::local_proxy::loop
