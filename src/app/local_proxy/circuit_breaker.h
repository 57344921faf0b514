// One circuit breaker per provider of a running proxy. Too many consecutive
// failures, or too high a share of failures once enough attempts are
// counted, open it; after the time-out one trial request at a time passes,
// and enough successful trials close it again while one failed trial opens
// it once more.
//
// Every change of state, with the counters it reads and resets, happens
// under one mutex, so that a report and an admission never see a half-made
// transition. A closed breaker (the usual case) admits and counts a success
// without it: both loops' requests pass through the same breaker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kovra_app::local_proxy::circuit_breaker {

struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 4;
  std::uint32_t success_threshold = 2;
  std::uint64_t timeout_seconds = 60;
  double error_rate_threshold = 0.6;
  std::uint32_t min_requests = 10;

  bool operator==(const CircuitBreakerConfig&) const = default;
};

enum class CircuitState { Closed, Open, HalfOpen };
std::string_view state_name(CircuitState state);  // "closed", "open", "half_open"

struct CircuitBreakerStats {
  CircuitState state = CircuitState::Closed;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t total_requests = 0;
  std::uint32_t failed_requests = 0;

  // {"state", "consecutiveFailures", "consecutiveSuccesses", "totalRequests",
  // "failedRequests"}
  nlohmann::ordered_json to_json() const;
};

struct Admission {
  bool admitted = false;
  bool holds_permit = false;  // the half-open trial permit
};

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CircuitBreaker(CircuitBreakerConfig config) : config_(config) {}

  // `now` is a seam for tests; without it the clock is read only when the
  // breaker is not closed.
  Admission allow_request();
  Admission allow_request(Clock::time_point now);
  void record_success(bool holds_permit);
  void record_failure(bool holds_permit, Clock::time_point now = Clock::now());
  // Gives back a trial permit without an outcome; never below zero.
  void release_half_open_permit();
  CircuitBreakerStats get_stats() const;

 private:
  void open_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  CircuitBreakerConfig config_;
  // Written under the mutex; read without it.
  std::atomic<CircuitState> state_{CircuitState::Closed};
  std::optional<Clock::time_point> opened_at_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<std::uint32_t> consecutive_successes_{0};
  // With the successes of a closed breaker not yet counted in it.
  std::atomic<std::uint32_t> total_requests_{0};
  std::atomic<std::uint32_t> failed_requests_{0};
  std::uint32_t half_open_in_flight_ = 0;
  // The successes of a closed breaker, counted apart by thread: threads
  // answering at once through one provider write no line they share (nor
  // one that every request reads). Moved into total_requests_ under the
  // mutex.
  struct alignas(64) Tally {
    std::atomic<std::uint32_t> successes{0};
  };
  static constexpr std::size_t kTallies = 8;
  std::array<Tally, kTallies> tallies_;
  // Moves the tallies into total_requests_; the mutex held.
  void count_tallies_locked();
  // Clears every count of requests; the mutex held.
  void clear_counts_locked();
};

// Hands a half-open trial permit back when dropped while still armed.
class Probe {
 public:
  Probe(CircuitBreaker* breaker, bool armed) : breaker_(breaker), armed_(armed) {}
  Probe(Probe&& other) noexcept : breaker_(other.breaker_), armed_(other.armed_) {
    other.armed_ = false;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (armed_ && breaker_ != nullptr) breaker_->release_half_open_permit();
  }
  void success() { breaker_->record_success(take()); }
  void failure() { breaker_->record_failure(take()); }
  // Neither success nor failure: only the permit goes back.
  void neutral() {
    if (take()) breaker_->release_half_open_permit();
  }

 private:
  bool take() { return std::exchange(armed_, false); }
  CircuitBreaker* breaker_;
  bool armed_;
};

}  // namespace kovra_app::local_proxy::circuit_breaker
