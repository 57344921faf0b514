/*
 * Checks a statistics request before it is sent and the answer before its numbers are used, and
 * maps the answer's JSON keys to the record's members. The request check limits period and offset
 * to known values. The answer check takes the same two values again and compares them with what
 * came back, then tests the counters and percentages against each other. It reports a single error
 * whichever test failed. Decoding and checking are separate steps, so a decoded record still has
 * to be passed through the check.
 */
#include "api/analytics.h"

#include <cmath>
#include <tuple>

#include "core/rfc3339.h"

namespace kovra_api::analytics {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

constexpr double kRateTolerance = 0.011;

bool rate_ok(const std::optional<double>& rate, std::int64_t part, std::int64_t whole) {
  // With nothing to divide by there is no rate: it must be absent, and even 0.0 is refused.
  // Returning here also keeps the division below from meeting a zero.
  if (whole == 0) return !rate.has_value();
  if (!rate || !std::isfinite(*rate) || *rate < 0.0 || *rate > 100.0) return false;
  const double expected = static_cast<double>(part) * 100.0 / static_cast<double>(whole);
  return std::fabs(*rate - expected) <= kRateTolerance;
}

bool sums_to(std::int64_t a, std::int64_t b, std::int64_t sum) {
  std::int64_t s = 0;
  // A sum that does not fit in 64 bits counts as a mismatch; plain signed addition would be
  // undefined behaviour there.
  return !__builtin_add_overflow(a, b, &s) && s == sum;
}

}  // namespace

kovra_core::Result<void> AccountAnalytics::validate(std::string_view requested_period,
                                                    std::int32_t offset_minutes) const {
  const std::int64_t counters[] = {input_tokens,        output_tokens,      total_tokens,
                                   cached_input_tokens, cache_write_tokens, cache_rate_denominator,
                                   successful_requests, failed_requests,    total_requests};
  // The order carries weight: start is known to be non-negative and end not before it by the time
  // they are subtracted, so the difference cannot overflow. A window of exactly 31 days passes.
  bool valid = scope == "account" && period == requested_period && start_timestamp >= 0 &&
               timezone_offset_minutes == offset_minutes && end_timestamp >= start_timestamp &&
               end_timestamp - start_timestamp <= kMaxWindowSeconds &&
               kovra_core::rfc3339::parse(generated_at).has_value();
  // A new counter belongs in the array above, or a negative value in it would go unnoticed here.
  for (std::int64_t c : counters) valid = valid && c >= 0;
  // For 1000 input tokens with 250 cached, the denominator must be 1000 and the hit rate about 25;
  // 3 successes and 1 failure need a total of 4 and a success rate of about 75.
  valid = valid && sums_to(input_tokens, output_tokens, total_tokens) &&
          sums_to(successful_requests, failed_requests, total_requests) &&
          cached_input_tokens <= input_tokens && cache_rate_denominator == input_tokens &&
          rate_ok(success_rate, successful_requests, total_requests) &&
          rate_ok(cache_hit_rate, cached_input_tokens, input_tokens);
  if (!valid) return KovraError(ErrorCode::ApiError, "平台统计数据暂时无效，请稍后刷新");
  return kovra_core::ok();
}

kovra_core::Result<void> validate_request(std::string_view period, std::int64_t offset_minutes) {
  const bool known = period == "7d" || period == "30d" || period == "today";
  // Both ends are allowed: -720 is UTC-12 and 840 is UTC+14. An offset that passes also fits the
  // 32-bit parameter of AccountAnalytics::validate.
  if (!known || offset_minutes < -720 || offset_minutes > 840) {
    return KovraError(ErrorCode::ApiError, "统计时间范围无效");
  }
  return kovra_core::ok();
}

}  // namespace kovra_api::analytics

namespace kovra_core::json {
namespace {

using kovra_api::analytics::AccountAnalytics;

const auto& analytics_fields() {
  using A = AccountAnalytics;
  // Built once on first use and shared from then on. Only the two rates are optional, in line with
  // rate_ok, which demands an absent rate when its total is zero.
  static const auto table =
      std::make_tuple(fields::required("scope", &A::scope), fields::required("period", &A::period),
                      fields::required("start_timestamp", &A::start_timestamp),
                      fields::required("end_timestamp", &A::end_timestamp),
                      fields::required("timezone_offset_minutes", &A::timezone_offset_minutes),
                      fields::required("generated_at", &A::generated_at),
                      fields::required("input_tokens", &A::input_tokens),
                      fields::required("output_tokens", &A::output_tokens),
                      fields::required("total_tokens", &A::total_tokens),
                      fields::required("cached_input_tokens", &A::cached_input_tokens),
                      fields::required("cache_write_tokens", &A::cache_write_tokens),
                      fields::required("cache_rate_denominator", &A::cache_rate_denominator),
                      fields::required("successful_requests", &A::successful_requests),
                      fields::required("failed_requests", &A::failed_requests),
                      fields::required("total_requests", &A::total_requests),
                      fields::optional("success_rate", &A::success_rate),
                      fields::optional("cache_hit_rate", &A::cache_hit_rate));
  return table;
}

}  // namespace

// Belongs with the KOVRA_TABLE_CODEC line in the header; both must name the same type. A new
// member needs an entry in the table above to take part in the JSON form.
KOVRA_DEFINE_TABLE_CODEC(AccountAnalytics, "AccountAnalytics", analytics_fields,
                         RecordShape{.accepts_array = false, .denies_unknown = false})

}  // namespace kovra_core::json
