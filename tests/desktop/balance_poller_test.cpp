/*
 * Tests the balance poller's decisions against a fake host, without an application or a network. A
 * test sets the next reading or error and the notify settings in the host, calls poll_once with a
 * chosen time, and looks at the returned wait, the published notices and the stored band. Steps
 * within a test share one poller and one host, so their order matters: the last band, the last
 * notice time and the back-off carry over. One test runs the loop on its own thread and drives it
 * with a manual clock.
 */
#include "desktop/balance_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/fake_platform.h"
#include "core/low_balance.h"

namespace {

namespace bal = kovra_desktop::balance;
namespace rt = kovra_core::runtime;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::error::ErrorCode;
using kovra_core::rfc3339::TimePoint;
using kovra_core::settings::NotifySettings;
using namespace std::chrono_literals;

// Threshold 2,500,000 raw units, 500,000 raw units a dollar.
constexpr std::int64_t kThreshold = 2'500'000;
constexpr std::int64_t kPerUnit = 500'000;

// Derives both values from the quota: 1,728,000 gives $3.456 and the band "warn". The cast comes
// before the division, which in integers would give 3.
bal::BalanceReading reading(std::int64_t quota, bool unlimited = false) {
  bal::BalanceReading r;
  r.quota = quota;
  r.unlimited = unlimited;
  r.usd = static_cast<double>(quota) / kPerUnit;
  r.band = std::string(kovra_core::settings::band_name(
      kovra_core::settings::balance_band(unlimited, quota, kThreshold)));
  return r;
}

// Only the fetch counter is shared under the mutex while the loop runs. The threaded test sets
// next before it starts the thread and does not touch the other fields.
class FakeHost : public bal::PollerHost {
 public:
  bool signed_in() override { return signed_in_; }
  bool window_in_front() override { return in_front; }
  Result<bal::BalanceReading> fetch_balance() override {
    {
      std::lock_guard lock(m);
      ++fetches;
    }
    cv.notify_all();
    return next;
  }
  // The edit returns true when the settings need saving, so saves counts real changes and not
  // calls.
  void edit_notify(const std::function<bool(NotifySettings&, const std::string&)>& edit) override {
    if (edit(notify, language)) ++saves;
  }
  void publish(const bal::Notice& n) override { notices.push_back(n); }

  int fetch_count() {
    std::lock_guard lock(m);
    return fetches;
  }
  // Waits in real time, but for at most 10 s, so a loop that does not poll fails the test instead
  // of hanging it. A count already past n also satisfies it.
  bool wait_fetches(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return fetches >= n; });
  }

  bool signed_in_ = true;
  bool in_front = false;
  Result<bal::BalanceReading> next = reading(kThreshold * 2);
  NotifySettings notify;
  std::string language = "en";
  int saves = 0;
  std::vector<bal::Notice> notices;
  std::mutex m;
  std::condition_variable cv;
  int fetches = 0;
};

const TimePoint kStart = TimePoint(std::chrono::seconds(1'765'000'000));

TEST(BalancePoller, NotifiesWorseBandsAtOnceAndRepeatsAfterTwelveHours) {
  struct Step {
    const char* name;
    std::chrono::seconds at;  // since the start
    std::int64_t quota;
    std::optional<std::string> title;  // nullopt: no notice
    std::optional<std::string> last_band;
  };
  // The 12 hours (43,200 s) run from the notice at 600 s: at 43,199 s after it the poller is
  // silent, one second later it repeats. The milder "warn" in between does not replace the stored
  // "critical". The step to "zero" comes only 300 s after a notice and is told at once, because it
  // is worse.
  const Step steps[] = {
      {"first warn", 0s, 1'728'000, "kovrani balance low", "warn"},
      {"warn again", 300s, 1'728'000, std::nullopt, "warn"},
      {"critical", 600s, 100'000, "kovrani balance critically low", "critical"},
      {"warn after critical", 900s, 1'728'000, std::nullopt, "critical"},
      {"just before 12 h", 600s + 43'199s, 1'728'000, std::nullopt, "critical"},
      {"12 h after the notice", 600s + 43'200s, 1'728'000, "kovrani balance low", "warn"},
      {"zero", 600s + 43'500s, 0, "kovrani balance exhausted", "zero"},
  };
  FakeHost host;
  bal::BalancePoller poller;
  for (const Step& s : steps) {
    host.next = reading(s.quota);
    host.notices.clear();
    EXPECT_EQ(poller.poll_once(host, kStart + s.at), bal::kPollInterval) << s.name;
    // Stops the test on a wrong count, since the next lines index the first notice.
    ASSERT_EQ(host.notices.size(), s.title ? 1u : 0u) << s.name;
    if (s.title) {
      EXPECT_EQ(host.notices[0].title, *s.title) << s.name;
    }
    EXPECT_EQ(host.notify.last_band, s.last_band) << s.name;
  }
  // The last step is 44,100 s after the start, 12 h 15 min after 05:46:40.
  EXPECT_EQ(host.notify.last_notified_at, "2025-12-06T18:01:40+00:00");
}

TEST(BalancePoller, NoticeTexts) {
  struct Case {
    const char* band;
    double usd;
    const char* language;
    const char* title;
    const char* body;
  };
  // Both "zh" and "zh-CN" select Chinese, while "z" falls back to English, so a mere first letter
  // is not enough. Amounts are rounded to two decimals (3.456 to 3.46, 3 to 3.00), and the "zero"
  // texts carry none.
  const Case cases[] = {
      {"warn", 3.456, "en", "kovrani balance low", "About $3.46 left."},
      {"warn", 3, "zh-CN", "kovrani 余额偏低", "当前余额约 $3.00。"},
      {"critical", 0.5, "en-US", "kovrani balance critically low", "About $0.50 left."},
      {"critical", 0.5, "zh", "kovrani 余额严重不足", "当前余额约 $0.50，请尽快充值。"},
      {"zero", 0, "zh-CN", "kovrani 余额已用完", "Codex 和 Claude Code 的请求将失败，请充值。"},
      {"zero", 0, "z", "kovrani balance exhausted",
       "Codex and Claude Code requests will fail until you top up."},
  };
  for (const Case& c : cases) {
    const bal::Notice n = bal::compose_notice(c.band, c.usd, c.language);
    EXPECT_EQ(n.title, c.title) << c.band << " " << c.language;
    EXPECT_EQ(n.body, c.body) << c.band << " " << c.language;
    EXPECT_EQ(
        n.to_event(),
        bal::Json::parse(
            bal::Json({{"kind", "notify"}, {"title", c.title}, {"body", c.body}, {"band", c.band}})
                .dump()));
  }
}

TEST(BalancePoller, RecoveryClearsTheBandOnlyFromOneHundredTwentyPercent) {
  FakeHost host;
  host.notify.last_band = "warn";
  host.notify.last_notified_at = "2025-12-06T05:46:40+00:00";
  bal::BalancePoller poller;

  // 2,750,000 is above the threshold of 2,500,000 but below the recovery mark of 3,000,000. The
  // band stays and nothing is saved, so a balance hovering near the threshold does not bring a
  // notice at each dip.
  host.next = reading(kThreshold * 110 / 100);
  poller.poll_once(host, kStart);
  EXPECT_EQ(host.notify.last_band, "warn");
  EXPECT_EQ(host.saves, 0);

  // Exactly 3,000,000, which shows that the mark itself already counts as recovered.
  host.next = reading(kThreshold * 120 / 100);
  poller.poll_once(host, kStart + 1s);
  EXPECT_EQ(host.notify.last_band, std::nullopt);
  EXPECT_EQ(host.saves, 1);
  EXPECT_TRUE(host.notices.empty());

  // The next low band counts as new although the last notice is recent.
  host.next = reading(1'000'000);
  // 1,000,000 is 40% of the threshold, "warn" again. Had the band not been cleared, this poll, 2 s
  // after the recorded notice, would fall within the 12 hours and stay silent.
  poller.poll_once(host, kStart + 2s);
  EXPECT_EQ(host.notices.size(), 1u);
}

TEST(BalancePoller, StaysQuietWhenSwitchedOffUnlimitedSignedOutOrInFront) {
  FakeHost host;
  bal::BalancePoller poller;
  host.next = reading(0);

  host.notify.enabled = false;
  host.notify.last_band = "warn";
  poller.poll_once(host, kStart);
  EXPECT_EQ(host.notify.last_band, "warn");
  // Back to the defaults, so that the comparison with a fresh NotifySettings near the end shows
  // that the later quiet polls wrote nothing.
  host.notify = NotifySettings{};

  host.next = reading(0, true);
  poller.poll_once(host, kStart);
  // Both polls so far did fetch: a switched-off notice and an unlimited account are silent only
  // after the read, unlike the two cases that follow.
  EXPECT_EQ(host.fetch_count(), 2);

  host.next = reading(0);
  host.signed_in_ = false;
  poller.poll_once(host, kStart);
  host.signed_in_ = true;
  host.in_front = true;
  poller.poll_once(host, kStart);
  EXPECT_EQ(host.fetch_count(), 2);  // neither read the balance
  EXPECT_TRUE(host.notices.empty());
  EXPECT_EQ(host.notify, NotifySettings{});

  host.in_front = false;  // the window left the front: the next poll runs
  poller.poll_once(host, kStart);
  EXPECT_EQ(host.notices.size(), 1u);
}

TEST(BalancePoller, BacksOffOnlyOnRateLimits) {
  FakeHost host;
  bal::BalancePoller poller;
  const KovraError limited(ErrorCode::RateLimited, "slow down");
  const KovraError offline(ErrorCode::NetworkUnreachable, "offline");
  struct Step {
    std::optional<KovraError> failure;
    std::chrono::seconds wait;
  };
  // Each rate limit doubles the wait from 300 s: 600, 1200, then 1800 where doubling would give
  // 2400, so 1800 is the cap. An offline error leaves the wait as it is, at 1200 or at 300, and a
  // success resets it to 300.
  const Step steps[] = {
      {limited, 600s},  {limited, 1200s},     {offline, 1200s}, {limited, 1800s},
      {limited, 1800s}, {std::nullopt, 300s}, {offline, 300s},
  };
  for (const Step& s : steps) {
    if (s.failure) {
      host.next = *s.failure;
    } else {
      host.next = reading(kThreshold * 2);
    }
    EXPECT_EQ(poller.poll_once(host, kStart), s.wait);
  }
}

TEST(BalancePoller, RunWaitsOnTheClockBeforeEachPoll) {
  FakeHost host;
  host.next = KovraError(ErrorCode::RateLimited, "slow down");
  rt::ManualClock clock;
  rt::CancelToken cancel;
  bal::BalancePoller poller;
  std::thread loop([&] {
    poller.run(
        host, clock, [] { return kStart; }, cancel);
  });

  // The first poll comes only after a full interval, so the loop has to be waiting before the
  // clock moves.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  EXPECT_EQ(host.fetch_count(), 0);
  clock.advance(1s);
  ASSERT_TRUE(host.wait_fetches(1));
  // The fetch is counted before the poll returns, so the loop may not be waiting again yet.
  // Advancing too early would make its 600 s start from a later time, and the second fetch would
  // not come.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(599s);  // rate-limited: the next wait is 600 s
  EXPECT_EQ(host.fetch_count(), 1);
  clock.advance(1s);
  ASSERT_TRUE(host.wait_fetches(2));

  // The loop goes on to another wait on a clock that no longer moves, so only the cancel can end
  // it and let join return.
  cancel.cancel();
  loop.join();
}

TEST(BalancePoller, DecidesOnTheBandTheReadingHolds) {
  // The reading's band was made against the threshold when it was read;
  // the poller does not rank the quota again.
  FakeHost host;
  host.next = reading(1'728'000);  // "warn" by the quota
  // Makes the band disagree with the quota on purpose: a poller that ranked the quota itself would
  // report "warn".
  host.next->band = "critical";
  bal::BalancePoller poller;
  (void)poller.poll_once(host, kStart);
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0].band, "critical");
  EXPECT_EQ(host.notify.last_band, "critical");
}

}  // namespace
