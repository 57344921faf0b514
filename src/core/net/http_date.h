// HTTP dates (RFC 9110 section 5.6.7), message date-times, and the one
// Retry-After reader built on them. Servers send the IMF-fixdate form;
// recipients must also take the two obsolete forms, and so does this reader.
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

// Unix seconds of an Internet Message Format date-time ("Wed, 21 Oct 2015
// 07:28:00 GMT", "21 Oct 15 08:28 +0100"), with the obsolete forms that still
// occur: no day name, two- and three-digit years, named zones, seconds left
// out. Names are read in any case and white space between the parts is free;
// comments are not taken. The zone gives the offset; military zones read as
// UTC.
std::optional<std::int64_t> parse_message_date(std::string_view text);

// Which dates a Retry-After takes besides delay-seconds: HTTP-dates as parse()
// reads them, or message date-times as parse_message_date() does.
enum class DateForms : std::uint8_t { Http, Message };

// Seconds to wait from a Retry-After value: delay-seconds (decimal digits;
// a leading "+" is tolerated) or a date of `forms` counted from `now`,
// rounded up and never negative (a date in the past gives 0). Spaces and tabs
// around the value are ignored. Anything else gives nullopt. Larger waits
// give kMaxDelaySeconds.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value,
                                                 Clock::time_point now = Clock::now(),
                                                 DateForms forms = DateForms::Http);

// True when every byte is visible ASCII, a space or a tab: the only header
// values the clients read.
bool printable_header_value(std::string_view value);

// The wait the clients honour and report: a Retry-After in seconds held
// between 1 and 86,400 (a day).
inline constexpr std::uint64_t kMaxHonouredWaitSeconds = 86'400;
inline std::uint64_t honoured_wait(std::uint64_t seconds) {
  return seconds < 1 ? 1 : seconds > kMaxHonouredWaitSeconds ? kMaxHonouredWaitSeconds : seconds;
}

// The honoured wait of a Retry-After header: nullopt when it is absent, not
// printable or not readable as `forms`.
std::optional<std::uint64_t> honoured_retry_after(std::optional<std::string_view> header,
                                                  Clock::time_point now = Clock::now(),
                                                  DateForms forms = DateForms::Http);

}  // namespace kovra_core::http_date
