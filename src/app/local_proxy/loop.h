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

// A socket kept in one loop's epoll set for good, edge-triggered: a served
// connection, which one task waits on again and again, or a kept-alive
// upstream connection, which the tasks of one loop take in turn. On a loop
// it is handed to epoll once, at its first wait, and every later wait costs
// no system call of its own; readiness that came while nobody waited is kept
// for the next wait, whichever task of that loop makes it. Off a loop it
// waits as wait() does. Once a task has waited on it, only tasks of that
// loop wait on it, one at a time (waitable_here() tells). It may be
// destroyed on any thread: the socket has left the set of a loop still
// running when the destructor returns, so that it can be closed then.
class Registration {
 public:
  explicit Registration(int fd);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // True when the caller may wait on it: no loop's set holds it yet, or the
  // caller is a task of the loop whose set does.
  bool waitable_here() const;
  // True when the loop whose set holds it has ended: nobody can wait on it
  // any more.
  bool stranded() const;

  // As wait(fd, events, deadline).
  int wait(short events, std::optional<Clock::time_point> deadline = std::nullopt);

  // For a task that waits on another socket meanwhile (an upstream) and
  // would not see this one's peer leave: until unwatch(), `gone` runs once,
  // on the loop's thread, when the peer hangs up or the socket fails (at
  // once when it already has). No system call beyond the socket's first
  // registration. Off a loop it watches nothing.
  void watch(std::function<void()> gone);
  void unwatch();

  struct State;

 private:
  int fd_;
  std::unique_ptr<State> state_;
};

// Bytes a task has gathered for a peer while more may follow at once (a
// reply's head and the first pieces of its body): on a loop, run() is called
// just before the task next waits or hands work off, so that what comes
// together leaves in one write and nothing waits while the task does.
// Elsewhere defer() runs it at once.
class Deferred {
 public:
  virtual void run() = 0;

 protected:
  ~Deferred() = default;
};
// One per task: a later call replaces an earlier one, which is then run.
void defer(Deferred* work);
// Takes `work` back when it is the one deferred (it has been done otherwise).
void undefer(Deferred* work);

// The calling task's loop, as a flag that turns true once the loop has
// ended (while it is held, its address names that loop alone); empty off a
// loop.
std::shared_ptr<const std::atomic<bool>> here();

// Returns at `deadline`; on a loop's task the loop runs the others meanwhile.
void sleep_until(Clock::time_point deadline);

// On a loop's task: the loop runs its other ready tasks and looks at its
// sockets once before the calling task goes on, so that a task with work
// always at hand (an accept loop in a storm of connections) starves none of
// them. Elsewhere it returns at once.
void yield();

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
