/*
 * Guards work with a mutex that remembers failure: an exception unwinding through a Guard marks
 * the lock broken, and acquire() refuses a broken lock.
 */
#include "app/library_lock.h"

#include <string>

namespace kovra_app::library_lock {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

LibraryLock::Guard::~Guard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_) {
    lock_->broken_.store(true, std::memory_order_release);
  }
  lock_->mutex_.unlock();
}

kovra_core::Result<LibraryLock::Guard> LibraryLock::acquire() {
  if (broken()) return unavailable();
  mutex_.lock();
  // Checked again because the previous holder may have broken it during the wait.
  if (broken()) {
    mutex_.unlock();
    return unavailable();
  }
  return Guard(this);
}

KovraError LibraryLock::unavailable() const {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message_));
}

}  // namespace kovra_app::library_lock
