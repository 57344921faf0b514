// RFC 3339 date-times as the system stores them: a fraction of a second only
// when it is not zero (3, 6 or 9 digits, the fewest that show it exactly), and
// a numeric offset, zero written "+00:00" and never "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kovra_core::rfc3339 {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// `offset_seconds` east of UTC; seconds beyond whole minutes are dropped.
std::string format(std::int64_t unix_seconds, std::uint32_t nanos, int offset_seconds);
std::string format_utc(TimePoint t);
// In the machine's local time zone, with its offset at that instant.
std::string format_local(TimePoint t);
// The current time, to the nanosecond where the clock has it.
TimePoint now();

}  // namespace kovra_core::rfc3339
