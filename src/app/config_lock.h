// The application's configuration lock: one plain mutex that serialises every
// change of providers, bindings, modes and client files, and a count of how
// often it was taken. The count lets a test show that a call takes the lock
// exactly once: a second take by a holder would wait for itself for ever.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/runtime/runtime_sync.h"

namespace kovra_app::state {

class ConfigLock {
 public:
  using Guard = kovra_core::runtime::Mutex<>::Guard;

  ConfigLock() = default;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // Counted before waiting, so that a take that never returns is counted too.
  Guard lock() {
    takes_.fetch_add(1, std::memory_order_relaxed);
    return mutex_.lock();
  }
  // Counted only when taken.
  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (guard) takes_.fetch_add(1, std::memory_order_relaxed);
    return guard;
  }

  // Takes so far, since the application object was made.
  std::uint64_t takes() const { return takes_.load(std::memory_order_relaxed); }

 private:
  kovra_core::runtime::Mutex<> mutex_;
  std::atomic<std::uint64_t> takes_{0};
};

}  // namespace kovra_app::state
