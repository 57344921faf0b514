#include "app/local_proxy/loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/context/detail/fcontext.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "app/local_proxy/proxy_log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVRA_LOOP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KOVRA_LOOP_ASAN 1
#endif
#ifdef KOVRA_LOOP_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace kovra_app::local_proxy::loop {
namespace {

namespace ctx = boost::context;
namespace fc = boost::context::detail;

// As large as a thread's own stack, so that a task can do whatever a thread
// could; only the pages it touches are memory.
constexpr std::size_t kStackBytes = 8u << 20;

struct Task {
  Loops::Loop* loop = nullptr;
  Deferred* deferred = nullptr;  // runs before the task next waits
  std::function<void()> body;
  ctx::stack_context stack;
  fc::fcontext_t self = nullptr;  // where the task goes on
  fc::fcontext_t back = nullptr;  // where its loop goes on
  bool done = false;
#ifdef KOVRA_LOOP_ASAN
  // The sanitizer is told of every change of stack.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  const void* loop_bottom = nullptr;
  std::size_t loop_size = 0;
#endif
};

// A parked task's wait for a socket: armed for this one wait, or kept in
// the epoll set for every wait on it (a Registration's).
struct Waiter {
  Task* task = nullptr;
  int fd = -1;
  std::optional<Clock::time_point> deadline;
  bool timed_out = false;
  bool kept = false;
  // Kept: what the parked task waits for, and what epoll reported that no
  // wait has taken yet.
  std::uint32_t wanted = 0;
  std::uint32_t seen = 0;
  // Kept: runs once at the peer's hang-up or the socket's failure.
  std::function<void()> on_hangup;
};

constexpr std::uint32_t kHangup = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// The readiness a wait for `events` takes: a failure or hang-up always, the
// peer's end of sending for a read.
std::uint32_t wanted_events(short events) {
  std::uint32_t out = EPOLLERR | EPOLLHUP;
  if (events & POLLIN) out |= EPOLLIN | EPOLLRDHUP;
  if (events & POLLOUT) out |= EPOLLOUT;
  return out;
}

// Takes a kept waiter's reported readiness for its wait: true when the wait
// is over. Reads and writes are taken (the caller tries its call again and
// waits anew when it would block); failures and hang-ups stay, as they do
// for the socket.
bool take_ready(Waiter& w) {
  if ((w.seen & w.wanted) == 0) return false;
  w.seen &= ~(w.wanted & (EPOLLIN | EPOLLOUT));
  return true;
}

thread_local Task* current = nullptr;

// Stacks a loop keeps for its next tasks: a new connection then costs no
// mapping, no page faults and no unmapping (which, with the process's other
// threads running, interrupts them all to flush their address translations).
constexpr std::size_t kKeptStacks = 32;

class StackPool {
 public:
  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    for (auto& stack : kept_) guarded_.deallocate(stack);
  }

  // Throws std::bad_alloc when no stack can be mapped.
  ctx::stack_context take() {
    if (kept_.empty()) return guarded_.allocate();
    const auto stack = kept_.back();
    kept_.pop_back();
    return stack;
  }
  void give(ctx::stack_context stack) {
    if (kept_.size() < kKeptStacks) {
      kept_.push_back(stack);
    } else {
      guarded_.deallocate(stack);
    }
  }

 private:
  // With a guard page below, as a thread's stack, so that running out of
  // stack faults instead of writing over other memory.
  ctx::protected_fixedsize_stack guarded_{kStackBytes};
  std::vector<ctx::stack_context> kept_;
};

// The last switch out of a finished task. Its arguments come in registers and
// it keeps nothing on the stack the sanitizer is told is gone.
#ifdef KOVRA_LOOP_ASAN
#define KOVRA_LOOP_UNCHECKED __attribute__((no_sanitize("address")))
#else
#define KOVRA_LOOP_UNCHECKED
#endif
[[noreturn]] __attribute__((noinline)) KOVRA_LOOP_UNCHECKED void leave_task(
    fc::fcontext_t back, [[maybe_unused]] const void* bottom, [[maybe_unused]] std::size_t size) {
#ifdef KOVRA_LOOP_ASAN
  __sanitizer_start_switch_fiber(nullptr, bottom, size);
#endif
  fc::jump_fcontext(back, nullptr);
  std::abort();  // a finished task is never resumed
}

void task_entry(fc::transfer_t from) noexcept;

// What the task left for its next wait, before it waits: it may wait itself
// (a write that cannot go yet), as a wait of its own.
void run_deferred(Task* task) {
  if (Deferred* work = std::exchange(task->deferred, nullptr)) work->run();
}

int poll_wait(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

// What a socket kept in a loop's set holds of its loop, so that it can
// leave the set from any thread: `loop` is cleared, under `mutex`, once the
// loop's thread has ended and its set is read no more.
struct Anchor {
  std::mutex mutex;
  Loops::Loop* loop = nullptr;
  std::atomic<bool> ended{false};
};

}  // namespace

class Loops::Loop {
 public:
  Loop() {
    anchor_->loop = this;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up
    // Without its descriptors (none left to the process) the loop does not
    // start, and says so.
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() {
    stop();
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }

  bool running() const { return thread_.joinable(); }

  std::size_t load() const { return load_.load(std::memory_order_relaxed); }

  // From any thread: `body` starts as a task at the loop's next turn.
  void spawn(std::function<void()> body, std::function<void()> refused) {
    load_.fetch_add(1, std::memory_order_relaxed);
    post([this, body = std::move(body), refused = std::move(refused)]() mutable {
      create(std::move(body), std::move(refused));
    });
  }
  // On the loop's thread: `body` starts as a task once the running one parks.
  void spawn_here(std::function<void()> body, std::function<void()> refused) {
    load_.fetch_add(1, std::memory_order_relaxed);
    create(std::move(body), std::move(refused));
  }

  // Runs `fn` on the loop's thread at its next turn. From any thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void stop() {
    if (thread_.joinable()) {
      post([this] { stopping_ = true; });
      thread_.join();
    }
    std::lock_guard lock(anchor_->mutex);
    anchor_->loop = nullptr;
    anchor_->ended = true;
  }

  const std::shared_ptr<Anchor>& anchor() const { return anchor_; }

  // From another thread, with the anchor's mutex held while the loop has
  // not ended, for a kept socket nobody waits on: it leaves the set at once;
  // what its events name is freed on the loop's thread, after the events
  // the loop has already taken from epoll.
  void forget_from_afar(std::shared_ptr<void> state, int fd, bool kept) {
    if (kept) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    post([state = std::move(state)] {});
  }

  // On a task of this loop: parks it until the socket is ready.
  int wait(Task* task, int fd, short events, std::optional<Clock::time_point> deadline) {
    run_deferred(task);
    if (deadline && Clock::now() >= *deadline) return ETIMEDOUT;
    Waiter waiter;
    waiter.task = task;
    waiter.fd = fd;
    waiter.deadline = deadline;
    epoll_event ev{};
    ev.events = EPOLLONESHOT | EPOLLRDHUP;
    if (events & POLLIN) ev.events |= EPOLLIN;
    if (events & POLLOUT) ev.events |= EPOLLOUT;
    ev.data.ptr = &waiter;
    // Armed for this one wait; a socket new to this loop is added first.
    // Without a socket the wait is for the deadline alone.
    if (fd >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) {
      if (errno != ENOENT || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
    }
    if (deadline) timed_.push_back(&waiter);
    park(task);
    return waiter.timed_out ? ETIMEDOUT : 0;
  }

  // On a task of this loop: parks it until the kept socket is ready. The
  // first wait adds it to the epoll set, edge-triggered, for good.
  int wait_kept(Task* task, Waiter& w, short events, std::optional<Clock::time_point> deadline) {
    run_deferred(task);
    if (deadline && Clock::now() >= *deadline) return ETIMEDOUT;
    w.wanted = wanted_events(events);
    if (!w.kept) {
      if (const int err = keep(w); err != 0) return err;
    } else if (take_ready(w)) {
      return 0;
    }
    w.task = task;
    w.deadline = deadline;
    w.timed_out = false;
    if (deadline) timed_.push_back(&w);
    park(task);
    w.task = nullptr;
    return w.timed_out ? ETIMEDOUT : 0;
  }
  // On the loop's thread: a socket goes into the epoll set for good; 0, or
  // the errno. One that a single wait left in the set (a connect's) is
  // taken over.
  int keep(Waiter& w) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &w;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, w.fd, &ev) != 0 &&
        (errno != EEXIST || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, w.fd, &ev) != 0)) {
      return errno;
    }
    w.kept = true;
    return 0;
  }
  // On a task of this loop: it goes on after the loop's next look at its
  // sockets.
  void yield(Task* task) {
    yielded_.push_back(task);
    park(task);
  }
  // On the loop's thread: a kept socket leaves the epoll set.
  void forget(Waiter& w) {
    if (w.kept) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, w.fd, nullptr);
    w.kept = false;
  }

  // On a task of this loop: parks it until `resume_later` is called.
  void park(Task* task) {
#ifdef KOVRA_LOOP_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, task->loop_bottom, task->loop_size);
#endif
    task->back = fc::jump_fcontext(task->back, nullptr).fctx;
#ifdef KOVRA_LOOP_ASAN
    __sanitizer_finish_switch_fiber(fake, &task->loop_bottom, &task->loop_size);
#endif
    current = task;
  }
  // From any thread: the parked task runs again at the loop's next turn.
  void resume_later(Task* task) {
    post([this, task] { ready_.push_back(task); });
  }

 private:
  // The task's stack and context; `load_` already counts it.
  void create(std::function<void()> body, std::function<void()> refused) {
    auto task = std::make_unique<Task>();
    task->loop = this;
    task->body = std::move(body);
    try {
      task->stack = stacks_.take();
    } catch (const std::exception& e) {
      // No stack to be had: the task is turned away.
      log(LogLevel::Warn, std::string("no stack for a connection: ") + e.what());
      load_.fetch_sub(1, std::memory_order_relaxed);
      if (refused) refused();
      return;
    }
    task->self = fc::make_fcontext(task->stack.sp, task->stack.size, &task_entry);
#ifdef KOVRA_LOOP_ASAN
    task->stack_bottom = static_cast<const char*>(task->stack.sp) - task->stack.size;
    task->stack_size = task->stack.size;
#endif
    ready_.push_back(task.release());
  }

  void resume(Task* task) {
    current = task;
#ifdef KOVRA_LOOP_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, task->stack_bottom, task->stack_size);
#endif
    const fc::fcontext_t parked = fc::jump_fcontext(task->self, task).fctx;
#ifdef KOVRA_LOOP_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    current = nullptr;
    if (task->done) {
      // Off its stack now: the stack goes back to the pool.
      stacks_.give(task->stack);
      delete task;
      load_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      task->self = parked;
    }
  }

  void run() {
    std::vector<epoll_event> events(64);
    std::vector<std::function<void()>> inbox;
    std::vector<Task*> ready;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        inbox.swap(inbox_);
      }
      for (auto& fn : inbox) fn();
      inbox.clear();
      while (!ready_.empty()) {
        ready.swap(ready_);
        for (Task* task : ready) resume(task);
        ready.clear();
      }
      if (stopping_ && load() == 0) {
        std::lock_guard lock(mutex_);
        if (inbox_.empty()) break;
        continue;
      }
      int timeout = -1;
      if (!yielded_.empty()) {
        timeout = 0;
      } else if (!timed_.empty()) {
        auto first = *timed_.front()->deadline;
        for (const Waiter* w : timed_) first = std::min(first, *w->deadline);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        auto* waiter = static_cast<Waiter*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (waiter == nullptr) {
          std::uint64_t count = 0;
          while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
          }
          continue;
        }
        if (waiter->kept) {
          const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
          waiter->seen |= got;
          if ((got & kHangup) != 0 && waiter->on_hangup) std::exchange(waiter->on_hangup, nullptr)();
          if (waiter->task == nullptr || !take_ready(*waiter)) continue;
        }
        if (waiter->deadline) std::erase(timed_, waiter);
        ready_.push_back(waiter->task);
        waiter->task = nullptr;
      }
      if (!timed_.empty()) {
        const auto now = Clock::now();
        std::erase_if(timed_, [&](Waiter* w) {
          if (*w->deadline > now) return false;
          // Disarmed, so that no later event names a wait that has ended;
          // a kept socket stays, its waiter told that nobody waits.
          if (w->fd >= 0 && !w->kept) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, w->fd, nullptr);
          w->timed_out = true;
          ready_.push_back(w->task);
          w->task = nullptr;
          return true;
        });
      }
      // After the tasks the sockets woke.
      ready_.insert(ready_.end(), yielded_.begin(), yielded_.end());
      yielded_.clear();
    }
  }

  StackPool stacks_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::function<void()>> inbox_;  // mutex_
  // The loop thread's own.
  std::vector<Task*> ready_;
  std::vector<Waiter*> timed_;
  std::vector<Task*> yielded_;
  bool stopping_ = false;
  std::atomic<std::size_t> load_{0};
  const std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
};

namespace {

// A task's first frame on its own stack: the loop's first switch to it
// brings the task.
void task_entry(fc::transfer_t from) noexcept {
  auto* task = static_cast<Task*>(from.data);
  task->back = from.fctx;
#ifdef KOVRA_LOOP_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &task->loop_bottom, &task->loop_size);
#endif
  current = task;
  try {
    task->body();
  } catch (const std::exception& e) {
    log(LogLevel::Warn, std::string("connection task failed: ") + e.what());
  } catch (...) {
    log(LogLevel::Warn, "connection task failed");
  }
  task->body = nullptr;
  task->deferred = nullptr;  // its owner is gone with the task's frames
  task->done = true;
#ifdef KOVRA_LOOP_ASAN
  leave_task(task->back, task->loop_bottom, task->loop_size);
#else
  leave_task(task->back, nullptr, 0);
#endif
}

}  // namespace

int wait(int fd, short events, std::optional<Clock::time_point> deadline) {
  if (current == nullptr) return poll_wait(fd, events, deadline);
  return current->loop->wait(current, fd, events, deadline);
}

struct Registration::State {
  Loops::Loop* loop = nullptr;
  std::shared_ptr<Anchor> anchor;  // the loop's, once bound to it
  Waiter waiter;

  // The socket's waits are the loop's of the task that first waits on it.
  void bind() {
    if (loop != nullptr) return;
    loop = current->loop;
    anchor = loop->anchor();
  }
  // On a task of the loop that holds it (not of a later one that took the
  // address of one that has ended).
  bool on_its_loop() const { return current != nullptr && current->loop == loop && !anchor->ended.load(); }
};

Registration::Registration(int fd) : fd_(fd) {}

Registration::~Registration() {
  if (!state_ || state_->loop == nullptr) return;
  if (state_->on_its_loop()) {
    state_->loop->forget(state_->waiter);
    return;
  }
  // Elsewhere the loop may be taking an event that names the waiter: it
  // frees the waiter itself. A loop that has ended reads its set no more.
  const std::shared_ptr<Anchor> anchor = state_->anchor;
  std::lock_guard lock(anchor->mutex);
  if (anchor->loop == nullptr) return;
  const bool kept = state_->waiter.kept;
  anchor->loop->forget_from_afar(std::shared_ptr<State>(std::move(state_)), fd_, kept);
}

bool Registration::waitable_here() const {
  if (!state_ || state_->loop == nullptr) return true;
  return state_->on_its_loop();
}

bool Registration::stranded() const { return state_ && state_->anchor && state_->anchor->ended.load(); }

void Registration::watch(std::function<void()> gone) {
  if (current == nullptr) return;
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->waiter.fd = fd_;
  }
  state_->bind();
  Waiter& w = state_->waiter;
  if (!w.kept && state_->loop->keep(w) != 0) return;
  // A hang-up already reported stays in what was seen.
  if ((w.seen & kHangup) != 0) {
    if (gone) gone();
    return;
  }
  w.on_hangup = std::move(gone);
}

void Registration::unwatch() {
  if (state_) state_->waiter.on_hangup = nullptr;
}

int Registration::wait(short events, std::optional<Clock::time_point> deadline) {
  if (current == nullptr) return poll_wait(fd_, events, deadline);
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->waiter.fd = fd_;
  }
  state_->bind();
  return state_->loop->wait_kept(current, state_->waiter, events, deadline);
}

void defer(Deferred* work) {
  if (current == nullptr) {
    work->run();
    return;
  }
  if (current->deferred != work) run_deferred(current);
  current->deferred = work;
}

void undefer(Deferred* work) {
  if (current != nullptr && current->deferred == work) current->deferred = nullptr;
}

void yield() {
  if (current != nullptr) current->loop->yield(current);
}

void sleep_until(Clock::time_point deadline) {
  if (current == nullptr) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  current->loop->wait(current, -1, 0, deadline);
}

std::shared_ptr<const std::atomic<bool>> here() {
  if (current == nullptr) return {};
  const auto& anchor = current->loop->anchor();
  return {anchor, &anchor->ended};
}

void spawn_here(std::function<void()> task, std::function<void()> refused) {
  current->loop->spawn_here(std::move(task), std::move(refused));
}

void offload(const std::function<void()>& work) {
  Task* task = current;
  if (task == nullptr) {
    work();
    return;
  }
  run_deferred(task);
  Loops::Loop* loop = task->loop;
  std::thread worker([&work, loop, task] {
    work();
    loop->resume_later(task);
  });
  // The task parks before its loop can take the wake-up: the loop runs one
  // task at a time, and this is the one.
  loop->park(task);
  worker.join();
}

Loops::Loops(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

Loops::~Loops() { stop(); }

bool Loops::running() const {
  return std::all_of(loops_.begin(), loops_.end(), [](const auto& l) { return l->running(); });
}

void Loops::each(const std::function<void()>& task) {
  for (auto& l : loops_) l->spawn(task, {});
}

void Loops::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& l : loops_) l->stop();
}

}  // namespace kovra_app::local_proxy::loop
