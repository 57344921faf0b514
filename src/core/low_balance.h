// Low-balance bands and the decision whether to notify, shared by the account
// refresh (which shows the band) and the balance notifier (which notifies and
// records what it notified in the settings' NotifySettings).
//
// Bands of the remaining quota q against the threshold t, both raw units:
// unlimited -> healthy; q < 1 -> zero; q < t/5 -> critical; q < t -> warn;
// otherwise healthy (t/5 truncated toward zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/rfc3339.h"
#include "core/store/settings_records.h"

namespace kovra_core::settings {

// In rising severity; the values are the ranks the notifier compares.
enum class BalanceBand { Healthy = 0, Warn = 1, Critical = 2, Zero = 3 };

// "healthy", "warn", "critical", "zero".
std::string_view band_name(BalanceBand band);

BalanceBand balance_band(bool unlimited, std::int64_t quota, std::int64_t threshold);

// The band a text names: "warn", "critical", "zero"; "healthy" and any other
// text are healthy.
BalanceBand band_of_name(std::string_view name);

// Severity of a stored band text: "warn" 1, "critical" 2, "zero" 3; absent,
// "healthy" and any other text 0.
int band_rank(const std::optional<std::string>& band);

// A threshold given in US dollars, in raw units: usd * quota_per_unit
// rounded to the nearest integer (halves away from zero), clamped to the
// signed 64-bit range (NaN gives 0).
std::int64_t threshold_from_usd(double usd, std::int64_t quota_per_unit);

// A notice is repeated for the same or a milder band only after this long.
inline constexpr std::chrono::seconds kReminderInterval{43'200};

enum class LowBalanceAction {
  Nothing,    // leave the record alone, send nothing
  ClearBand,  // recovered to 120 % of the threshold: forget last_band, save
  Notify,     // record band and time, save, then send the notice
};

struct LowBalanceDecision {
  LowBalanceAction action = LowBalanceAction::Nothing;
  BalanceBand band = BalanceBand::Healthy;  // the current band
};

// `last_notified_at` as Unix seconds; nullopt when absent or unparsable. Any
// year a stored text can hold (0000-9999) is read, in whole seconds.
std::optional<std::int64_t> last_notified_seconds(const NotifySettings& notify);

// The notifier's decision after a refresh of the account. `last_notified` is
// `last_notified_seconds`, nullopt making the reminder due. Times are compared
// in whole seconds, never as nanosecond time points, so no stored time can
// overflow. A time in the future is not due until the interval has passed
// after it.
LowBalanceDecision decide_low_balance(const NotifySettings& notify, bool unlimited,
                                      std::int64_t quota, rfc3339::TimePoint now,
                                      std::optional<std::int64_t> last_notified);
// The same for a reading that holds its band already: `band` is
// balance_band(unlimited, quota, notify.threshold_raw_units).
LowBalanceDecision decide_low_balance(const NotifySettings& notify, bool unlimited,
                                      std::int64_t quota, BalanceBand band, rfc3339::TimePoint now,
                                      std::optional<std::int64_t> last_notified);

// Applies a decision to the record: ClearBand drops last_band; Notify sets
// last_band to the band and last_notified_at to `now` in RFC 3339 UTC.
// Returns whether the record changed (and so needs a save).
bool apply_low_balance(NotifySettings& notify, const LowBalanceDecision& decision,
                       rfc3339::TimePoint now);

}  // namespace kovra_core::settings
