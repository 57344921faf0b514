// HTTP dates (RFC 9110 section 5.6.7) and the Retry-After header built on
// them. Servers send the IMF-fixdate form; recipients must also take the two
// obsolete forms, and so does this reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kovra_core::http_date {

using Clock = std::chrono::system_clock;

// Longest wait the Retry-After reader reports: larger delays, and delays
// whose arithmetic would overflow, become this many seconds (2^31, the cap
// HTTP caches put on delta-seconds).
inline constexpr std::uint64_t kMaxDelaySeconds = 2147483648;

// Unix seconds of an HTTP-date, exactly as the grammar writes it:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Names are case-sensitive, the day must exist in its month, and second 60
// reads as the next second. The weekday is not checked against the date.
// A two-digit RFC 850 year is taken in the century that puts the date at
// most 50 years after `now`.
std::optional<std::int64_t> parse(std::string_view text, Clock::time_point now = Clock::now());

// Seconds to wait from a Retry-After value: delay-seconds (decimal digits;
// a leading "+" is tolerated) or an HTTP-date counted from `now`, rounded up
// and never negative (a date in the past gives 0). Spaces and tabs around
// the value are ignored. Anything else gives nullopt.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value,
                                                 Clock::time_point now = Clock::now());

// The wait the clients honour and report: a Retry-After in seconds held
// between 1 and 86,400 (a day).
inline constexpr std::uint64_t kMaxHonouredWaitSeconds = 86'400;
inline std::uint64_t honoured_wait(std::uint64_t seconds) {
  return seconds < 1 ? 1 : seconds > kMaxHonouredWaitSeconds ? kMaxHonouredWaitSeconds : seconds;
}

}  // namespace kovra_core::http_date
