// The process-wide lock of a resource library (MCP servers, prompts, skills,
// projects). Each library has exactly one, held by every operation of that
// library for its whole length, file work included; no library operation
// takes another library's lock. Code that needs several (the resource backup)
// takes them in the order MCP, prompts, skills, projects and releases them in
// reverse.
//
// A lock breaks for good when a holder unwinds with an exception while
// holding it: the library's files may be half written, so every later
// acquisition is refused with the library's own CONFIG_AMBIGUOUS message
// until the process ends. The broken flag is never cleared.
//
//   inline constinit LibraryLock LOCK{"MCP 操作锁不可用。"};
//   auto guard = KOVRA_TRY(LOCK.acquire());   // held until `guard` goes
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kovra_app::library_lock {

class LibraryLock {
 public:
  // Holds the lock until destroyed or moved from. A guard destroyed while an
  // exception that started after it was taken is unwinding breaks the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class LibraryLock;
    explicit Guard(LibraryLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}

    LibraryLock* lock_;
    int exceptions_;
  };

  // `unavailable_message` is the refusal of a broken lock; it must outlive
  // the lock (a string literal).
  explicit constexpr LibraryLock(std::string_view unavailable_message)
      : message_(unavailable_message) {}
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

  // Waits for the lock. A broken lock is refused (also after the wait, when
  // the holder broke it meanwhile); the lock is then not held.
  kovra_core::Result<Guard> acquire();

  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // The refusal of a broken lock: CONFIG_AMBIGUOUS with the library's message.
  kovra_core::KovraError unavailable() const;

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  std::string_view message_;
};

}  // namespace kovra_app::library_lock
