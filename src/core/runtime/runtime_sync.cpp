/*
 * Counts free permits in a State shared by the Semaphore and the permits it hands out. An acquire
 * takes one off the count under the state's mutex, waiting or coming back empty if none is free,
 * and release() adds it back and wakes the waiters.
 */
#include "core/runtime/runtime_sync.h"

#include <condition_variable>

namespace kovra_core::runtime {

struct Semaphore::State {
  std::mutex m;
  std::condition_variable cv;
  std::size_t available = 0;
};

void Semaphore::Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->m);
    ++state_->available;
  }
  // notify_all: waiters may also be waiting for cancellation or a deadline,
  // and the one woken must be one that can still take the permit.
  state_->cv.notify_all();
  // Dropping the state leaves the permit empty, so a second release() or the destructor cannot add
  // to the count twice.
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

Semaphore::Permit Semaphore::acquire() {
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->available > 0; });
  --state_->available;
  return Permit(state_);
}

Semaphore::Permit Semaphore::try_acquire() {
  std::lock_guard lock(state_->m);
  if (state_->available == 0) return Permit();
  --state_->available;
  return Permit(state_);
}

Semaphore::Acquired Semaphore::acquire(const CancelToken& cancel) {
  return wait(Clock::system(), std::nullopt, &cancel);
}

Semaphore::Acquired Semaphore::acquire_until(const Clock& clock, TimePoint deadline,
                                             const CancelToken* cancel) {
  return wait(clock, deadline, cancel);
}

Semaphore::Acquired Semaphore::wait(const Clock& clock, std::optional<TimePoint> deadline,
                                    const CancelToken* cancel) {
  detail::Waiter waiter(state_->m, state_->cv, clock, cancel);
  std::unique_lock lock(state_->m);
  const WaitStatus status = waiter.wait(
      lock, [&] { return state_->available > 0; }, deadline);
  if (status != WaitStatus::Ready) return {status, Permit()};
  // The lock is still held from the check that a permit was free, so no other thread can have
  // taken it.
  --state_->available;
  return {WaitStatus::Ready, Permit(state_)};
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->m);
  return state_->available;
}

}  // namespace kovra_core::runtime
