// The "retry-after" header as the platform's replies use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kovra_api::desktop_config {

// Seconds to wait, or nothing. After trimming white space: an optional "+"
// and decimal digits are seconds (saturating); otherwise an RFC 2822
// date-time gives the seconds from `now` until then, rounded up, and 0 for a
// date in the past; anything else gives nothing.
std::optional<std::uint64_t> retry_after_seconds(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True when every byte is visible ASCII, a space or a tab: the only header
// values this client reads.
bool printable_header_value(std::string_view value);

}  // namespace kovra_api::desktop_config
