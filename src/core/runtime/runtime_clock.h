// Cancellation and clocks: what every blocking wait of the runtime is built
// on. A wait ends when its condition holds, when its CancelToken is cancelled
// or when its deadline passes on the Clock it was given. Tests hand a
// ManualClock to the code under test and move time themselves, so that no test
// sleeps through a real 15 s or 60 s window.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kovra_core::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {
class WakeList;
}

// Keeps a callback registered with a CancelToken or a Clock; removes it when
// destroyed. Destruction waits for a running call of the callback, so the
// owner must not hold a lock that the callback takes while it drops this.
class Registration {
 public:
  Registration() = default;
  ~Registration();
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  friend class CancelToken;
  friend class ManualClock;
  void reset();
  std::vector<std::pair<std::shared_ptr<detail::WakeList>, std::uint64_t>> entries_;
};

// A shared cancellation flag. Copies share the flag; anyone holding a copy may
// cancel. A child token is cancelled with its parent and on its own, without
// cancelling the parent. Cancellation cannot be undone.
class CancelToken {
 public:
  CancelToken();

  // A token that also counts as cancelled once `parent` is.
  static CancelToken child_of(const CancelToken& parent);

  void cancel() const;
  bool is_cancelled() const;

  // Runs `fn` once when the token (or an ancestor) is cancelled, on the
  // cancelling thread; at once when it already is. `fn` must be quick and
  // must not cancel tokens or register callbacks itself.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

enum class WaitStatus { Ready, Cancelled, TimedOut };

// A monotonic clock. Deadlines of every wait in the runtime are measured on
// one of these.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // True when time passes by itself, so that a timed condition wait on the
  // steady clock ends at the right moment. A manual clock instead wakes its
  // waiters through on_advance when it is moved.
  virtual bool real_time() const { return true; }
  [[nodiscard]] virtual Registration on_advance(std::function<void()> fn) const;

  // Sleeps until the deadline (true) or until `cancel` is cancelled (false).
  bool sleep_until(TimePoint deadline, const CancelToken* cancel = nullptr) const;
  bool sleep_for(Duration d, const CancelToken* cancel = nullptr) const;

  // The process's steady clock.
  static const Clock& system();
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// A clock for tests: it stands still until advance() moves it, which wakes
// every wait measured on it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  bool real_time() const override { return false; }
  [[nodiscard]] Registration on_advance(std::function<void()> fn) const override;

  void advance(Duration d);

  // Number of waits currently measured on this clock.
  std::size_t waiters() const;
  // Blocks, in real time and for at most `limit`, until at least `n` waits are
  // measured on this clock; a test calls it before advance() so that the code
  // under test has taken its deadline from the old time. False on time-out.
  bool wait_for_waiters(std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::atomic<std::int64_t> now_ns_;
  std::shared_ptr<detail::WakeList> wakers_;
};

namespace detail {

// Callbacks run when something happens: a cancellation, a move of a manual
// clock. They run under the list's own mutex, so removal waits for them.
class WakeList {
 public:
  std::uint64_t add(std::function<void()> fn);
  void remove(std::uint64_t id);
  void fire();
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> fns_;
  std::uint64_t next_id_ = 1;
};

// The common shape of a blocking wait on (m, cv): build the Waiter before
// locking m (it registers the wake-ups), then call wait() with m locked.
class Waiter {
 public:
  Waiter(std::mutex& m, std::condition_variable& cv, const Clock& clock, const CancelToken* cancel);

  template <class Ready>
  WaitStatus wait(std::unique_lock<std::mutex>& lk, Ready&& ready,
                  std::optional<TimePoint> deadline = std::nullopt) {
    for (;;) {
      if (cancel_ != nullptr && cancel_->is_cancelled()) return WaitStatus::Cancelled;
      if (ready()) return WaitStatus::Ready;
      if (!deadline) {
        cv_.wait(lk);
        continue;
      }
      if (clock_.now() >= *deadline) return WaitStatus::TimedOut;
      if (clock_.real_time()) {
        cv_.wait_until(lk, *deadline);
      } else {
        cv_.wait(lk);
      }
    }
  }

 private:
  std::condition_variable& cv_;
  const Clock& clock_;
  const CancelToken* cancel_;
  Registration clock_registration_;
  Registration cancel_registration_;
};

}  // namespace detail
}  // namespace kovra_core::runtime
