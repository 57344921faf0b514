/*
 * Decides whether a request may go to a provider and learns from its outcome. A caller asks
 * allow_request first, then reports the result with the permit flag it was given, or releases the
 * permit when there is no result. Transitions and the counters behind them change under the mutex,
 * while a closed breaker admits requests and tallies successes without it. Those tallies are
 * folded into the total when a failure is recorded, the moment the error rate is needed.
 */
#include "app/local_proxy/circuit_breaker.h"

#include <cstdio>

#include <string>

#include "app/local_proxy/proxy_log.h"

namespace kovra_app::local_proxy::circuit_breaker {

std::string_view state_name(CircuitState state) {
  switch (state) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half_open";
  }
  // Reached only by a value outside the enumeration.
  return "closed";
}

nlohmann::ordered_json CircuitBreakerStats::to_json() const {
  nlohmann::ordered_json out;
  out["state"] = std::string(state_name(state));
  out["consecutiveFailures"] = consecutive_failures;
  out["consecutiveSuccesses"] = consecutive_successes;
  out["totalRequests"] = total_requests;
  out["failedRequests"] = failed_requests;
  return out;
}

Admission CircuitBreaker::allow_request() {
  // Tested before the other overload is called, so that a closed breaker costs no clock reading.
  if (state_.load(std::memory_order_acquire) == CircuitState::Closed) return {true, false};
  return allow_request(Clock::now());
}

Admission CircuitBreaker::allow_request(Clock::time_point now) {
  if (state_.load(std::memory_order_acquire) == CircuitState::Closed) return {true, false};
  // The state is read again under the mutex, because another thread may have changed it since the
  // unlocked test.
  std::lock_guard lock(mutex_);
  if (state_ == CircuitState::Open) {
    // Whole seconds, rounded down: with a time-out of 60, a wait of 59.9 s counts as 59 and is
    // refused. A negative wait must be caught before the cast to unsigned, which would turn it
    // into a huge one and admit the request.
    const auto waited = opened_at_ ? std::chrono::duration_cast<std::chrono::seconds>(now - *opened_at_)
                                   : std::chrono::seconds(-1);
    if (!opened_at_ || waited.count() < 0 ||
        static_cast<std::uint64_t>(waited.count()) < config_.timeout_seconds) {
      return {};
    }
    log(LogLevel::Info, "[OPEN_TO_HALF_OPEN] 熔断器 Open → HalfOpen (超时恢复)");
    state_ = CircuitState::HalfOpen;
    consecutive_successes_ = 0;
    half_open_in_flight_ = 0;
  }
  if (state_ == CircuitState::Closed) return {true, false};
  // One trial at a time: while its permit is out, other requests are refused.
  if (half_open_in_flight_ != 0) return {};
  half_open_in_flight_ = 1;
  return {true, true};
}

void CircuitBreaker::release_half_open_permit() {
  std::lock_guard lock(mutex_);
  if (half_open_in_flight_ > 0) --half_open_in_flight_;
}

void CircuitBreaker::record_success(bool holds_permit) {
  // Closed with no trial permit: no transition can follow, only counts.
  if (!holds_permit && state_.load(std::memory_order_acquire) == CircuitState::Closed) {
    // Loads before storing, so that a run of successes does not keep writing to a counter all
    // threads share.
    if (consecutive_failures_.load(std::memory_order_relaxed) != 0) consecutive_failures_ = 0;
    static std::atomic<std::size_t> next_slot{0};
    // Each thread keeps the slot it draws first: the first eight threads get slots 0 to 7, the
    // ninth shares slot 0.
    thread_local const std::size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kTallies;
    tallies_[slot].successes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(mutex_);
  if (holds_permit && half_open_in_flight_ > 0) --half_open_in_flight_;
  consecutive_failures_ = 0;
  ++total_requests_;
  if (state_ != CircuitState::HalfOpen) return;
  // With a threshold of 2, the first success leaves the breaker half-open and the second closes
  // it.
  if (++consecutive_successes_ >= config_.success_threshold) {
    log(LogLevel::Info, "[HALF_OPEN_TO_CLOSED] 熔断器 HalfOpen → Closed (恢复正常)");
    state_ = CircuitState::Closed;
    // Without this, failures from before the opening would still weigh on the error rate of the
    // closed breaker.
    clear_counts_locked();
  }
}

void CircuitBreaker::count_tallies_locked() {
  std::uint32_t more = 0;
  // The exchange reads and empties in one step, so a success added at the same moment lands in
  // this sum or the next, never in both or neither.
  for (auto& t : tallies_) more += t.successes.exchange(0, std::memory_order_relaxed);
  total_requests_ += more;
}

void CircuitBreaker::clear_counts_locked() {
  for (auto& t : tallies_) t.successes.store(0, std::memory_order_relaxed);
  consecutive_failures_ = consecutive_successes_ = total_requests_ = failed_requests_ = 0;
}

void CircuitBreaker::record_failure(bool holds_permit, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (holds_permit && half_open_in_flight_ > 0) --half_open_in_flight_;
  const std::uint32_t failures = ++consecutive_failures_;
  // Must come before the rate is computed: the lock-free successes belong in its denominator.
  count_tallies_locked();
  ++total_requests_;
  ++failed_requests_;
  consecutive_successes_ = 0;
  switch (state_) {
    case CircuitState::HalfOpen:
      log(LogLevel::Warn, "[HALF_OPEN_PROBE_FAILED] 熔断器 HalfOpen 探测失败 → Open");
      open_locked(now);
      return;
    case CircuitState::Open:
      // A late failure is counted but leaves opened_at_ alone, so it does not prolong the wait.
      return;
    case CircuitState::Closed:
      break;
  }
  if (failures >= config_.failure_threshold) {
    log(LogLevel::Warn, "[TRIGGERED_FAILURES] 熔断器触发: 连续失败 " + std::to_string(failures) + " 次 → Open");
    open_locked(now);
    return;
  }
  if (total_requests_ >= config_.min_requests) {
    // With the defaults, 6 failures among 10 requests, never four in a row, give 0.6 and open the
    // breaker.
    const double rate = static_cast<double>(failed_requests_) / static_cast<double>(total_requests_);
    if (rate >= config_.error_rate_threshold) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", rate * 100.0);
      log(LogLevel::Warn, std::string("[TRIGGERED_ERROR_RATE] 熔断器触发: 错误率 ") + text + "% → Open");
      open_locked(now);
    }
  }
}

// The caller holds the mutex. The totals stay for reports until the breaker closes again.
void CircuitBreaker::open_locked(Clock::time_point now) {
  state_ = CircuitState::Open;
  opened_at_ = now;
  consecutive_failures_ = 0;
  consecutive_successes_ = 0;
}

CircuitBreakerStats CircuitBreaker::get_stats() const {
  std::lock_guard lock(mutex_);
  std::uint32_t total = total_requests_;
  // Adds the tallies without emptying them, so a report changes nothing.
  for (const auto& t : tallies_) total += t.successes.load(std::memory_order_relaxed);
  return {state_, consecutive_failures_, consecutive_successes_, total, failed_requests_};
}

}  // namespace kovra_app::local_proxy::circuit_breaker
