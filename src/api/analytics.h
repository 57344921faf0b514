// The account's usage statistics for a period, and the checks that a request
// for them and the platform's answer must pass before the page sees numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"

namespace kovra_api::analytics {

// The longest window a statistics record may span: 31 days.
inline constexpr std::int64_t kMaxWindowSeconds = 2'678'400;

struct AccountAnalytics {
  std::string scope;  // "account"
  std::string period;
  std::int64_t start_timestamp = 0;  // Unix seconds
  std::int64_t end_timestamp = 0;
  std::int32_t timezone_offset_minutes = 0;
  std::string generated_at;  // RFC 3339
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t cache_rate_denominator = 0;
  std::int64_t successful_requests = 0;
  std::int64_t failed_requests = 0;
  std::int64_t total_requests = 0;
  std::optional<double> success_rate;    // percent
  std::optional<double> cache_hit_rate;  // percent

  // API_ERROR "平台统计数据暂时无效，请稍后刷新" unless the record answers the
  // request (scope, period, offset) and its counters agree with each other.
  kovra_core::Result<void> validate(std::string_view period, std::int32_t offset_minutes) const;

  bool operator==(const AccountAnalytics&) const = default;
};

// API_ERROR "统计时间范围无效" unless the period is "7d", "30d" or "today"
// (byte for byte) and the offset lies in -720..840 minutes.
kovra_core::Result<void> validate_request(std::string_view period, std::int64_t offset_minutes);

}  // namespace kovra_api::analytics

KOVRA_TABLE_CODEC(kovra_api::analytics::AccountAnalytics);
