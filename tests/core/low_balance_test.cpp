#include "core/low_balance.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace settings = kovra_core::settings;
using settings::BalanceBand;
using settings::LowBalanceAction;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = kovra_core::rfc3339::TimePoint;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(BalanceBandTest, BandsAgainstTheThreshold) {
  struct Case {
    bool unlimited;
    std::int64_t quota;
    std::int64_t threshold;
    BalanceBand band;
  };
  const std::int64_t t = 2500000;
  const Case cases[] = {
      {true, 0, t, BalanceBand::Healthy},
      {false, 0, t, BalanceBand::Zero},
      {false, -7, t, BalanceBand::Zero},
      {false, 1, t, BalanceBand::Critical},
      {false, t / 5 - 1, t, BalanceBand::Critical},
      {false, t / 5, t, BalanceBand::Warn},
      {false, t - 1, t, BalanceBand::Warn},
      {false, t, t, BalanceBand::Healthy},
      // A zero threshold: only zero and healthy.
      {false, 0, 0, BalanceBand::Zero},
      {false, 1, 0, BalanceBand::Healthy},
      // A negative threshold: every positive quota is healthy.
      {false, 1, -10, BalanceBand::Healthy},
      // t/5 truncates: 9/5 is 1.
      {false, 1, 9, BalanceBand::Warn},
      {false, kMax, kMax, BalanceBand::Healthy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::balance_band(c.unlimited, c.quota, c.threshold), c.band)
        << c.quota << " against " << c.threshold;
  }
  EXPECT_EQ(settings::band_name(BalanceBand::Critical), "critical");
  EXPECT_EQ(settings::band_rank(std::nullopt), 0);
  EXPECT_EQ(settings::band_rank(std::string("healthy")), 0);
  EXPECT_EQ(settings::band_rank(std::string("Warn")), 0);
  EXPECT_EQ(settings::band_rank(std::string("zero")), 3);
}

TEST(BalanceBandTest, ThresholdFromDollars) {
  struct Case {
    double usd;
    std::int64_t quota_per_unit;
    std::int64_t raw;
  };
  const Case cases[] = {
      {5.0, 500000, 2500000},
      {0.5, 3, 2},    // 1.5 rounds away from zero
      {-0.5, 3, -2},  // -1.5 as well
      {0.4, 3, 1},
      {1.005, 1000, 1005},
      {1e300, 500000, kMax},
      {-1e300, 500000, kMin},
      {9223372036854775807.0, 1, kMax},  // 2^63 does not fit
      {std::numeric_limits<double>::quiet_NaN(), 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::threshold_from_usd(c.usd, c.quota_per_unit), c.raw) << c.usd;
  }
}

TimePoint at(std::int64_t secs) {
  return TimePoint(seconds(secs));
}

// What the notifier does to the record at each refresh of the account.
struct Step {
  std::int64_t now;  // seconds
  std::int64_t quota;
  LowBalanceAction action;
};

void run(settings::NotifySettings& n, std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    std::optional<std::int64_t> last;
    if (n.last_notified_at) last = std::stoll(*n.last_notified_at);
    const auto d = settings::decide_low_balance(n, false, s.quota, at(s.now), last);
    EXPECT_EQ(d.action, s.action) << "at " << s.now << " with " << s.quota;
    settings::apply_low_balance(n, d, at(s.now));
    // Keep seconds in the test record so that `run` can read them back.
    if (d.action == LowBalanceAction::Notify) n.last_notified_at = std::to_string(s.now);
  }
}

TEST(LowBalanceDecisionTest, WorseningNoticesAtOnceSameBandEveryTwelveHours) {
  const std::int64_t h = 3600;
  settings::NotifySettings n;  // threshold 2,500,000: critical below 500,000
  run(n, {
             {0, 1000000, LowBalanceAction::Notify},             // warn, first notice
             {10 * 60, 400000, LowBalanceAction::Notify},        // critical within the hour
             {2 * h, 1000000, LowBalanceAction::Nothing},        // milder: not yet due
             {12 * h + 600, 1000000, LowBalanceAction::Notify},  // due again
         });
  EXPECT_EQ(n.last_band, std::optional<std::string>("warn"));
  run(n, {
             {13 * h, 2600000, LowBalanceAction::Nothing},        // healthy, below 120 %
             {13 * h + 1, 3000000, LowBalanceAction::ClearBand},  // t + t/5 reached
             {13 * h + 2, 3000000, LowBalanceAction::Nothing},    // nothing left to clear
             {13 * h + 3, 1000000, LowBalanceAction::Notify},     // a new warn counts again
         });
}

TEST(LowBalanceDecisionTest, ReminderTiming) {
  settings::NotifySettings n;
  n.last_band = "critical";
  const std::int64_t last = 1'000'000;
  struct Case {
    std::optional<std::int64_t> last_notified;
    TimePoint now;
    LowBalanceAction action;
  };
  const Case cases[] = {
      {last, at(last) + hours(12) - seconds(1), LowBalanceAction::Nothing},
      {last, at(last) + hours(12), LowBalanceAction::Notify},
      {last, at(last) + seconds(43199) + milliseconds(900), LowBalanceAction::Nothing},
      {std::nullopt, at(last), LowBalanceAction::Notify},  // absent or unparsable
      // A time in the future (the clock went back) waits for 12 h after it.
      {last + 5 * 3600, at(last), LowBalanceAction::Nothing},
      {last + 5 * 3600, at(last) + hours(17), LowBalanceAction::Notify},
      // Times no nanosecond time point can hold: long ago is due, far ahead is not.
      {kMin, at(last), LowBalanceAction::Notify},
      {kMax, at(last), LowBalanceAction::Nothing},
  };
  for (const Case& c : cases) {
    // Warn ranks below the recorded critical band: only the reminder counts.
    const auto d = settings::decide_low_balance(n, false, 1000000, c.now, c.last_notified);
    EXPECT_EQ(d.band, BalanceBand::Warn);
    EXPECT_EQ(d.action, c.action) << (c.now - at(last)).count();
  }
  // A worse band does not wait.
  n.last_band = "warn";
  EXPECT_EQ(settings::decide_low_balance(n, false, 0, at(last) + seconds(1), last).action,
            LowBalanceAction::Notify);
}

// Stored times outside the years 1677-2262, which a nanosecond time point
// cannot hold, are read and compared without overflow.
TEST(LowBalanceDecisionTest, StoredTimesOfAnyYear) {
  struct Case {
    const char* stored;
    std::optional<std::int64_t> seconds;
    LowBalanceAction action;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00+00:00", -62135596800, LowBalanceAction::Notify},
      {"1500-06-01T12:00:00.5+00:00", -14818680000, LowBalanceAction::Notify},
      {"9999-12-31T23:59:59+00:00", 253402300799, LowBalanceAction::Nothing},
      {"2300-01-01T00:00:00Z", 10413792000, LowBalanceAction::Nothing},
      {"not a time", std::nullopt, LowBalanceAction::Notify},
  };
  for (const Case& c : cases) {
    settings::NotifySettings n;
    n.last_band = "critical";
    n.last_notified_at = c.stored;
    const auto last = settings::last_notified_seconds(n);
    EXPECT_EQ(last, c.seconds) << c.stored;
    const auto d = settings::decide_low_balance(n, false, 1000000, at(1'700'000'000), last);
    EXPECT_EQ(d.action, c.action) << c.stored;
  }
}

TEST(LowBalanceDecisionTest, SwitchedOffUnlimitedAndRecording) {
  settings::NotifySettings n;
  n.enabled = false;
  EXPECT_EQ(settings::decide_low_balance(n, false, 0, at(0), std::nullopt).action,
            LowBalanceAction::Nothing);
  n.enabled = true;
  n.last_band = "zero";
  EXPECT_EQ(settings::decide_low_balance(n, true, 0, at(0), std::nullopt).action,
            LowBalanceAction::Nothing);
  // Thresholds at the ends of the range neither overflow nor clear wrongly.
  n.threshold_raw_units = kMax;
  EXPECT_EQ(settings::decide_low_balance(n, false, kMax, at(0), std::nullopt).action,
            LowBalanceAction::Nothing);
  n.threshold_raw_units = kMin;
  EXPECT_EQ(settings::decide_low_balance(n, false, 1, at(0), std::nullopt).action,
            LowBalanceAction::ClearBand);

  settings::NotifySettings rec;
  const TimePoint now = at(1704164645) + milliseconds(250);
  const settings::LowBalanceDecision notify{LowBalanceAction::Notify, BalanceBand::Critical};
  EXPECT_TRUE(settings::apply_low_balance(rec, notify, now));
  EXPECT_EQ(rec.last_band, std::optional<std::string>("critical"));
  EXPECT_EQ(rec.last_notified_at, std::optional<std::string>("2024-01-02T03:04:05.250+00:00"));
  EXPECT_TRUE(settings::apply_low_balance(rec, {LowBalanceAction::ClearBand}, now));
  EXPECT_FALSE(rec.last_band.has_value());
  EXPECT_TRUE(rec.last_notified_at.has_value());
  EXPECT_FALSE(settings::apply_low_balance(rec, {}, now));
}

TEST(BalanceBandTest, BandNamesOfTheAccountView) {
  struct Case {
    std::int64_t remaining;
    bool unlimited;
    const char* band;
  } cases[] = {{199, false, "critical"}, {200, false, "warn"},   {999, false, "warn"},
               {1000, false, "healthy"}, {0, false, "zero"},     {-5, false, "zero"},
               {0, true, "healthy"},     {1, false, "critical"}};
  for (const auto& c : cases) {
    EXPECT_EQ(settings::band_name(settings::balance_band(c.unlimited, c.remaining, 1000)), c.band)
        << c.remaining;
  }
}

}  // namespace
