// Locks that own what they guard, and a counting semaphore whose waits can be
// cancelled or bounded by a deadline.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "core/runtime/runtime_clock.h"

namespace kovra_core::runtime {

// A value reachable only through a guard that holds the lock. Mutex<> guards
// nothing and only serialises (a configuration lock, say).
template <class T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() { return Guard(std::unique_lock(m_), &value_); }
  std::optional<Guard> try_lock() {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), &value_);
  }

 private:
  std::mutex m_;
  T value_{};
};

// Any number of readers or one writer.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const { return ReadGuard(std::shared_lock(m_), &value_); }
  WriteGuard write() { return WriteGuard(std::unique_lock(m_), &value_); }
  std::optional<ReadGuard> try_read() const {
    std::shared_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard(std::move(lock), &value_);
  }
  std::optional<WriteGuard> try_write() {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return WriteGuard(std::move(lock), &value_);
  }

 private:
  mutable std::shared_mutex m_;
  T value_{};
};

// A counting semaphore. Permits are handed out as move-only Permit values that
// give themselves back when destroyed; they may outlive the Semaphore object.
class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    ~Permit() { release(); }
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  struct Acquired {
    WaitStatus status;
    Permit permit;  // empty unless status is Ready
  };

  explicit Semaphore(std::size_t permits);

  Permit acquire();
  // An empty permit when none is free.
  Permit try_acquire();
  // Waits for a permit until `cancel` is cancelled.
  Acquired acquire(const CancelToken& cancel);
  // Waits for a permit until the deadline on `clock` or a cancellation.
  Acquired acquire_until(const Clock& clock, TimePoint deadline,
                         const CancelToken* cancel = nullptr);

  std::size_t available() const;

 private:
  Acquired wait(const Clock& clock, std::optional<TimePoint> deadline, const CancelToken* cancel);
  std::shared_ptr<State> state_;
};

}  // namespace kovra_core::runtime
