/*
 * Turns a cancellation or a move of a manual clock into a wake-up on the condition variable of the
 * waits concerned. A Waiter puts a callback into the clock's and the token's WakeLists; cancel()
 * and advance() first change their own state, then fire the list, and the woken wait tests that
 * state again. Locks are taken in one order, the list's mutex and then the wait's, so a Waiter is
 * built before its mutex is locked and dropped after it is released.
 */
#include "core/runtime/runtime_clock.h"

#include <algorithm>
#include <thread>

namespace kovra_core::runtime {

namespace detail {

std::uint64_t WakeList::add(std::function<void()> fn) {
  std::lock_guard lock(m_);
  const std::uint64_t id = next_id_++;
  fns_.emplace_back(id, std::move(fn));
  return id;
}

// Once this returns, the callback is neither running nor able to start, because fire() holds the
// same mutex during its calls. An unknown id removes nothing.
void WakeList::remove(std::uint64_t id) {
  std::lock_guard lock(m_);
  std::erase_if(fns_, [id](const auto& entry) { return entry.first == id; });
}

void WakeList::fire() {
  std::lock_guard lock(m_);
  for (auto& entry : fns_) entry.second();
}

std::size_t WakeList::size() const {
  std::lock_guard lock(m_);
  return fns_.size();
}

Waiter::Waiter(std::mutex& m, std::condition_variable& cv, const Clock& clock,
               const CancelToken* cancel)
    : cv_(cv), clock_(clock), cancel_(cancel) {
  // Taking m before notifying means a wait is either still before its checks, and will see the
  // change, or already blocked, and gets the signal. Without it the signal could fall between the
  // two and be lost.
  auto wake = [&m, &cv] {
    std::lock_guard lock(m);
    cv.notify_all();
  };
  if (!clock.real_time()) clock_registration_ = clock.on_advance(wake);
  if (cancel != nullptr) cancel_registration_ = cancel->on_cancel(wake);
}

}  // namespace detail

// --- Registration ---

Registration::~Registration() {
  reset();
}

Registration::Registration(Registration&& other) noexcept : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void Registration::reset() {
  for (auto& [list, id] : entries_) list->remove(id);
  entries_.clear();
}

// --- CancelToken ---

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<detail::WakeList> wakers = std::make_shared<detail::WakeList>();
  std::shared_ptr<State> parent;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child_of(const CancelToken& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  return CancelToken(std::move(state));
}

void CancelToken::cancel() const {
  if (state_->cancelled.exchange(true)) return;
  state_->wakers->fire();
}

bool CancelToken::is_cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load()) return true;
  }
  return false;
}

Registration CancelToken::on_cancel(std::function<void()> fn) const {
  // Registered on this token and on every ancestor, since cancelling an
  // ancestor does not touch the descendants' lists. The flag keeps it to one
  // call.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto call = [once, fn = std::move(fn)] {
    if (!once->exchange(true)) fn();
  };
  Registration reg;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    reg.entries_.emplace_back(s->wakers, s->wakers->add(call));
  }
  // Checked after registering: a cancellation during the loop may have fired a list before the
  // callback was in it. Both paths may then call, and the flag lets one through.
  if (is_cancelled()) call();
  return reg;
}

// --- Clocks ---

Registration Clock::on_advance(std::function<void()>) const {
  return {};
}

bool Clock::sleep_until(TimePoint deadline, const CancelToken* cancel) const {
  std::mutex m;
  std::condition_variable cv;
  detail::Waiter waiter(m, cv, *this, cancel);
  std::unique_lock lock(m);
  // The condition never holds, so the wait ends by time-out or cancellation. An already cancelled
  // token gives false even when the deadline has passed, since the wait looks at the token first.
  return waiter.wait(
             lock, [] { return false; }, deadline) == WaitStatus::TimedOut;
}

bool Clock::sleep_for(Duration d, const CancelToken* cancel) const {
  return sleep_until(now() + d, cancel);
}

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    // An arbitrary fixed start, far from the steady clock's zero so that
    // code which subtracts a few minutes stays in range.
    : now_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()),
      wakers_(std::make_shared<detail::WakeList>()) {}

TimePoint ManualClock::now() const {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(now_ns_.load())));
}

Registration ManualClock::on_advance(std::function<void()> fn) const {
  Registration reg;
  reg.entries_.emplace_back(wakers_, wakers_->add(std::move(fn)));
  return reg;
}

void ManualClock::advance(Duration d) {
  now_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  wakers_->fire();
}

std::size_t ManualClock::waiters() const {
  return wakers_->size();
}

// Measures the limit on the steady clock, as this one stands still. The count is looked at before
// the limit, so a zero limit still succeeds if enough callbacks are registered.
bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (wakers_->size() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kovra_core::runtime
