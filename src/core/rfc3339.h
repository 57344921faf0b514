// RFC 3339 date-times as the system stores them: a fraction of a second only
// when it is not zero (3, 6 or 9 digits, the fewest that show it exactly), and
// a numeric offset, zero written "+00:00" and never "Z".
//
// The reader takes the date-time of RFC 3339 section 5.6 and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra_core::rfc3339 {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// `offset_seconds` east of UTC; seconds beyond whole minutes are dropped.
std::string format(std::int64_t unix_seconds, std::uint32_t nanos, int offset_seconds);
std::string format_utc(TimePoint t);
// In the machine's local time zone, with its offset at that instant.
std::string format_local(TimePoint t);
// The instant in UTC ending in "Z" rather than "+00:00", with the fraction as
// format writes it: "1970-01-01T00:00:00.500Z". nullopt when the year in UTC
// falls outside 0000-9999, which no RFC 3339 text can hold.
std::optional<std::string> format_utc_z(std::int64_t unix_seconds, std::uint32_t nanos);
// The current time, to the nanosecond where the clock has it.
TimePoint now();

// Calendar arithmetic shared with the other date readers: days since
// 1970-01-01 of a proleptic Gregorian date, and the length of a month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
unsigned days_in_month(std::int64_t year, unsigned month);

// One parsed date-time: the instant and the offset it was written with.
struct DateTime {
  std::int64_t unix_seconds = 0;  // the instant, counted in UTC
  std::uint32_t nanos = 0;        // 0..999999999
  int offset_seconds = 0;         // east of UTC as written; "Z" and "-00:00" give 0

  bool operator==(const DateTime&) const = default;
};

// "1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00": a four-digit year,
// a real day of its month (29 February only in leap years), "T" or "t", a
// fraction of any length (digits past the ninth are dropped, not rounded),
// and "Z", "z" or a numeric offset of up to 23:59. No white space, no space
// for "T", no date alone, no missing seconds or offset.
//
// Leap second: second 60 is accepted only where a leap second can stand,
// at 23:59:60 UTC (after removing the offset), and reads as the instant that
// follows 23:59:59, as POSIX time counts it (00:00:00 of the next day).
std::optional<DateTime> parse(std::string_view text);

}  // namespace kovra_core::rfc3339
