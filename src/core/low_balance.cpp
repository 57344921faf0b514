/*
 * Sorts a remaining quota into a severity band, decides whether that band calls for a notice, and
 * writes the outcome into the caller's settings record. The path runs from last_notified_seconds
 * through decide_low_balance to apply_low_balance, and only the last of these changes the record.
 * Nothing is kept here between calls: the stored band and time are the whole memory of earlier
 * notices, so a decision that is not applied will be reached again.
 */
#include "core/low_balance.h"

#include <cmath>
#include <limits>

namespace kovra_core::settings {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// q >= t + t/5 without overflowing for thresholds near the ends of the range.
bool at_reset_level(std::int64_t quota, std::int64_t threshold) {
  std::int64_t reset = 0;
  // A threshold of 500 gives a reset level of 600. The added fifth has the threshold's own sign,
  // so on overflow that sign tells which end was passed; a level above the range can be reached by
  // no quota.
  if (__builtin_add_overflow(threshold, threshold / 5, &reset)) {
    return threshold < 0;  // below the range: every quota is above it
  }
  return quota >= reset;
}

// Whole seconds from `then` to `now`, saturated at the ends of the range.
std::int64_t seconds_since(rfc3339::TimePoint now, std::int64_t then) {
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_seconds, then, &elapsed)) {
    // Subtracting a negative `then` can only overflow upward and a positive one only downward, so
    // its sign picks the end.
    return then < 0 ? Limits::max() : Limits::min();
  }
  return elapsed;
}

}  // namespace

std::optional<std::int64_t> last_notified_seconds(const NotifySettings& notify) {
  if (!notify.last_notified_at) return std::nullopt;
  const std::optional<rfc3339::DateTime> parsed = rfc3339::parse(*notify.last_notified_at);
  if (!parsed) return std::nullopt;
  return parsed->unix_seconds;
}

std::string_view band_name(BalanceBand band) {
  switch (band) {
    case BalanceBand::Warn:
      return "warn";
    case BalanceBand::Critical:
      return "critical";
    case BalanceBand::Zero:
      return "zero";
    case BalanceBand::Healthy:
      break;
  }
  return "healthy";
}

BalanceBand balance_band(bool unlimited, std::int64_t quota, std::int64_t threshold) {
  if (unlimited) return BalanceBand::Healthy;
  if (quota < 1) return BalanceBand::Zero;
  // With a threshold of 500, 99 is critical, 100 is warn and 500 is healthy. Quota is at least 1
  // here, so thresholds below 10 never give Critical.
  if (quota < threshold / 5) return BalanceBand::Critical;
  if (quota < threshold) return BalanceBand::Warn;
  return BalanceBand::Healthy;
}

BalanceBand band_of_name(std::string_view name) {
  for (BalanceBand b : {BalanceBand::Warn, BalanceBand::Critical, BalanceBand::Zero}) {
    if (name == band_name(b)) return b;
  }
  return BalanceBand::Healthy;
}

int band_rank(const std::optional<std::string>& band) {
  return band ? static_cast<int>(band_of_name(*band)) : 0;
}

std::int64_t threshold_from_usd(double usd, std::int64_t quota_per_unit) {
  const double raw = std::round(usd * static_cast<double>(quota_per_unit));
  // NaN must go first: it fails both range tests below, and converting it to an integer is
  // undefined.
  if (std::isnan(raw)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (raw >= 9223372036854775808.0) return Limits::max();
  if (raw <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<std::int64_t>(raw);
}

LowBalanceDecision decide_low_balance(const NotifySettings& notify, bool unlimited,
                                      std::int64_t quota, rfc3339::TimePoint now,
                                      std::optional<std::int64_t> last_notified) {
  return decide_low_balance(notify, unlimited, quota,
                            balance_band(unlimited, quota, notify.threshold_raw_units), now,
                            last_notified);
}

LowBalanceDecision decide_low_balance(const NotifySettings& notify, bool unlimited,
                                      std::int64_t quota, BalanceBand band, rfc3339::TimePoint now,
                                      std::optional<std::int64_t> last_notified) {
  LowBalanceDecision d;
  if (!notify.enabled || unlimited) return d;
  const std::int64_t t = notify.threshold_raw_units;
  d.band = band;
  if (d.band == BalanceBand::Healthy) {
    // Between the threshold and the reset level the old band stays stored, so a quota moving 490,
    // 510, 490 around a threshold of 500 does not count as newly worse.
    if (notify.last_band.has_value() && at_reset_level(quota, t)) {
      d.action = LowBalanceAction::ClearBand;
    }
    return d;
  }
  const bool reminder_due = !last_notified.has_value() || seconds_since(now, *last_notified) >=
                                                              kReminderInterval.count();
  // Going from warn (1) to critical (2) notifies at once; falling back to warn waits for the
  // reminder.
  const bool worse = static_cast<int>(d.band) > band_rank(notify.last_band);
  if (worse || reminder_due) d.action = LowBalanceAction::Notify;
  return d;
}

bool apply_low_balance(NotifySettings& notify, const LowBalanceDecision& decision,
                       rfc3339::TimePoint now) {
  switch (decision.action) {
    case LowBalanceAction::ClearBand:
      notify.last_band.reset();
      return true;
    case LowBalanceAction::Notify:
      notify.last_band = std::string(band_name(decision.band));
      notify.last_notified_at = rfc3339::format_utc(now);
      return true;
    case LowBalanceAction::Nothing:
      break;
  }
  return false;
}

}  // namespace kovra_core::settings
