// Channels between tasks.
//
// Broadcast<T>: every receiver gets every value sent after it subscribed, in
// order. The channel holds the newest `capacity` values; a receiver that falls
// further behind loses the oldest, and its next receive reports how many it
// missed (status Lagged) before it goes on with the oldest value still held.
// A value sent while nobody is subscribed is dropped.
//
// OneShot<T>: one value from one sender to one receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/runtime_clock.h"

namespace kovra_core::runtime {

enum class RecvStatus {
  Value,      // `value` holds the next value
  Lagged,     // `missed` values were lost; the next receive continues
  Empty,      // try_recv: nothing waiting
  Closed,     // every sender is gone and nothing is left to take
  Cancelled,  // the wait's token was cancelled
  TimedOut,   // the wait's deadline passed
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : ring(cap) {}
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<T>> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        state_ = other.state_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Sends to every current receiver without waiting for any of them;
    // gives how many there were (0: the value was dropped).
    std::size_t send(T value) const {
      std::size_t receivers;
      {
        std::lock_guard lock(state_->m);
        receivers = state_->receivers;
        if (receivers == 0) return 0;
        state_->ring[state_->next_seq % state_->ring.size()] = std::move(value);
        ++state_->next_seq;
      }
      state_->cv.notify_all();
      return receivers;
    }

    Receiver subscribe() const { return Receiver(state_); }

    std::size_t receiver_count() const {
      std::lock_guard lock(state_->m);
      return state_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->m);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->m);
        --state_->senders;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    Received<T> try_recv() {
      std::lock_guard lock(state_->m);
      return take_locked();
    }
    // Waits for the next value (or a lag report, or the close).
    Received<T> recv() { return wait(Clock::system(), std::nullopt, nullptr); }
    Received<T> recv(const CancelToken& cancel) {
      return wait(Clock::system(), std::nullopt, &cancel);
    }
    Received<T> recv_until(const Clock& clock, TimePoint deadline,
                           const CancelToken* cancel = nullptr) {
      return wait(clock, deadline, cancel);
    }

   private:
    friend class Sender;
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->m);
      ++state_->receivers;
      cursor_ = state_->next_seq;
    }
    void detach() {
      if (!state_) return;
      std::lock_guard lock(state_->m);
      if (--state_->receivers == 0) {
        // Nobody can read what is held any more: let it go now.
        for (auto& slot : state_->ring) slot.reset();
      }
      state_.reset();
    }

    Received<T> take_locked() {
      State& s = *state_;
      const std::uint64_t cap = s.ring.size();
      const std::uint64_t oldest = s.next_seq > cap ? s.next_seq - cap : 0;
      if (cursor_ < oldest) {
        Received<T> r{RecvStatus::Lagged, std::nullopt, oldest - cursor_};
        cursor_ = oldest;
        return r;
      }
      if (cursor_ < s.next_seq) {
        Received<T> r{RecvStatus::Value, s.ring[cursor_ % cap], 0};
        ++cursor_;
        return r;
      }
      if (s.senders == 0) return {RecvStatus::Closed, std::nullopt, 0};
      return {RecvStatus::Empty, std::nullopt, 0};
    }

    Received<T> wait(const Clock& clock, std::optional<TimePoint> deadline,
                     const CancelToken* cancel) {
      detail::Waiter waiter(state_->m, state_->cv, clock, cancel);
      std::unique_lock lock(state_->m);
      Received<T> r;
      const WaitStatus status = waiter.wait(
          lock,
          [&] {
            r = take_locked();
            return r.status != RecvStatus::Empty;
          },
          deadline);
      if (status == WaitStatus::Cancelled) return {RecvStatus::Cancelled, std::nullopt, 0};
      if (status == WaitStatus::TimedOut) return {RecvStatus::TimedOut, std::nullopt, 0};
      return r;
    }

    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 0;
  };

  // A channel of `capacity` slots (at least 1) and its first receiver.
  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity == 0 ? 1 : capacity);
    Sender sender(state);
    Receiver receiver(state);
    return {std::move(sender), std::move(receiver)};
  }
};

template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // False when the receiver is already gone (the value is dropped) or a
    // value was sent before.
    bool send(T value) {
      if (!state_) return false;
      bool taken;
      {
        std::lock_guard lock(state_->m);
        taken = !state_->receiver_gone;
        if (taken) state_->value = std::move(value);
        state_->sender_gone = true;
      }
      state_->cv.notify_all();
      state_.reset();
      return taken;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->m);
        state_->sender_gone = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    Received<T> try_recv() {
      std::lock_guard lock(state_->m);
      return take_locked();
    }
    Received<T> recv() { return wait(Clock::system(), std::nullopt, nullptr); }
    Received<T> recv(const CancelToken& cancel) {
      return wait(Clock::system(), std::nullopt, &cancel);
    }
    Received<T> recv_until(const Clock& clock, TimePoint deadline,
                           const CancelToken* cancel = nullptr) {
      return wait(clock, deadline, cancel);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->m);
      state_->receiver_gone = true;
      state_->value.reset();
      // state_ itself is released when this object goes.
    }
    Received<T> take_locked() {
      if (state_->value) {
        Received<T> r{RecvStatus::Value, std::move(state_->value), 0};
        state_->value.reset();
        return r;
      }
      if (state_->sender_gone) return {RecvStatus::Closed, std::nullopt, 0};
      return {RecvStatus::Empty, std::nullopt, 0};
    }
    Received<T> wait(const Clock& clock, std::optional<TimePoint> deadline,
                     const CancelToken* cancel) {
      detail::Waiter waiter(state_->m, state_->cv, clock, cancel);
      std::unique_lock lock(state_->m);
      Received<T> r;
      const WaitStatus status = waiter.wait(
          lock,
          [&] {
            r = take_locked();
            return r.status != RecvStatus::Empty;
          },
          deadline);
      if (status == WaitStatus::Cancelled) return {RecvStatus::Cancelled, std::nullopt, 0};
      if (status == WaitStatus::TimedOut) return {RecvStatus::TimedOut, std::nullopt, 0};
      return r;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kovra_core::runtime
